// Every bench prints its usage for --help and refuses an option or word it does not take, and
// either way returns before it starts anything: no fixture, scratch folder, server or X server
// (a bench that ran instead would be stopped by the wait below and fail).
#include "BenchList.h"
#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>
#include <ostream>

namespace vireo::test {
namespace {

struct BenchRun {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
    QStringList leftInTemp; // what it made in its temporary folder
};

BenchRun runBench(const BenchBinary& bench, const QStringList& arguments)
{
    const QString temp = makeTempDir(QStringLiteral("bench-tmp"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QString::fromLocal8Bit(bench.path), arguments);
    BenchRun run;
    run.finished = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    run.leftInTemp = QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return run;
}

class BenchCommandLine : public ::testing::TestWithParam<BenchBinary> {};

} // namespace
} // namespace vireo::test

// Test names carry the bench's name, not its bytes.
void PrintTo(const BenchBinary& bench, std::ostream* os)
{
    *os << bench.name;
}

namespace vireo::test {
namespace {

TEST_P(BenchCommandLine, AnswersHelpAndRefusesWhatItDoesNotTake)
{
    const BenchBinary& bench = GetParam();
    const QString name = QString::fromLatin1(bench.name);
    struct Case {
        QStringList arguments;
        int exitCode;
        QString said; // in stdout for --help, else in stderr
    };
    const Case cases[] = {
        {{QStringLiteral("--help")}, 0, QStringLiteral("usage: ") + name},
        {{QStringLiteral("-h")}, 0, QStringLiteral("usage: ") + name},
        {{QStringLiteral("--no-such-option")}, 2, QStringLiteral("unknown option --no-such-option")},
        {{QStringLiteral("--no-such-option=3")}, 2, QStringLiteral("unknown option --no-such-option")},
        {{QStringLiteral("stray-word")}, 2, QStringLiteral("unexpected argument \"stray-word\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const BenchRun run = runBench(bench, c.arguments);
        ASSERT_TRUE(run.finished) << name.toStdString() << " ran instead of answering; stdout: " << run.out.toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        if (c.exitCode == 0) {
            EXPECT_TRUE(run.out.startsWith(c.said)) << run.out.toStdString();
            EXPECT_TRUE(run.out.contains(QStringLiteral("--help"))) << run.out.toStdString();
        } else {
            EXPECT_TRUE(run.err.startsWith(name + QStringLiteral(": ") + c.said)) << run.err.toStdString();
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        }
        EXPECT_TRUE(run.leftInTemp.isEmpty()) << "it made " << run.leftInTemp.join(QStringLiteral(", ")).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBench, BenchCommandLine, ::testing::ValuesIn(kBenches),
                         [](const ::testing::TestParamInfo<BenchBinary>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vireo::test
