#pragma once
// Runs the calling test again in a child of its own test binary, on an X server of its own with
// Qt's xcb platform, for what only a real X server shows (pointer grabs, native window ids).
#include "XServer.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <gtest/gtest.h>

namespace vireo::test {

inline bool runsOnX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

struct ChildRun {
    int exitCode = -1;
    QString output;
};

inline ChildRun rerunThisTestOnX()
{
    ChildRun run;
    XServer x;
    if (x.display().isEmpty()) {
        run.output = QStringLiteral("Xvfb did not start");
        return run;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') + QString::fromLatin1(info->name());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    if (!child.waitForStarted(10000) || !child.waitForFinished(240000)) {
        stopProcess(child);
        run.output = QStringLiteral("the run on X did not finish: ") + QString::fromUtf8(child.readAll());
        return run;
    }
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = QString::fromUtf8(child.readAll());
    // A filter that matched nothing also exits 0.
    if (!run.output.contains(QStringLiteral("[  PASSED  ] 1 test")))
        run.exitCode = run.exitCode == 0 ? -1 : run.exitCode;
    return run;
}

} // namespace vireo::test
