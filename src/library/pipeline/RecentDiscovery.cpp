#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/store/NameKeys.h"
#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace vireo {

QStringList decodeRecentDiscoveryAlbumIDs(const std::optional<QString>& text)
{
    if (!text)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QStringList ids;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isString())
            return {}; // not an array of texts: treated as empty
        ids.append(v.toString());
    }
    return ids;
}

QStringList readRecentDiscoveryAlbumIDs(const UserDefaults& defaults)
{
    return decodeRecentDiscoveryAlbumIDs(defaults.string(QString::fromLatin1(kRecentDiscoveryAlbumIDsKey)));
}

void recordRecentDiscoveryAlbums(const QList<LocalTrack>& newTracks, UserDefaults& defaults)
{
    recordRecentDiscoveryAlbumIDs(discoveryAlbumIDs(newTracks), defaults);
}

QStringList discoveryAlbumIDs(const QList<LocalTrack>& newTracks)
{
    QStringList fresh;
    QSet<QString> seen;
    for (const LocalTrack& t : newTracks) {
        if (normalizedArtistKey(t.artist).isEmpty() || normalizedAlbumKey(t.album).isEmpty())
            continue;
        albumIdentifier(fresh, t, seen);
    }
    return fresh;
}

QString recentDiscoveryText(const QStringList& fresh, const QStringList& earlier)
{
    QStringList unique;
    QSet<QString> kept;
    for (const QString& id : fresh + earlier) {
        if (kept.contains(id))
            continue;
        kept.insert(id);
        unique.append(id);
        if (unique.size() == kRecentDiscoveryLimit)
            break;
    }
    QJsonArray array;
    for (const QString& id : unique)
        array.append(id);
    QString json = QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    // Same written form as the other readers of this key expect: "/" escaped.
    json.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    return json;
}

void recordRecentDiscoveryAlbumIDs(const QStringList& fresh, UserDefaults& defaults)
{
    if (fresh.isEmpty())
        return;
    defaults.setValue(QString::fromLatin1(kRecentDiscoveryAlbumIDsKey), recentDiscoveryText(fresh, readRecentDiscoveryAlbumIDs(defaults)));
}

} // namespace vireo
