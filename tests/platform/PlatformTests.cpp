/*
 * Exercises the platform helpers against the real system: folder and file modes, a settings file
 * replaced by a writer thread, child processes, thread scheduling, counted log lines and SHA-256,
 * with LocalTrack's equality beside them. Tests that touch the disk work in temporary folders or a
 * fresh data home. Several change state the whole process shares, such as the UserDefaults
 * instance, the umask, PATH or the working directory, so the order of setup and restoring matters.
 * Tests whose conditions the machine cannot give are skipped. One test starts this same executable
 * again as a child, steered by environment variables, to see what a killed or a normally ended
 * process leaves on disk.
 */
#include "TestSupport.h"
#include "library/store/LocalTrack.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/ProcessRunner.h"
#include "platform/RepeatedLogLine.h"
#include "platform/SerialExecutor.h"
#include "platform/Sha256.h"
#include "platform/ThreadLatency.h"
#include "platform/UserDefaults.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vireo;

// appDataDir() only works out the path: the folder must still be missing after that call, and
// ensureAppDataDir() is what creates it.
TEST(AppPaths, DataFolderFollowsXdgDataHomeAndIsCreated)
{
    const QString home = test::freshDataHome();
    EXPECT_EQ(AppPaths::appDataDir(), home + "/Vireo");
    EXPECT_FALSE(QDir(home + "/Vireo").exists());
    AppPaths::ensureAppDataDir();
    EXPECT_TRUE(QDir(home + "/Vireo").exists());
}

TEST(AppPaths, FolderBlockedByFileGivesClearError)
{
    const QString dir = test::makeTempDir();
    // A regular file in the parent's place makes the creation fail for root as well, which a
    // missing permission bit would not.
    test::writeFile(dir + "/blocker", "x");
    try {
        AppPaths::ensureDir(dir + "/blocker/sub");
        FAIL() << "expected an error";
    } catch (const VireoError& e) {
        EXPECT_TRUE(e.description().contains("blocker/sub")) << e.description().toStdString();
    }
}

TEST(AppPaths, AWriteOnAFullDiskSaysTheDiskIsFull)
{
    const QString dir = test::makeTempDir(QStringLiteral("full"));
    test::SmallFilesystem disk(dir, 1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small filesystem can be mounted here (" << disk.why().toStdString() << ")";
    // The failure below depends on this: the 64 KiB document must find less room than it needs on
    // the 1 MiB filesystem.
    ASSERT_TRUE(disk.fill());
    const QString path = dir + "/doc.json";
    try {
        AppPaths::writeFileAtomically(path, QByteArray(64 * 1024, 'y'));
        FAIL() << "expected an error";
    } catch (const VireoError& e) {
        // The message is checked at both ends, the quoted path first and the system's own text for
        // ENOSPC last. strerror() gives bytes in the locale's encoding, hence fromLocal8Bit().
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("Cannot write \"%1\": ").arg(path))) << e.description().toStdString();
        EXPECT_TRUE(e.description().endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << e.description().toStdString();
    }
    // A failed atomic write must leave nothing under the final name, not even a shortened
    // document.
    EXPECT_FALSE(QFile::exists(path));
}

namespace {
// Uses lstat(), so a link is reported itself and not its target. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644. A path that cannot
// be read gives -1.
int modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
} // namespace

TEST(AppPaths, ConfigFolderIsMadeAndKeptUserOnlyLikeTheDataFolder)
{
    // The defaults there hold the owner secret and the client tokens. Made under a usual umask,
    // the folder is the user's alone from the start.
    test::freshDataHome();
    // Under 022 a folder made with the usual 0777 would come out as 0755, so finding 0700 shows
    // that the mode was asked for. The umask holds for all threads of the process; it is put back
    // only after flush(), so that the write happens under it too.
    const mode_t umaskBefore = ::umask(022);
    UserDefaults::instance().setValue("mac.cloud.ownerSecret", "S");
    UserDefaults::instance().flush();
    ::umask(umaskBefore);
    const QString config = AppPaths::configDir();
    EXPECT_EQ(UserDefaults::instance().filePath(), config + "/defaults.ini");
    EXPECT_EQ(modeOf(config), 0700);

    // Left open by an older run or another program: tightened at start.
    ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), 0755), 0);
    // The file is opened up as well as the folder, because prepareConfigDir() has to tighten what
    // is inside, not just the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(config + "/defaults.ini").constData(), 0644), 0);
    EXPECT_EQ(AppPaths::prepareConfigDir(), config);
    EXPECT_EQ(modeOf(config), 0700);
    EXPECT_EQ(modeOf(config + "/defaults.ini"), 0600);
    EXPECT_EQ(UserDefaults::instance().string("mac.cloud.ownerSecret"), QStringLiteral("S"));
}

namespace {
// The warnings logged while it lives.
class WarningLog : public test::LogLines {
public:
    // The filter passes QtWarningMsg alone, so debug or info lines logged meanwhile do not enter
    // lines().
    WarningLog() : LogLines([](QtMsgType type, const char*, const QString&) { return type == QtWarningMsg; }) {}
};
} // namespace

TEST(AppPaths, AFolderThatIsALinkToAnOpenFolderHasThatFolderTightenedOrSaysWhyNot)
{
    // The folder and its preparation are held as functions, not as finished paths, because each
    // round calls freshDataHome() first and the paths have to be worked out after that.
    struct Case {
        const char* name;
        std::function<QString()> folder;
        std::function<QString()> prepare;
    };
    const Case cases[] = {
        {"config", [] { return AppPaths::configDir(); }, [] { return AppPaths::prepareConfigDir(); }},
        {"data", [] { return AppPaths::appDataDir(); }, [] { return AppPaths::prepareAppDataDir(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::freshDataHome();
        const QString link = c.folder();
        // Only the parent is made: the last part of the path must stay free for the link.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(link).path()));

        // The user's own folder, open to others, with a file inside: the folder and the file are made private.
        const QString target = test::makeTempDir(QStringLiteral("linked")) + "/Vireo";
        ASSERT_TRUE(QDir().mkpath(target));
        test::writeFile(target + "/defaults.ini", "x");
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(target + "/defaults.ini").constData(), 0644), 0);
        ASSERT_TRUE(QFile::link(target, link));
        // The caller gets back the path it knows, the link, although the modes change on the
        // target.
        EXPECT_EQ(c.prepare(), link);
        EXPECT_EQ(modeOf(target), 0700);
        EXPECT_EQ(modeOf(target + "/defaults.ini"), 0600);
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << "the link itself stays";

        // Another user's open folder is left as it is, and the log says so.
        QString foreign;
        QString inside;
        // Root can hand a folder to another user id, so it builds one with a file inside. Root
        // could also change that folder's mode, so an unchanged mode there shows that ownership
        // decides, not a failed chmod. An ordinary user cannot give files away and uses /tmp
        // instead.
        if (::geteuid() == 0) {
            foreign = test::makeTempDir(QStringLiteral("foreign")) + "/shared";
            ASSERT_TRUE(QDir().mkpath(foreign));
            inside = foreign + "/theirs.txt";
            test::writeFile(inside, "x");
            ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0777), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(inside).constData(), 0644), 0);
            ASSERT_EQ(::chown(QFile::encodeName(inside).constData(), 65534, 65534), 0);
            ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        } else {
            foreign = QStringLiteral("/tmp");
        }
        const int foreignMode = modeOf(foreign);
        // Without some group or other bit there would be nothing to tighten, and the unchanged
        // mode below would prove nothing.
        ASSERT_NE(foreignMode & 0077, 0);
        // Removes the link and not its target. It has to go first, since a link cannot be created
        // over an existing name.
        ASSERT_TRUE(QFile::remove(link));
        ASSERT_TRUE(QFile::link(foreign, link));
        // Created after the first prepare() call, so the log holds only what the foreign folder
        // causes.
        WarningLog log;
        EXPECT_EQ(c.prepare(), link);
        EXPECT_EQ(modeOf(foreign), foreignMode);
        // Empty when /tmp is used, where the test put no file of its own.
        if (!inside.isEmpty()) {
            EXPECT_EQ(modeOf(inside), 0644) << "nothing in another user's folder is touched";
        }
        // The target is compared in canonical form, since the path to it may itself run through
        // links. The three values go into one arg() call, which fills them in a single pass, so a
        // "%" in a path is not taken for a placeholder.
        const QString expected = QStringLiteral("The %1 folder \"%2\" is a link to \"%3\", which other users can open, "
                                                "and it cannot be made private to this user: it belongs to another user")
                                     .arg(QString::fromLatin1(c.name), link, QFileInfo(foreign).canonicalFilePath());
        EXPECT_TRUE(log.lines().contains(expected)) << log.lines().join('\n').toStdString();
        ASSERT_TRUE(QFile::remove(link));
    }
}

TEST(UserDefaults, EmitsPerKeyAndPersistsPrivately)
{
    test::freshDataHome();
    auto& defaults = UserDefaults::instance();
    // Connected before the first change, because a spy records only the signals sent after it
    // exists.
    QSignalSpy spy(&defaults, &UserDefaults::changed);
    defaults.setValue("mac.pairing.code", "123456");
    defaults.setValue("vireo_enable_mini_player", true);
    defaults.remove("mac.pairing.code");
    defaults.remove("absent.key"); // no signal for a key that was not there
    // Two sets and one removal give three signals; removing the absent key adds none.
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(0).at(0).toString(), "mac.pairing.code");
    EXPECT_EQ(spy.at(1).at(0).toString(), "vireo_enable_mini_player");
    defaults.flush();
    ASSERT_TRUE(QFileInfo::exists(defaults.filePath()));
    // The mask is hexadecimal because Qt's permission flags use one hex digit per class: 0x0070 is
    // the group and 0x0007 the others.
    EXPECT_EQ(QFile::permissions(defaults.filePath()) & 0x0077, 0) << "group/other bits must be clear";

    // Drops the instance, so the values below have to come from the file. The code calls
    // instance() again from here instead of using the reference taken before the reset.
    UserDefaults::resetForTesting();
    EXPECT_TRUE(UserDefaults::instance().boolValue("vireo_enable_mini_player"));
    // A removed key reads as no value at all, which is different from an empty string.
    EXPECT_FALSE(UserDefaults::instance().string("mac.pairing.code").has_value());
}

namespace {
// The values in a defaults file as a fresh reader sees them.
QVariantMap storedDefaults(const QString& path)
{
    // An INI file holds text, so a number comes back as a string and callers convert it with
    // toInt() or toString().
    QSettings settings(path, QSettings::IniFormat);
    QVariantMap values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

TEST(UserDefaults, ChangesReturnAtOnceAndOneWriterReplacesTheFileWhole)
{
    const QString path = test::makeTempDir(QStringLiteral("defaults")) + "/defaults.ini";
    // Atomic because the hook sets these on the writer's thread while the test reads them. They
    // are declared outside the block since the object's end writes once more and calls the hook
    // again.
    std::atomic<int> writes{0};
    std::atomic<bool> writtenOnCaller{false};
    const auto caller = std::this_thread::get_id();
    {
        // A pause longer than the test: only flush() or the end makes the writer write.
        UserDefaults defaults(path, nullptr, std::chrono::hours(1));
        defaults.setWrittenHookForTesting([&] {
            ++writes;
            writtenOnCaller = writtenOnCaller || std::this_thread::get_id() == caller;
        });
        for (int i = 0; i < 50; ++i)
            defaults.setValue("mac.counter", i);
        defaults.setValue("mac.library.name", "Den");
        defaults.remove("mac.library.name");
        // Quotes, a comma, a bar and a backslash are characters an INI file may have to escape, so
        // this value checks that the text survives the round trip.
        defaults.setValue("mac.discovery.recentAlbumIDs", R"(["a|b","c\/d"])");
        EXPECT_EQ(defaults.value("mac.counter").toInt(), 49) << "readers see a change at once";
        EXPECT_FALSE(QFileInfo::exists(path)) << "the caller returned before any write";

        defaults.flush();
        // Fifty counter values, a name set and removed, and the album list are 53 changes, yet one
        // write. The count can be read at once because flush() returns only after the write is
        // done.
        EXPECT_EQ(writes.load(), 1) << "quick changes are one replacement of the file";
        EXPECT_FALSE(writtenOnCaller.load());
        const QVariantMap stored = storedDefaults(path);
        EXPECT_EQ(stored.value("mac.counter").toInt(), 49);
        EXPECT_FALSE(stored.contains("mac.library.name"));
        EXPECT_EQ(stored.value("mac.discovery.recentAlbumIDs").toString(), R"(["a|b","c\/d"])");
        EXPECT_EQ(QFile::permissions(path) & 0x0077, 0);

        defaults.flush(); // nothing new: no write
        // Left unflushed on purpose: with the pause at an hour, only the object's end can write
        // it, which makes the second and last write.
        defaults.setValue("mac.counter", "last");
    }
    EXPECT_EQ(writes.load(), 2) << "the end writes the last change";
    EXPECT_EQ(storedDefaults(path).value("mac.counter").toString(), "last");
    EXPECT_EQ(UserDefaults(path).value("mac.counter").toString(), "last");
}

// The child side of the test below: changes without end, or one change and a normal exit.
TEST(UserDefaults, ChildThatKeepsChanging)
{
    const QByteArray mode = qgetenv("VIREO_DEFAULTS_CHILD");
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as the child of the test below";
    // Has to be set before the reset and the next instance(), so that the new instance works in
    // the folder the parent chose and reads afterwards.
    qputenv("XDG_CONFIG_HOME", qgetenv("VIREO_DEFAULTS_CHILD_CONFIG"));
    UserDefaults::resetForTesting();
    auto& defaults = UserDefaults::instance();
    defaults.setValue("mac.kept", "whole");
    if (mode == "quit") {
        defaults.setValue("mac.counter", "last"); // the application's end writes it
        return;
    }
    // Puts "mac.kept" on disk before the parent is told it may go on, so a kill at any later
    // moment must still find it there.
    defaults.flush();
    std::fputs("written\n", stdout);
    // Output to a pipe is held in a buffer, so without this the parent would wait for a line that
    // never leaves the child.
    std::fflush(stdout);
    // Has no end of its own; the parent's SIGKILL stops it.
    for (int i = 0;; ++i) {
        defaults.setValue("mac.counter", i);
        // The length runs from 0 to 4095 and starts over, so at i = 4096 the text is empty again.
        // Files of changing size make a cut or mixed write easier to notice.
        defaults.setValue("mac.padding", QString(i % 4096, QLatin1Char('x')));
        if (i % 64 == 0)
            QThread::usleep(200);
    }
}

TEST(UserDefaults, AKilledWriterLeavesTheLastWholeFileAndAQuitWritesTheLastChange)
{
    for (const char* mode : {"kill", "quit"}) {
        SCOPED_TRACE(mode);
        const QString config = test::makeTempDir(QStringLiteral("config"));
        const QString path = config + "/Vireo/defaults.ini";
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VIREO_DEFAULTS_CHILD_CONFIG", config);
        env.insert("VIREO_DEFAULTS_CHILD", QString::fromLatin1(mode));
        child.setProcessEnvironment(env);
        // Runs this same test program with a filter that leaves only the child test. The
        // environment must be set before the start.
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=UserDefaults.ChildThatKeepsChanging"});
        ASSERT_TRUE(child.waitForStarted(30000));
        if (std::string(mode) == "kill") {
            bool written = false;
            // The test framework prints lines of its own first, so reading goes on until the
            // marker. canReadLine() is asked first because lines already buffered bring no new
            // readyRead to wait for.
            while (!written && (child.canReadLine() || child.waitForReadyRead(120000)))
                written = child.readLine().trimmed() == "written";
            ASSERT_TRUE(written);
            // Killed while it writes file after file.
            const QByteArray first = fileBytes(path);
            QDeadlineTimer patience(120000);
            // Waits until the file differs from the first copy, so that the kill falls after at
            // least one further replacement.
            while (fileBytes(path) == first && !patience.hasExpired())
                QThread::msleep(5);
            ::kill(pid_t(child.processId()), SIGKILL);
            ASSERT_TRUE(child.waitForFinished(60000));
            bool isNumber = false;
            const QVariantMap stored = storedDefaults(path);
            EXPECT_EQ(stored.value("mac.kept").toString(), "whole");
            stored.value("mac.counter").toString().toInt(&isNumber);
            // The moment of the kill is not fixed, so any whole number will do. A cut or broken
            // file would lose the number, the kept value or part of the padding's form.
            EXPECT_TRUE(isNumber) << qPrintable(stored.value("mac.counter").toString());
            const QString padding = stored.value("mac.padding").toString();
            EXPECT_EQ(padding.count(QLatin1Char('x')), padding.size());
        } else {
            ASSERT_TRUE(child.waitForFinished(120000));
            EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
            const QVariantMap stored = storedDefaults(path);
            EXPECT_EQ(stored.value("mac.kept").toString(), "whole");
            EXPECT_EQ(stored.value("mac.counter").toString(), "last");
        }
    }
}

TEST(SerialExecutor, RunsInOrderOffTheCallerThreadAndRethrows)
{
    SerialExecutor executor;
    QList<int> order;
    QThread* caller = QThread::currentThread();
    // The lambda has a name because a coroutine lambda reads its captures from the closure object,
    // which must live until the task is finished.
    auto work = [&]() -> QCoro::Task<void> {
        // Both jobs are handed over before either is awaited, so the order 1, 2 comes from the
        // executor and not from the awaits. The list needs no lock, as the jobs run one after the
        // other and it is read after both.
        auto a = executor.run([&] { order << 1; return QThread::currentThread(); });
        auto b = executor.run([&] { order << 2; });
        QThread* worker = co_await std::move(a);
        co_await std::move(b);
        EXPECT_NE(worker, caller);
        bool threw = false;
        try {
            // The exception is thrown on the worker's thread and has to reach the co_await here
            // with its type and text intact.
            auto failing = executor.run([]() -> int { throw VireoError("boom"); });
            co_await std::move(failing);
        } catch (const VireoError& e) {
            threw = e.description() == "boom";
        }
        EXPECT_TRUE(threw);
    };
    // waitFor() runs an event loop, which lets the coroutine resume on this thread while the test
    // waits.
    QCoro::waitFor(work());
    EXPECT_EQ(order, (QList<int>{1, 2}));
}

// The window's thread asks for short turns on a core; the workers it starts keep the default.
TEST(ThreadLatency, AThreadGetsShorterTurnsOnceAndThreadsItStartsKeepTheDefault)
{
    long before = 0, asked = 0, again = 0, child = -1;
    // Works in a thread of its own, so the test's main thread keeps its setting. The inner thread
    // starts after the ask, which is what shows whether the shorter turn is inherited. Both joins
    // come before the values are read.
    std::thread([&] {
        before = shortTurnInForce();
        asked = askForShortTurns();
        again = askForShortTurns();
        std::thread([&] { child = shortTurnInForce(); }).join();
    }).join();
    if (asked == 0)
        GTEST_SKIP() << "this kernel sets no turn on a core for ordinary threads";
    EXPECT_GE(asked, 100);
    // The turn must be at most half of what it was and never above 1000: a former value of 1500
    // allows 750, one of 3000 allows 1000.
    EXPECT_LE(asked, std::min(1000L, before / 2));
    EXPECT_EQ(again, asked) << "a second ask shortened the turn again";
    EXPECT_EQ(child, before);
}

// A thread lowered for background work (a scan's reader) gets the helpers' niceness and the batch
// policy; a server thread yields to the window by a little niceness, its policy kept. Asking twice
// changes nothing more, and the thread that started it keeps its own.
TEST(ThreadLatency, ALoweredThreadAloneGetsItsShare)
{
    const struct {
        const char* name;
        void (*lower)();
        int nice;
        int policy;
    } cases[] = {
        {"background reader", lowerThisThread, kHelperNice, SCHED_BATCH},
        {"server thread", yieldToTheWindow, kServerNice, SCHED_OTHER},
    };
    // The tests may themselves have been started at a raised niceness, so results are compared
    // with this value and not with zero.
    const int niceBefore = ::getpriority(PRIO_PROCESS, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int nice = 0, policy = -1;
        // On Linux niceness and policy belong to a single thread, and 0 means the calling one, so
        // they have to be read inside the thread that was lowered.
        std::thread([&] {
            c.lower();
            c.lower();
            nice = ::getpriority(PRIO_PROCESS, 0);
            policy = ::sched_getscheduler(0);
        }).join();
        // A thread that already runs at a higher niceness keeps it: started at 19, it stays at 19.
        EXPECT_EQ(nice, std::max(c.nice, niceBefore));
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), niceBefore);
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    }
}

TEST(ProcessRunner, NeverFindsProgramsInTheWorkingDirectory)
{
    const QString dir = test::makeTempDir();
    test::writeFile(dir + "/vireo-fake-tool", "#!/bin/sh\necho hi\n");
    // The program is readable and executable, so only the rule about relative PATH entries can
    // keep it from being found.
    QFile::setPermissions(dir + "/vireo-fake-tool", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir);
    const QByteArray oldPath = qgetenv("PATH");
    // "." points straight at the folder with the tool, and "relative/bin" is another entry that
    // depends on the working directory; neither may be used.
    qputenv("PATH", oldPath + ":.:relative/bin");
    EXPECT_TRUE(findProgram("vireo-fake-tool").isEmpty());
    qputenv("PATH", oldPath + ":" + dir.toUtf8());
    // The same folder counts once it is named by an absolute path, even though it is still the
    // working directory.
    EXPECT_EQ(findProgram("vireo-fake-tool"), dir + "/vireo-fake-tool");
    qputenv("PATH", oldPath);
    QDir::setCurrent(old);
    EXPECT_FALSE(findProgram("sh").isEmpty());
}

TEST(ProcessRunner, StopsAChildAtItsLimitAndPassesArgumentsVerbatim)
{
    ProcessOptions limit;
    limit.timeoutMs = 300;
    // The child would sleep for 5 seconds against a limit of 300 ms. A child stopped this way
    // still reports that it started.
    const ProcessResult slow = runProcessBlocking("/bin/sleep", {"5"}, limit);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timedOut);

    // No shell reads the argument, so the semicolon and the $(...) arrive as plain text in one
    // argument. The newline is added by echo.
    const ProcessResult echo = QCoro::waitFor(runProcess("/bin/echo", {"a b;$(rm -rf x)"}));
    EXPECT_TRUE(echo.ok());
    EXPECT_EQ(echo.standardOutput, "a b;$(rm -rf x)\n");

    // A program that cannot be started is reported in the result, through both the blocking and
    // the awaited call, and not as an exception.
    const ProcessResult missing = runProcessBlocking("/nonexistent/tool", {});
    EXPECT_FALSE(missing.started);
    const ProcessResult missingAsync = QCoro::waitFor(runProcess("/nonexistent/tool", {}));
    EXPECT_FALSE(missingAsync.started);

    const ProcessResult asyncSlow = QCoro::waitFor(runProcess("/bin/sleep", {"5"}, limit));
    EXPECT_TRUE(asyncSlow.timedOut);
}

// Children work in a session of their own at a background priority, and still get the descriptors
// they are given (and only those), whichever way they are run.
TEST(ProcessRunner, ChildrenWorkInASessionOfTheirOwnAtABackgroundPriority)
{
    const QString dir = test::makeTempDir();
    test::writeFile(dir + "/given", "given\n");
    test::writeFile(dir + "/other", "other\n");
    QFile given(dir + "/given"), other(dir + "/other");
    ASSERT_TRUE(given.open(QIODevice::ReadOnly));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    ProcessOptions options;
    options.inheritedDescriptors = {given.handle()};
    // The script prints three lines: its own stat entry, the file it was given, and "closed" when
    // the other descriptor is not there. On Linux opening /dev/fd/N for a regular file starts at
    // its beginning, so the second round reads the full text again.
    const QStringList arguments = {"-c", QStringLiteral("cat /proc/$$/stat; cat /dev/fd/%1; cat /dev/fd/%2 2>/dev/null || echo closed")
                                             .arg(given.handle())
                                             .arg(other.handle())};
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "awaited");
        const ProcessResult result = blocking ? runProcessBlocking("/bin/sh", arguments, options)
                                              : QCoro::waitFor(runProcess("/bin/sh", arguments, options));
        ASSERT_TRUE(result.ok());
        const QList<QByteArray> lines = result.standardOutput.split('\n');
        ASSERT_GE(lines.size(), 3);
        // Fields after the name: the session is the fourth, nice the seventeenth, the policy the
        // thirty-ninth.
        const QList<QByteArray> fields = lines[0].mid(lines[0].lastIndexOf(')') + 2).split(' ');
        // Index 38 is the thirty-ninth field. The name in parentheses may hold spaces or brackets,
        // so the split starts after the last ")" and fields[0] is the one right behind the name.
        ASSERT_GT(fields.size(), 38);
        EXPECT_NE(fields[3].toInt(), int(::getsid(0)));
        // At least, not exactly: a child begins with its parent's niceness, which may already be
        // higher.
        EXPECT_GE(fields[16].toInt(), std::max(kHelperNice, ::getpriority(PRIO_PROCESS, 0)));
        EXPECT_EQ(fields[38].toInt(), SCHED_BATCH);
        EXPECT_EQ(lines[1], "given");
        EXPECT_EQ(lines[2], "closed");
    }
}

TEST(LocalTrack, EqualityCoversEveryFieldAndUnicodeEquivalence)
{
    LocalTrack base;
    base.url = "/music/a.mp3";
    base.title = QString::fromUtf8("Caf\u00e9");
    base.artist = "A";
    base.album = "B";
    base.fileExtension = "MP3";

    LocalTrack decomposed = base;
    // The first title holds the accented letter as one code point, this one as "e" and a combining
    // accent. They are the same text to a reader, so they must compare equal.
    decomposed.title = QString::fromUtf8("Cafe\u0301");
    EXPECT_EQ(base, decomposed);
    // Equal tracks must hash alike, or a hash table would fail to find one by the other.
    EXPECT_EQ(qHash(base), qHash(decomposed));

    LocalTrack retitled = base;
    retitled.title = "Other";
    EXPECT_NE(base, retitled);
    // The id stays the same when the title changes, so a retitled track is unequal but still
    // recognised.
    EXPECT_EQ(base.id(), retitled.id());

    LocalTrack trackZero = base;
    // A track number of 0 is a value and must differ from a number that was never set; the null
    // art address below is the same case for a string.
    trackZero.trackNumber = 0;
    EXPECT_NE(base, trackZero);

    LocalTrack emptyArt = base;
    emptyArt.albumArtURL = QString();
    EXPECT_NE(base, emptyArt);
}

// Ten thousand occurrences give a line or two: written as the first comes or once the run is over,
// with how many there were; a run that goes on past an interval gives one line per interval.
TEST(RepeatedLogLine, ManyOccurrencesGiveALineOrTwoWithTheirCount)
{
    struct Written {
        qint64 count;
        bool first;
        bool operator==(const Written&) const = default;
    };
    struct Case {
        const char* name;
        RepeatedLogLine::First first;
        bool flushAtEnd;
        QList<Written> expected;
    };
    // With First::Written the first of 10000 is reported at once as count 1 and the other 9999
    // later. With First::Counted nothing is reported until the end, and then all 10000 together.
    const QList<Case> cases{
        {"first written, rest counted at the interval's end", RepeatedLogLine::First::Written, false,
         {{1, true}, {9999, false}}},
        {"first written, rest counted when the run ends", RepeatedLogLine::First::Written, true, {{1, true}, {9999, false}}},
        {"one line per run", RepeatedLogLine::First::Counted, true, {{10000, false}}},
        {"one line per run, at the interval's end", RepeatedLogLine::First::Counted, false, {{10000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<Written> written;
        // Long enough that the whole run falls in one interval however busy the machine is.
        RepeatedLogLine line(c.flushAtEnd ? 600000 : 200, c.first,
                             [&](qint64 count, bool first) { written.append({count, first}); });
        for (int i = 0; i < 10000; ++i)
            line.note();
        if (c.flushAtEnd)
            line.flush();
        // The wait runs the event loop, which the interval's end needs in order to be noticed.
        // After a flush the expected lines are already there.
        ASSERT_TRUE(QTest::qWaitFor([&] { return written.size() >= c.expected.size(); }, 10000));
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(line.pending(), 0);

        // The next occurrence after a quiet interval begins a new run.
        written.clear();
        // In the flushed cases the interval is 600000 ms and this wait at most 10000 ms, so
        // flush() itself has to end the run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !line.inRun(); }, 10000));
        // One call may stand for several occurrences: the three are split into 1 and 2 when the
        // first is written at once, and stay one line of 3 otherwise.
        line.note(3);
        line.flush();
        if (c.first == RepeatedLogLine::First::Written)
            EXPECT_EQ(written, (QList<Written>{{1, true}, {2, false}}));
        else
            EXPECT_EQ(written, (QList<Written>{{3, false}}));
    }
}

TEST(RepeatedLogLine, ARunThatGoesOnGivesOneLinePerInterval)
{
    QList<qint64> counts;
    RepeatedLogLine line(100, RepeatedLogLine::First::Counted, [&](qint64 count, bool) { counts.append(count); });
    qint64 noted = 0;
    // Occurrences keep coming until three intervals have each written their line.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The occurrences are noted inside the wait's condition, which is asked again and again
        // between turns of the event loop, so the run continues while intervals end.
        line.note();
        ++noted;
        return counts.size() >= 3;
    }, 20000));
    line.flush();
    qint64 total = 0;
    for (qint64 count : counts)
        total += count;
    // Nothing is lost or counted twice across interval ends: the lines' counts, with the flushed
    // rest, add up to the calls made.
    EXPECT_EQ(total, noted);
    EXPECT_LE(counts.size(), 4);   // three intervals' lines, and what the flush found
}

// Every length around the padding's edges (55, 56, 63, 64 bytes and their multiples), and a
// megabyte, both with the processor's SHA instructions (where it has them) and without: the same
// digest as Qt's, since pictures already stored are named by it.
TEST(Sha256, GivesQtsDigestForEveryLengthWithAndWithoutTheShaInstructions)
{
    QByteArray data(1 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes in each run, so a failing length can be reproduced.
    QRandomGenerator random(80);
    for (char& c : data)
        c = char(random.bounded(256));
    QList<qsizetype> lengths;
    // Padding adds one byte and an 8-byte length: 55 bytes fill one 64-byte block exactly, and 56
    // need a second. Going up to 200 crosses that edge in the first three blocks and includes
    // empty input.
    for (qsizetype n = 0; n <= 200; ++n)
        lengths << n;
    // The plus binds tighter than the shift operator, so 65543 is added as one length.
    lengths << 1000 << 4095 << 4096 << 65536 + 7 << data.size();
    for (const qsizetype n : lengths) {
        SCOPED_TRACE(n);
        const QByteArrayView part(data.constData(), n);
        const QByteArray expected = QCryptographicHash::hash(part, QCryptographicHash::Sha256);
        EXPECT_EQ(vireo::sha256(part), expected);
        EXPECT_EQ(vireo::detail::sha256Portable(part), expected);
    }
    // A known digest written out in full checks the hex form, lower case included, without relying
    // on Qt's result.
    EXPECT_EQ(vireo::sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Where the instructions are not in use, the comparisons above have not tested that path, and
    // this line makes it visible in the output.
    std::printf("SHA instructions used: %s\n", vireo::detail::sha256UsesShaInstructions() ? "yes" : "no");
}
