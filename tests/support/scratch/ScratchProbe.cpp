// Test processes for the scratch tests, each run alone by them (disabled here, so a plain run of
// this binary does nothing): they end in the ways a test process ends.
#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vireo::test {
namespace {

TEST(ScratchProbe, DISABLED_Passes)
{
    EXPECT_TRUE(writeFile(makeTempDir() + QStringLiteral("/file"), "bytes"));
}

TEST(ScratchProbe, DISABLED_Fails)
{
    writeFile(makeTempDir() + QStringLiteral("/file"), "bytes");
    ADD_FAILURE() << "fails on purpose";
}

// A forked child that ends through exit() runs the static destructors of the parent's copy.
TEST(ScratchProbe, DISABLED_ForkedChildExits)
{
    const QString file = makeTempDir() + QStringLiteral("/file");
    ASSERT_TRUE(writeFile(file, "bytes"));
    const pid_t child = ::fork();
    if (child == 0)
        std::exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(QFileInfo::exists(file)) << "the child's exit removed its parent's scratch folder";
}

// Leaves files and a folder whose names are no text (a scan's test makes such names).
TEST(ScratchProbe, DISABLED_LeavesNamesThatAreNoText)
{
    const QByteArray folder = QFile::encodeName(makeTempDir()) + '/';
    for (const QByteArray& name : {QByteArray("Caf\xe9.mp3"), QByteArray("\xff\xfe.flac")})
        ASSERT_TRUE(makeEmptyFileAt(folder + name));
    const QByteArray disc = folder + "Disc \xe9";
    ASSERT_EQ(::mkdir(disc.constData(), 0755), 0);
    ASSERT_TRUE(makeEmptyFileAt(disc + "/Lost.mp3"));
}

// Killed, as at a test's time limit: nothing of its own runs.
TEST(ScratchProbe, DISABLED_Killed)
{
    writeFile(makeTempDir() + QStringLiteral("/file"), "bytes");
    ::kill(::getpid(), SIGKILL);
}

// Says where its root is, then lives until its input closes.
TEST(ScratchProbe, DISABLED_WaitsForInput)
{
    std::printf("ROOT %s\n", qPrintable(scratchRoot()));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

} // namespace
} // namespace vireo::test
