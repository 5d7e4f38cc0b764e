#include "PathUtils.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace vireo {

namespace {
QString expandTilde(const QString& path)
{
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    QString home;
    if (user.isEmpty()) {
        home = QDir::homePath();
    } else {
        const QByteArray name = user.toLocal8Bit();
        if (const passwd* entry = ::getpwnam(name.constData()))
            home = QFile::decodeName(entry->pw_dir);
        else
            return path; // unknown user: leave the text alone
    }
    return home + rest;
}
} // namespace

QString stringByStandardizingPath(const QString& input)
{
    if (input.isEmpty())
        return input;
    const QString path = expandTilde(input);
    const bool absolute = path.startsWith(QLatin1Char('/'));
    QStringList out;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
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
    if (joined.isEmpty())
        return input.startsWith(QLatin1Char('.')) ? QStringLiteral(".") : joined;
    return joined;
}

} // namespace vireo
