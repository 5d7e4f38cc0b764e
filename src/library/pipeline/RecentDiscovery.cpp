/*
 * Keeps a short list of album IDs in the user defaults as JSON text, newest first. Newly found
 * tracks are reduced to album IDs, which go ahead of the stored ones before the list is written
 * back. When an edit gives albums other IDs, the tracks before and after it are compared to build
 * a rename map, and the stored list is rewritten through that map so its entries follow their
 * albums.
 */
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
    // An object is valid JSON too, so a clean parse alone is not enough.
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
        // The shared seen set makes an album with twelve new songs appear once, at the place of
        // its first song.
        albumIdentifier(fresh, t, seen);
    }
    return fresh;
}

QString recentDiscoveryText(const QStringList& fresh, const QStringList& earlier)
{
    QStringList unique;
    QSet<QString> kept;
    // Fresh IDs come first, so an album found again moves up: fresh C, A over earlier A, B gives
    // C, A, B.
    for (const QString& id : fresh + earlier) {
        if (kept.contains(id))
            continue;
        kept.insert(id);
        unique.append(id);
        // Checked after each append, so the list stops at exactly the limit and the oldest IDs
        // fall off the end.
        if (unique.size() == kRecentDiscoveryLimit)
            break;
    }
    QJsonArray array;
    for (const QString& id : unique)
        array.append(id);
    // In JSON a "/" can occur only inside a text, so replacing it throughout leaves the structure
    // alone, and parsing turns it back.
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

QHash<QString, QString> carriedAlbumIDs(const QList<LocalTrack>& before, const QList<LocalTrack>& after,
                                        const std::function<QString(const LocalTrack&)>& idOf)
{
    QHash<QString, QString> afterByPath;
    QSet<QString> afterIDs;
    for (const LocalTrack& t : after) {
        const QString id = idOf(t);
        // The path joins the two lists: a song counts as the same one when its url is unchanged,
        // whatever its names became.
        afterByPath.insert(t.url, id);
        afterIDs.insert(id);
    }
    QHash<QString, QString> carried;
    QSet<QString> split; // songs went to several IDs: nothing to carry
    for (const LocalTrack& t : before) {
        const QString from = idOf(t);
        const auto to = afterByPath.constFind(t.url);
        // Passed over: songs without an ID before or after, songs gone from the new list, and IDs
        // still in use or already split. A song that is gone does not stop the rest of its album
        // from being carried.
        if (from.isEmpty() || afterIDs.contains(from) || to == afterByPath.cend() || to->isEmpty() || split.contains(from))
            continue;
        const auto known = carried.constFind(from);
        if (known == carried.cend()) {
            carried.insert(from, *to);
        } else if (*known != *to) {
            // If X's songs go to Y and then Z, the entry X to Y is taken out again. Without the
            // note in split, a third song would put X back.
            carried.remove(from);
            split.insert(from);
        }
    }
    return carried;
}

QStringList carriedIDList(const QStringList& ids, const QHash<QString, QString>& carried)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& id : ids) {
        // IDs without an entry keep their own name. A rename can meet an ID already listed: A, B
        // with B carried to A leaves just A.
        const QString renamed = carried.value(id, id);
        if (seen.contains(renamed))
            continue;
        seen.insert(renamed);
        out.append(renamed);
    }
    return out;
}

void carryRecentDiscoveryAlbumIDs(const QHash<QString, QString>& carried, UserDefaults& defaults)
{
    if (carried.isEmpty())
        return;
    const QStringList ids = readRecentDiscoveryAlbumIDs(defaults);
    const QStringList renamed = carriedIDList(ids, carried);
    if (renamed != ids)
        defaults.setValue(QString::fromLatin1(kRecentDiscoveryAlbumIDsKey), recentDiscoveryText(renamed, {}));
}

} // namespace vireo
