// Every test process removes its scratch folder when it ends, whether its tests pass or fail; one
// that could not (killed at its time limit) has it removed by the next test process, which never
// touches the folder of one still running. Each probe runs with a temporary folder of its own,
// so what other tests running beside these make is never counted.
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

namespace vireo::test {
namespace {

// The scratch folders in temp, by name.
std::string roots(const QString& temp)
{
    return QDir(temp)
        .entryList({QStringLiteral("vireo-test-*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
        .join(QLatin1Char(' '))
        .toStdString();
}

void startProbe(QProcess& probe, const QString& temp, const char* test)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp);
    // The media registry kept between runs lives in the temporary folder too: not here.
    env.insert(QStringLiteral("GST_REGISTRY_1_0"), scratchRoot() + QStringLiteral("/probe-registry.bin"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VIREO_SCRATCH_PROBE),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=ScratchProbe.DISABLED_") + QLatin1String(test)});
}

struct Ended {
    bool finished = false;
    bool killed = false;
    int exitCode = -1;
    QString output;
};

Ended waitForProbe(QProcess& probe)
{
    Ended ended;
    ended.finished = probe.waitForFinished(120000);
    if (!ended.finished) {
        probe.kill();
        probe.waitForFinished(10000);
    }
    ended.killed = probe.exitStatus() == QProcess::CrashExit;
    ended.exitCode = probe.exitCode();
    ended.output = QString::fromLocal8Bit(probe.readAllStandardOutput() + probe.readAllStandardError());
    return ended;
}

Ended runProbe(const QString& temp, const char* test)
{
    QProcess probe;
    startProbe(probe, temp, test);
    return waitForProbe(probe);
}

TEST(ScratchRoot, IsRemovedWhenItsProcessEnds)
{
    const struct {
        const char* test;
        int exitCode;
    } cases[] = {
        {"Passes", 0},
        {"Fails", 1},
        {"ForkedChildExits", 0},
        {"LeavesNamesThatAreNoText", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        const QString temp = makeTempDir(QStringLiteral("tmp"));
        const Ended ended = runProbe(temp, c.test);
        ASSERT_TRUE(ended.finished && !ended.killed) << ended.output.toStdString();
        EXPECT_EQ(ended.exitCode, c.exitCode) << ended.output.toStdString();
        EXPECT_TRUE(ended.output.contains(QStringLiteral("1 test"))) << ended.output.toStdString();
        EXPECT_EQ(roots(temp), "") << ended.output.toStdString();
    }
}

TEST(ScratchRoot, OneLeftByAKilledProcessIsRemovedByTheNextOne)
{
    const QString temp = makeTempDir(QStringLiteral("tmp"));
    const Ended killed = runProbe(temp, "Killed");
    ASSERT_TRUE(killed.finished && killed.killed) << killed.output.toStdString();
    const std::string left = roots(temp);
    ASSERT_TRUE(left.starts_with("vireo-test-") && left.find(' ') == std::string::npos)
        << "a killed process leaves its one folder, not " << left;

    const Ended next = runProbe(temp, "Passes");
    ASSERT_TRUE(next.finished) << next.output.toStdString();
    EXPECT_EQ(next.exitCode, 0) << next.output.toStdString();
    EXPECT_EQ(roots(temp), "");
}

TEST(ScratchRoot, OneOfARunningProcessIsLeftAlone)
{
    const QString temp = makeTempDir(QStringLiteral("tmp"));
    QProcess running;
    startProbe(running, temp, "WaitsForInput");
    QString root;
    while (root.isEmpty() && running.waitForReadyRead(120000)) {
        while (running.canReadLine()) {
            const QString line = QString::fromLocal8Bit(running.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("ROOT ")))
                root = line.mid(5);
        }
    }
    ASSERT_FALSE(root.isEmpty()) << running.readAllStandardError().toStdString();

    const Ended other = runProbe(temp, "Passes");
    EXPECT_EQ(other.exitCode, 0) << other.output.toStdString();
    EXPECT_TRUE(QFileInfo(root).isDir()) << "a running process's folder was removed";
    EXPECT_EQ(roots(temp), QFileInfo(root).fileName().toStdString());

    running.closeWriteChannel();
    const Ended ended = waitForProbe(running);
    EXPECT_TRUE(ended.finished && ended.exitCode == 0) << ended.output.toStdString();
    EXPECT_EQ(roots(temp), "");
}

} // namespace
} // namespace vireo::test
