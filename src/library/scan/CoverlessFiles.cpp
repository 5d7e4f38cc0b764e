#include "CoverlessFiles.h"

#include "platform/AppPaths.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo::CoverlessFiles {

namespace {

// One line a file: "<size> <modification time in ns> <path>", the path's bytes below 0x20, 0x7f
// and '%' as %XX. Lines are only appended; a later line for a path stands over an earlier one,
// and the file is written anew when most of its lines are such leftovers.
QByteArray encodedPath(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '%')
            out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

QByteArray lineFor(const QString& path, const Stamp& stamp)
{
    return QByteArray::number(stamp.size) + ' ' + QByteArray::number(stamp.modifiedNs) + ' ' + encodedPath(path) + '\n';
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

struct Record {
    std::mutex mutex;
    QString path; // the file the entries were read from
    QHash<QString, Stamp> entries;

    // Reads the record when the data folder is another than the one read last (a test's own).
    void loadFor(const QString& file)
    {
        if (file == path)
            return;
        path = file;
        entries.clear();
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return;
        qsizetype lines = 0;
        while (!in.atEnd()) {
            const QByteArray line = in.readLine();
            if (!line.endsWith('\n'))
                break; // a line cut short by a crash
            const qsizetype first = line.indexOf(' ');
            const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
            if (second < 0)
                continue;
            bool sizeOk = false;
            bool timeOk = false;
            const Stamp stamp{line.left(first).toLongLong(&sizeOk), line.mid(first + 1, second - first - 1).toLongLong(&timeOk)};
            const QByteArray name = QByteArray::fromPercentEncoding(line.mid(second + 1).chopped(1));
            if (!sizeOk || !timeOk || name.isEmpty())
                continue;
            ++lines;
            entries.insert(QFile::decodeName(name), stamp);
        }
        in.close();
        if (lines > 2 * entries.size() + 256)
            rewrite();
    }

    // Writes the entries of files still there anew, in place of the appended lines.
    void rewrite()
    {
        QByteArray text;
        for (auto it = entries.begin(); it != entries.end();) {
            if (stampOf(it.key()) != it.value()) {
                it = entries.erase(it);
                continue;
            }
            text += lineFor(it.key(), it.value());
            ++it;
        }
        try {
            AppPaths::writeFileAtomically(path, text);
        } catch (...) {
            // Kept as it was: only larger than it needs to be.
        }
    }
};

Record& record()
{
    static Record shared;
    return shared;
}

} // namespace

std::optional<Stamp> stampOf(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return Stamp{qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

QString recordPath()
{
    return AppPaths::appDataPath(QStringLiteral("CoverlessFiles"));
}

bool isKnown(const QString& path, const Stamp& stamp)
{
    const QString file = recordPath();
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.loadFor(file);
    const auto found = r.entries.constFind(path);
    return found != r.entries.cend() && *found == stamp;
}

void note(const QString& path, const Stamp& stamp)
{
    const QString file = recordPath();
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.loadFor(file);
    const auto found = r.entries.constFind(path);
    if (found != r.entries.cend() && *found == stamp)
        return;
    if (!AppPaths::createPrivateDir(AppPaths::appDataDir()))
        return;
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Written whole or not at all as far as a reader goes: a line cut short is skipped.
    if (writeAll(fd, lineFor(path, stamp)))
        r.entries.insert(path, stamp);
    ::close(fd);
}

} // namespace vireo::CoverlessFiles
