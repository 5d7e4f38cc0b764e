/*
 * Prepares and measures benchmark runs: fixture files on disk, a scratch environment for the
 * application, and memory and processor figures read from /proc. taggedLibrary() makes a short
 * tone per format with ffmpeg, then copies and tags the tones in parallel; a marker written last
 * lets isMade() tell a finished library from an interrupted one. processTree() finds parents and
 * children through statFields(), and TreeCpuCounter samples the tree it returns, keeping its
 * counts between calls.
 */
#include "BenchSupport.h"

#include "platform/ProcessRunner.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QTimer>
#include <QtConcurrent/QtConcurrentMap>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <atomic>
#include <cstdio>
#include <numeric>
#include <unistd.h>

namespace vireo::bench {

QString cacheDir(const QString& fallbackName)
{
    const QString env = qEnvironmentVariable("VIREO_BENCH_CACHE");
    return env.isEmpty() ? QStringLiteral(VIREO_BENCH_CACHE_ROOT "/") + fallbackName : env;
}

void useScratchHome(const QString& home)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home + QStringLiteral("/cache")));
}

LibraryBenchApp::LibraryBenchApp(int& argc, char** argv, const QByteArray& probeDir)
    : m_home(std::make_unique<QTemporaryDir>())
{
    useScratchHome(m_home->path());
    qputenv("PATH", probeDir + ':' + qgetenv("PATH"));
    m_app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
}

// m_app is declared after m_home, so it is destroyed first and the scratch folder is removed only
// once the application object is gone.
LibraryBenchApp::~LibraryBenchApp() = default;

bool runFfmpeg(const QStringList& arguments)
{
    // Looked up once per process. The initialisation of a local static is thread-safe, which
    // matters as taggedLibrary() calls this from several threads.
    static const QString program = findProgram(QStringLiteral("ffmpeg"));
    QStringList args{"-y", "-nostdin", "-loglevel", "error"};
    args << arguments;
    ProcessOptions options;
    options.timeoutMs = 60000;
    return runProcessBlocking(program, args, options).ok();
}

bool taggedCopy(const QString& source, const QString& out, const QList<QPair<QString, QString>>& tags)
{
    // QFile::copy() does not overwrite, so an earlier file has to go first.
    QFile::remove(out);
    if (!QFile::copy(source, out))
        return false;
    TagLib::FileRef file(QFile::encodeName(out).constData(), false);
    if (file.isNull())
        return false;
    TagLib::PropertyMap properties = file.file()->properties();
    for (const auto& [key, value] : tags) {
        properties.replace(TagLib::String(key.toUpper().toStdString(), TagLib::String::UTF8),
                           TagLib::StringList(TagLib::String(value.toStdString(), TagLib::String::UTF8)));
    }
    file.file()->setProperties(properties);
    return file.save();
}

QString taggedLibrary(const QString& root, const QList<ToneFormat>& formats, const QStringList& extraMetadata, int count)
{
    if (isMade(root))
        return root;
    const QString tones = root + QStringLiteral("/.tones");
    QDir().mkpath(tones);
    std::atomic<bool> tonesMade = true;
    QtConcurrent::blockingMap(formats, [&](const ToneFormat& format) {
        const QString tone = tones + QStringLiteral("/tone.") + format.extension;
        if (!runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", format.codec, tone})) {
            std::fprintf(stderr, "could not make %s\n", qPrintable(tone));
            tonesMade = false;
        }
    });
    if (!tonesMade)
        return {};
    // Tags are written in place on copies of the tone: one ffmpeg start a file would take most
    // of the run on a busy machine.
    std::vector<int> indexes(std::max(count, 0));
    std::iota(indexes.begin(), indexes.end(), 0);
    std::atomic<int> failed = 0;
    QtConcurrent::blockingMap(indexes, [&](int i) {
        // formats must not be empty when count is above zero, as its size is the divisor.
        const QString ext = formats[i % formats.size()].extension;
        // Track 257 gets "Artist 2", "Album 25" and a file name starting "08 - Song 257", since
        // 257 % 10 + 1 is 8. Album numbers run on across artists: artist 2 holds albums 20 to 29.
        const QString artist = QStringLiteral("Artist %1").arg(i / 100);
        const QString album = QStringLiteral("Album %1").arg(i / 10);
        const QString dir = root + QLatin1Char('/') + artist + QLatin1Char('/') + album;
        QDir().mkpath(dir);
        const QString out =
            dir + QStringLiteral("/%1 - Song %2.%3").arg(i % 10 + 1, 2, 10, QLatin1Char('0')).arg(i).arg(ext);
        QList<QPair<QString, QString>> tags{{QStringLiteral("TITLE"), QStringLiteral("Song %1").arg(i)},
                                            {QStringLiteral("ARTIST"), artist},
                                            {QStringLiteral("ALBUM"), album},
                                            {QStringLiteral("TRACKNUMBER"), QStringLiteral("%1/10").arg(i % 10 + 1)}};
        // Split at the first '=' only, so "comment=a=b" gives the value "a=b". These tags come
        // last and replace one set above under the same key.
        for (const QString& tag : extraMetadata)
            tags.append({tag.section(QLatin1Char('='), 0, 0), tag.section(QLatin1Char('='), 1)});
        if (!taggedCopy(tones + QStringLiteral("/tone.") + ext, out, tags))
            ++failed;
    });
    if (failed > 0) {
        std::fprintf(stderr, "could not tag %d files under %s\n", failed.load(), qPrintable(root));
        return {};
    }
    // Reached only when the tones and copies all succeeded; after a failure the missing marker
    // makes the next run start afresh.
    markMade(root);
    return root;
}

namespace {
qint64 statusFileKiB(const QString& path, const char* field)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The field is matched as a prefix, so pass it with its colon. After "VmRSS:" is cut from
        // "VmRSS: 1234 kB", the first word left gives 1234.
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

qint64 statusKiB(const char* field)
{
    return statusFileKiB(QStringLiteral("/proc/self/status"), field);
}

qint64 processStatusKiB(qint64 pid, const char* field)
{
    return statusFileKiB(QStringLiteral("/proc/%1/status").arg(pid), field);
}

namespace {

// The fields of /proc/<pid>/stat after the name in parentheses (the state first), empty when
// the process is gone.
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    // The name may itself hold spaces and parentheses, so the split starts after the last ')' and
    // the space that follows it.
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

} // namespace

bool isMade(const QString& root)
{
    if (QFile::exists(root + QStringLiteral("/.complete")))
        return true;
    // Everything under root is deleted here, so root must be a folder used for this fixture alone.
    QDir(root).removeRecursively();
    return false;
}

void markMade(const QString& root)
{
    QFile marker(root + QStringLiteral("/.complete"));
    marker.open(QIODevice::WriteOnly);
}

QList<ProcessInTree> processTree(qint64 root)
{
    QHash<qint64, QList<qint64>> children;
    bool rootSeen = false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QList<QByteArray> fields = statFields(pid);
        if (fields.size() < 2)
            continue;
        rootSeen = rootSeen || pid == root;
        children[fields[1].toLongLong()].append(pid); // the parent's id follows the state
    }
    QList<ProcessInTree> tree;
    if (!rootSeen)
        return tree;
    QList<ProcessInTree> todo{{root, 0}};
    while (!todo.isEmpty()) {
        const ProcessInTree process = todo.takeLast();
        tree.append(process);
        for (const qint64 child : children.value(process.pid))
            todo.append({child, process.depth + 1});
    }
    return tree;
}

double TreeCpuCounter::sampleMs()
{
    for (const ProcessInTree& process : processTree(m_root)) {
        // utime and stime are the 12th and 13th fields after the name, the start time the 20th.
        const QList<QByteArray> fields = statFields(process.pid);
        // A process that ended since the tree was read is skipped, and its count from an earlier
        // sample stays in m_ticks.
        if (fields.size() < 20)
            continue;
        // The start time keeps a reused pid apart from the process that had it before. A repeated
        // key replaces the old count, so ticks are not added twice.
        m_ticks.insert({process.pid, fields[19].toLongLong()}, fields[11].toLongLong() + fields[12].toLongLong());
    }
    if (m_ticks.isEmpty())
        return -1;
    qint64 ticks = 0;
    for (const qint64 t : std::as_const(m_ticks))
        ticks += t;
    // Ticks become milliseconds: at 100 ticks a second, 250 ticks are 2500 ms.
    return double(ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

bool waitInEventLoop(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more, as the timeout may have ended the loop. done() is called repeatedly, so it
    // must give a sound answer each time.
    return done();
}

} // namespace vireo::bench
