#include "AppPaths.h"
#include "Errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vireo::AppPaths {

QString appDataDir()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Vireo"));
}

QString appDataPath(const QString& relative)
{
    return QDir::cleanPath(appDataDir() + QLatin1Char('/') + relative);
}

QString ensureDir(const QString& path)
{
    QFileInfo info(path);
    if (info.isDir())
        return path;
    if (info.exists())
        throw VireoError(QStringLiteral("Cannot create the folder \"%1\": a file with that name exists.").arg(path));
    if (!QDir().mkpath(path))
        throw VireoError(QStringLiteral("Cannot create the folder \"%1\".").arg(path));
    return path;
}

QString ensureAppDataDir()
{
    return ensureDir(appDataDir());
}

void writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, why));
    }
    if (!file.commit())
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
}

} // namespace vireo::AppPaths
