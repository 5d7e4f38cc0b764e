/*
 * Reduces path text to one standard spelling by working on the characters alone. A quick scan
 * returns text that is already standard unchanged. Other text has its leading "~" expanded, is
 * split at the slashes, and is rebuilt from a list of components in which ".." removes the last
 * entry.
 */
#include "PathUtils.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace vireo {

namespace {
// Leaves the text alone unless it starts with "~"; a "~" further along is an ordinary character.
QString expandTilde(const QString& path)
{
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    // For "~bob/Music" the slash is at 4, so three characters give "bob" and the rest is "/Music".
    // Without a slash, everything after "~" is the user.
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    QString home;
    if (user.isEmpty()) {
        home = QDir::homePath();
    } else {
        const QByteArray name = user.toLocal8Bit();
        // The record belongs to the C library and a later lookup may overwrite it, so the folder
        // is copied out at once.
        if (const passwd* entry = ::getpwnam(name.constData()))
            home = QFile::decodeName(entry->pw_dir);
        else
            return path; // unknown user: leave the text alone
    }
    return home + rest;
}
} // namespace

namespace {
// Absolute paths without "~", "//", "." or ".." components or a trailing "/" are already standard.
bool isAlreadyStandard(const QString& path)
{
    // A lone "/" fails the size test and takes the long way, which gives "/" back.
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2 || path.endsWith(QLatin1Char('/')))
        return false;
    const QChar* p = path.constData();
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] != QLatin1Char('/'))
            continue;
        // Look at the component after this separator.
        const qsizetype start = i + 1;
        qsizetype end = start;
        while (end < n && p[end] != QLatin1Char('/'))
            ++end;
        const qsizetype length = end - start;
        if (length == 0)
            return false;
        if (p[start] == QLatin1Char('.') && (length == 1 || (length == 2 && p[start + 1] == QLatin1Char('.'))))
            return false;
        // The loop's own increment then lands on the next separator, so no component is scanned
        // twice.
        i = end - 1;
    }
    return true;
}
} // namespace

QString stringByStandardizingPath(const QString& input)
{
    if (input.isEmpty() || isAlreadyStandard(input))
        return input;
    const QString path = expandTilde(input);
    const bool absolute = path.startsWith(QLatin1Char('/'));
    QStringList out;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        // "/a/../../b" becomes "/b": the first ".." removes "a", the second finds the list empty
        // and is dropped.
        if (part == QLatin1String("..") && absolute) {
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(part); // relative paths keep "..": their base is unknown
    }
    QString joined = out.join(QLatin1Char('/'));
    if (absolute)
        return QLatin1Char('/') + joined;
    // Reached with nothing left, as for "./", which stays "." instead of turning into empty text.
    if (joined.isEmpty())
        return input.startsWith(QLatin1Char('.')) ? QStringLiteral(".") : joined;
    return joined;
}

} // namespace vireo
