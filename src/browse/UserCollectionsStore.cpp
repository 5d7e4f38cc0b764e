/*
 * Keeps the user's tags and playlists in memory, in a JSON file and in a mirror in the user
 * defaults. Loading merges file and mirror, and the result is then normalised and published
 * through change signals. Edits copy a list, change the copy and pass it to one of two setters,
 * which sort, publish, queue a save and update the mirror. The queued save backs up the existing
 * file before replacing it, and a failure comes back later as an error message. Tags hold album
 * IDs without the prefix, and lookups compare paths in standard form.
 */
#include "UserCollectionsStore.h"

#include "browse/BrowseTypes.h"
#include "browse/Collation.h"
#include "browse/CollectionsCodec.h"
#include "browse/PathUtils.h"
#include "platform/AppPaths.h"
#include "platform/DiskWriter.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>

namespace vireo {

namespace {

// The sort is stable, so names that compare equal, such as "Jazz" and "jazz", keep the order they
// came in.
template <typename T>
void sortByName(QList<T>& list)
{
    std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
        return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
}

// Keeps the first occurrence of a path and the order of the rest, because playlist order matters.
// "/m/./a.mp3" followed by "/m/a.mp3" leaves one "/m/a.mp3".
QStringList standardizedUnique(const QStringList& paths)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& p : paths) {
        const QString s = stringByStandardizingPath(p);
        if (seen.contains(s))
            continue;
        seen.insert(s);
        out.append(s);
    }
    return out;
}

QString timestampForFileName(const QDateTime& when)
{
    QString stamp = when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
    // Colons are not allowed in file names on some systems, so 08:15:42.007 is written as
    // 08-15-42.007. The fields run from year to millisecond, so names sort by time.
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return stamp;
}

// `base` + `suffix`, or base + "-2" + suffix and so on when that name is taken.
QString unusedPath(const QString& folder, const QString& base, const QString& suffix)
{
    QString candidate = folder + QLatin1Char('/') + base + suffix;
    // The name is checked but not reserved. QFile's rename and copy refuse to overwrite an
    // existing file, so a name taken in between makes them fail instead of replacing it.
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = folder + QLatin1Char('/') + base + QLatin1Char('-') + QString::number(n) + suffix;
    return candidate;
}

} // namespace

UserCollectionsStore::UserCollectionsStore(UserDefaults* defaults, bool watchMirror, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults ? defaults : &UserDefaults::instance())
{
    if (watchMirror) {
        connect(m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
            // Other settings have no bearing on the collections and must not cause a reload.
            if (key != QLatin1String(kAlbumTagsDefaultsKey) && key != QLatin1String(kPlaylistsDefaultsKey))
                return;
            // Tags and playlists are written as two separate values, so one update can signal
            // twice. The flag folds signals that arrive before the queued call runs into a single
            // reload.
            if (m_reloadQueued)
                return;
            m_reloadQueued = true;
            QMetaObject::invokeMethod(this, [this] {
                // Cleared before the reload, so a change signalled while it runs can queue another
                // one.
                m_reloadQueued = false;
                reload();
            }, Qt::QueuedConnection);
        });
    }
}

QString UserCollectionsStore::collectionsFileURL()
{
    return AppPaths::appDataPath(QStringLiteral("Collections.json"));
}

QString UserCollectionsStore::collectionBackupsDirectoryURL()
{
    return AppPaths::appDataPath(QStringLiteral("CollectionBackups"));
}

void UserCollectionsStore::clearErrorMessage()
{
    setErrorMessage(QString());
}

void UserCollectionsStore::setErrorMessage(const QString& message)
{
    // A repeated failure is announced again, so the window can show it again.
    if (m_errorMessage == message && message.isEmpty())
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

// Removes one leading prefix if there is one, so both spellings of an album ID compare as the same
// album.
QString UserCollectionsStore::stripAllArtistsPrefix(const QString& albumID)
{
    const QLatin1String prefix(kAllArtistsAlbumIDPrefix);
    return albumID.startsWith(prefix) ? albumID.mid(prefix.size()) : albumID;
}

AlbumTagCollection UserCollectionsStore::normalizeTagAlbumIDs(const AlbumTagCollection& tag)
{
    AlbumTagCollection out = tag;
    QStringList ids;
    ids.reserve(tag.albumIDs.size());
    for (const QString& id : tag.albumIDs)
        ids.append(stripAllArtistsPrefix(id));
    // std::unique drops only neighbouring duplicates, so the sort has to come first. The order in
    // which albums were added is lost: "b", "a" and a prefixed "b" end as "a", "b".
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.albumIDs = ids;
    return out;
}

// Joins the two sources by ID, the file first. If the file has tag t1 "Jazz" with album a and the
// mirror has t1 "Blues" with album b, the result is t1 "Jazz" with a and b. Because this is a
// union, an album or track removed from just one source returns at the next load, so an edit has
// to reach both.
UserCollectionsPayload UserCollectionsStore::mergeLegacyCollections(const std::optional<UserCollectionsPayload>& filePayload,
                                                                    const UserCollectionsPayload& legacyPayload)
{
    UserCollectionsPayload merged;
    merged.schemaVersion = 1;
    merged.updatedAt = QDateTime::currentDateTimeUtc();

    // Tags: first-seen order of ids, then sorted by name (stable, so equal names keep it).
    QList<AlbumTagCollection> tags;
    QHash<QString, qsizetype> tagIndex;
    auto mergeTag = [&](const AlbumTagCollection& entry) {
        auto it = tagIndex.find(entry.id);
        if (it == tagIndex.end()) {
            it = tagIndex.insert(entry.id, tags.size());
            // Starts without albums; the lines below add them, so a first and a repeated entry
            // pass through the same normalising.
            tags.append(AlbumTagCollection{entry.id, entry.name, {}});
        }
        // Taken after the append, which may move the list's storage and leave an earlier reference
        // dangling.
        AlbumTagCollection& existing = tags[*it];
        // The first name that is not empty wins, so the file's name is kept over the mirror's.
        if (existing.name.isEmpty())
            existing.name = entry.name;
        existing.albumIDs += entry.albumIDs;
        existing = normalizeTagAlbumIDs(existing);
    };
    QList<TrackPlaylist> playlists;
    QHash<QString, qsizetype> playlistIndex;
    auto mergePlaylist = [&](const TrackPlaylist& entry) {
        auto it = playlistIndex.find(entry.id);
        if (it == playlistIndex.end()) {
            it = playlistIndex.insert(entry.id, playlists.size());
            playlists.append(TrackPlaylist{entry.id, entry.name, {}});
        }
        TrackPlaylist& existing = playlists[*it];
        if (existing.name.isEmpty())
            existing.name = entry.name;
        // The file's order leads and the mirror's extra paths follow: x, y joined with y, z gives
        // x, y, z.
        existing.trackPaths = standardizedUnique(existing.trackPaths + entry.trackPaths);
    };
    if (filePayload) {
        for (const auto& t : filePayload->tags)
            mergeTag(t);
    }
    for (const auto& t : legacyPayload.tags)
        mergeTag(t);
    if (filePayload) {
        for (const auto& p : filePayload->playlists)
            mergePlaylist(p);
    }
    for (const auto& p : legacyPayload.playlists)
        mergePlaylist(p);
    sortByName(tags);
    sortByName(playlists);
    merged.tags = tags;
    merged.playlists = playlists;
    return merged;
}

// Packs the in-memory lists with the present time, so two calls on unchanged lists still differ in
// updatedAt.
UserCollectionsPayload UserCollectionsStore::currentPayload() const
{
    UserCollectionsPayload payload;
    payload.schemaVersion = 1;
    payload.updatedAt = QDateTime::currentDateTimeUtc();
    payload.tags = m_albumTags;
    payload.playlists = m_playlists;
    return payload;
}

void UserCollectionsStore::setAsideUnreadableDocument(const QString& filePath, const QStringList& problems)
{
    const QFileInfo info(filePath);
    const QString aside = unusedPath(info.absolutePath(),
        QStringLiteral("Collections.unreadable-") + timestampForFileName(QDateTime::currentDateTimeUtc()),
        QStringLiteral(".json"));
    // Renaming keeps the original bytes and frees the usual path for the rebuilt document.
    if (QFile::rename(filePath, aside)) {
        qCWarning(lcLibrary).noquote() << "Collections file could not be read in full (" + problems.join(QStringLiteral("; "))
                + "); kept it as" << aside << "and rebuilt it from what could be read and the settings mirror";
    } else {
        // The save below still copies it into the backups before replacing it.
        qCCritical(lcLibrary).noquote() << "Collections file could not be read in full (" + problems.join(QStringLiteral("; "))
                + ") and could not be renamed to" << aside;
    }
}

// Reads file and mirror, merges them, and brings both up to date with the result. The in-memory
// lists are left alone; callers pass the returned payload to normalizeCollections for that. The
// save is queued, so the result comes back before the disk has it.
UserCollectionsPayload UserCollectionsStore::loadCollections()
{
    const QString path = collectionsFileURL();
    std::optional<UserCollectionsPayload> filePayload;
    bool setAside = false;
    QFile file(path);
    // A save still on its way to the file is what the file is about to hold.
    const std::optional<QByteArray> pending = DiskWriter::shared().pendingContent(path);
    // The file is opened inside this test, and not at all when a save is pending. If it does not
    // exist, both branches are skipped and filePayload stays empty.
    if (!pending && file.exists() && !file.open(QIODevice::ReadOnly)) {
        // Treated as absent; the save below cannot back it up, so it fails and leaves it alone.
        qCWarning(lcLibrary).noquote() << "Collections file could not be opened:" << file.errorString();
    } else if (pending || file.isOpen()) {
        const QByteArray bytes = pending ? *pending : file.readAll();
        // Closed before the rename below, which some systems refuse for an open file.
        file.close();
        CollectionsDocumentRead read = decodeCollectionsDocument(bytes);
        if (!read.isClean()) {
            setAsideUnreadableDocument(path, read.problems);
            setAside = true;
        }
        filePayload = read.payload; // whatever could be read survives
    }

    UserCollectionsPayload legacy;
    legacy.schemaVersion = 1;
    legacy.updatedAt = QDateTime::currentDateTimeUtc();
    // A missing or undecodable setting counts as an empty list, so bad text for the tags does not
    // lose the playlists, or the other way round.
    legacy.tags = decodeLegacyTags(m_defaults->string(QLatin1String(kAlbumTagsDefaultsKey)).value_or(QStringLiteral("[]")))
                      .value_or(QList<AlbumTagCollection>{});
    legacy.playlists = decodeLegacyPlaylists(m_defaults->string(QLatin1String(kPlaylistsDefaultsKey)).value_or(QStringLiteral("[]")))
                           .value_or(QList<TrackPlaylist>{});

    UserCollectionsPayload merged = mergeLegacyCollections(filePayload, legacy);
    // Written when there was no readable file, when the old one was set aside, or when the merge
    // changed the content. Otherwise a plain load would add a backup each time.
    if (!filePayload || setAside || collectionsFingerprint(*filePayload) != collectionsFingerprint(merged))
        saveReportingFailure(merged);
    mirrorCollectionsToDefaults(merged);
    return merged;
}

// Publishes a cleaned copy of the payload, and writes it out just when cleaning changed something.
// What loadCollections returns has already been through the same steps in the merge, so normally
// there is no second save.
void UserCollectionsStore::normalizeCollections(const UserCollectionsPayload& payload)
{
    QList<AlbumTagCollection> tags;
    tags.reserve(payload.tags.size());
    for (const auto& t : payload.tags)
        tags.append(normalizeTagAlbumIDs(t));
    QList<TrackPlaylist> playlists;
    playlists.reserve(payload.playlists.size());
    for (const auto& p : payload.playlists) {
        TrackPlaylist copy = p;
        copy.trackPaths = standardizedUnique(p.trackPaths);
        playlists.append(copy);
    }
    sortByName(tags);
    sortByName(playlists);
    // Must come before currentPayload, which reads the stored lists. The early return below
    // therefore skips the writing, not the publishing.
    storeLists(tags, playlists);

    const UserCollectionsPayload normalized = currentPayload();
    if (collectionsFingerprint(normalized) == collectionsFingerprint(payload))
        return;
    saveReportingFailure(normalized);
    mirrorCollectionsToDefaults(normalized);
}

void UserCollectionsStore::reload()
{
    normalizeCollections(loadCollections());
}

// Signals only for a list that really differs, and assigns it first, so a directly connected slot
// reads the new value. When both change, the tags signal goes out while the old playlists are
// still in place.
void UserCollectionsStore::storeLists(const QList<AlbumTagCollection>& tags, const QList<TrackPlaylist>& playlists)
{
    if (m_albumTags != tags) {
        m_albumTags = tags;
        emit albumTagsChanged();
    }
    if (m_playlists != playlists) {
        m_playlists = playlists;
        emit playlistsChanged();
    }
}

namespace {
QByteArray stampedDocument(const UserCollectionsPayload& payload)
{
    // Stamps a copy, so the caller's payload keeps its own version and time.
    UserCollectionsPayload copy = payload;
    copy.schemaVersion = 1;
    copy.updatedAt = QDateTime::currentDateTimeUtc();
    return encodeCollectionsDocument(copy);
}

// Runs inside the queued save. The backup comes before the replacement, and if it throws, the
// write is never reached and the existing file stays as it was. A first save has nothing to back
// up.
void writeCollectionsDocument(const QString& path, const QByteArray& document)
{
    AppPaths::ensureDir(QFileInfo(path).absolutePath());
    if (QFileInfo::exists(path))
        UserCollectionsStore::backupCollectionsFile(path);
    AppPaths::writeFileAtomically(path, document);
}
} // namespace

QString UserCollectionsStore::backupFileName(const QDateTime& when)
{
    // pruneCollectionBackups recognises backups by this prefix and suffix; a change here must be
    // made there too.
    return QStringLiteral("collections-backup-") + timestampForFileName(when) + QStringLiteral(".json");
}

QString UserCollectionsStore::backupCollectionsFile(const QString& filePath)
{
    const QString folder = AppPaths::ensureDir(collectionBackupsDirectoryURL());
    // Two saves within one millisecond would otherwise collide and fail the second save.
    const QString name = backupFileName(QDateTime::currentDateTimeUtc());
    // Cuts the five characters of ".json" so that a counter lands before the suffix, as in
    // "...Z-2.json", and pruning still matches the name.
    const QString target = unusedPath(folder, name.chopped(5), QStringLiteral(".json"));
    QFile source(filePath);
    if (!source.copy(target))
        throw VireoError(QStringLiteral("Cannot back up the collections file to \"%1\": %2").arg(target, source.errorString()));
    // Pruned after the copy, so the new backup is among those counted.
    pruneCollectionBackups(folder);
    return target;
}

// Deletes the oldest backups beyond kBackupsKept. A folder that cannot be found throws, which also
// stops the save that asked for the backup.
void UserCollectionsStore::pruneCollectionBackups(const QString& directoryPath)
{
    QDir dir(directoryPath);
    if (!dir.exists())
        throw VireoError(QStringLiteral("Cannot list the collection backups in \"%1\".").arg(directoryPath));
    // Listed by name so that equal dates keep one fixed order.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    // Holds each date as read once, so the sort compares fixed values.
    struct Backup {
        QString path;
        QDateTime modified;
    };
    std::vector<Backup> backups;
    for (const QFileInfo& info : entries) {
        if (info.suffix().toLower() != QLatin1String("json"))
            continue;
        // Files with other names in this folder are neither counted nor deleted.
        if (!info.fileName().startsWith(QLatin1String("collections-backup-")))
            continue;
        const QDateTime when = info.lastModified();
        // A file without a valid date counts as the oldest and is the first to go.
        backups.push_back({info.absoluteFilePath(), when.isValid() ? when : distantPastDate()});
    }
    std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.modified > b.modified; });
    // The list runs from newest to oldest, so the tail is removed. If five were found and three
    // kept, indexes 3 and 4 would go; with three or fewer the loop does not run.
    for (size_t i = kBackupsKept; i < backups.size(); ++i)
        QFile::remove(backups[i].path); // a failed removal is skipped
}

void UserCollectionsStore::mirrorCollectionsToDefaults(const UserCollectionsPayload& payload)
{
    const QString tags = QString::fromUtf8(encodeMirrorTags(payload.tags));
    // Unchanged text is not written again, so a reload that finds nothing new does not touch the
    // settings a watching store listens to.
    if (m_defaults->string(QLatin1String(kAlbumTagsDefaultsKey)) != tags)
        m_defaults->setValue(QLatin1String(kAlbumTagsDefaultsKey), tags);
    const QString playlists = QString::fromUtf8(encodeMirrorPlaylists(payload.playlists));
    if (m_defaults->string(QLatin1String(kPlaylistsDefaultsKey)) != playlists)
        m_defaults->setValue(QLatin1String(kPlaylistsDefaultsKey), playlists);
}

// Queues the save and returns without waiting; success is silent, and a failure arrives later
// through setErrorMessage.
void UserCollectionsStore::saveReportingFailure(const UserCollectionsPayload& payload)
{
    const QString path = collectionsFileURL();
    // Encoded now, so the queued job writes the state of this call whatever is edited meanwhile.
    const QByteArray document = stampedDocument(payload);
    // Every save keeps its own backup of the one before, so saves queue instead of coalescing.
    DiskWriter::Options options;
    options.content = document;
    // The job holds its own copies of path and document, and a QPointer because the store may be
    // destroyed before a failure is reported.
    DiskWriter::shared().post(path, [self = QPointer<UserCollectionsStore>(this), path, document] {
        QString failure;
        // The caller has long moved on when this runs, so exceptions are turned into text here.
        try {
            writeCollectionsDocument(path, document);
        } catch (const VireoError& e) {
            failure = e.description();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure.isEmpty())
            return;
        qCCritical(lcLibrary).noquote() << "Failed to save collections:" << failure;
        // The message is delivered through the application object's event loop, not set from
        // inside the job. Without an application object, the log entry is all that remains.
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, failure] {
                if (self)
                    self->setErrorMessage(QStringLiteral("Your tags and playlists could not be saved. %1").arg(failure));
            }, Qt::QueuedConnection);
    }, options);
}

// The common last step of the tag edits. Memory changes at once, even if the save later fails.
// Album IDs are stored as given, so callers strip the prefix first.
void UserCollectionsStore::setAlbumTags(const QList<AlbumTagCollection>& tags)
{
    QList<AlbumTagCollection> sorted = tags;
    sortByName(sorted);
    storeLists(sorted, m_playlists);
    // Taken after storeLists, because the document holds both lists and needs the new tags beside
    // the present playlists.
    const UserCollectionsPayload payload = currentPayload();
    saveReportingFailure(payload);
    mirrorCollectionsToDefaults(payload);
}

// Counterpart of setAlbumTags. It sorts the playlists by name but leaves the track order inside
// them, and stores paths as given.
void UserCollectionsStore::setPlaylists(const QList<TrackPlaylist>& playlists)
{
    QList<TrackPlaylist> sorted = playlists;
    sortByName(sorted);
    storeLists(m_albumTags, sorted);
    const UserCollectionsPayload payload = currentPayload();
    saveReportingFailure(payload);
    mirrorCollectionsToDefaults(payload);
}

void UserCollectionsStore::addAlbumToTag(const QString& albumID, const QString& tagID)
{
    // Edits a copy: storeLists compares it with the member, so changing the member directly would
    // hide the difference and suppress the signal.
    QList<AlbumTagCollection> tags = m_albumTags;
    for (auto& tag : tags) {
        if (tag.id != tagID)
            continue;
        const QString stripped = stripAllArtistsPrefix(albumID);
        // Already a member: no signal, no save and no extra backup.
        if (tag.albumIDs.contains(stripped))
            return;
        tag.albumIDs.append(stripped);
        setAlbumTags(tags);
        return;
    }
}

void UserCollectionsStore::removeAlbumFromTag(const QString& albumID, const QString& tagID)
{
    QList<AlbumTagCollection> tags = m_albumTags;
    for (auto& tag : tags) {
        if (tag.id != tagID)
            continue;
        const QString stripped = stripAllArtistsPrefix(albumID);
        // Strips both sides, so an ID stored with the prefix is removed as well. The tag list is
        // saved even if nothing matched.
        tag.albumIDs.removeIf([&](const QString& id) { return stripAllArtistsPrefix(id) == stripped; });
        setAlbumTags(tags);
        return;
    }
}

void UserCollectionsStore::toggleTagMembership(const QString& albumID, const QString& tagID)
{
    const QString stripped = stripAllArtistsPrefix(albumID);
    QList<AlbumTagCollection> tags = m_albumTags;
    for (auto& tag : tags) {
        if (tag.id != tagID)
            continue;
        // Membership is judged on stripped IDs, so toggling twice from either spelling ends with
        // the album in the same state.
        const bool member = std::any_of(tag.albumIDs.begin(), tag.albumIDs.end(),
                                        [&](const QString& id) { return stripAllArtistsPrefix(id) == stripped; });
        if (member)
            tag.albumIDs.removeIf([&](const QString& id) { return stripAllArtistsPrefix(id) == stripped; });
        else
            tag.albumIDs.append(stripped);
        setAlbumTags(tags);
        return;
    }
}

void UserCollectionsStore::deleteAlbumTag(const QString& tagID)
{
    QList<AlbumTagCollection> tags = m_albumTags;
    // An unknown ID removes nothing, but the unchanged list is still saved.
    tags.removeIf([&](const AlbumTagCollection& t) { return t.id == tagID; });
    setAlbumTags(tags);
}

// Unlike the other edits, this one loads again first, so the track is added to what file and
// mirror hold now and not to a possibly older list in memory. It returns false both for an unknown
// playlist and for a track already in it.
bool UserCollectionsStore::appendTrackToPlaylist(const LocalTrack& track, const QString& playlistID)
{
    const UserCollectionsPayload loaded = loadCollections();
    normalizeCollections(loaded);
    QList<TrackPlaylist> playlists = loaded.playlists;
    for (auto& playlist : playlists) {
        if (playlist.id != playlistID)
            continue;
        const QString path = stringByStandardizingPath(track.url);
        for (const QString& p : playlist.trackPaths) {
            if (stringByStandardizingPath(p) == path)
                return false;
        }
        playlist.trackPaths.append(path);
        setPlaylists(playlists);
        return true;
    }
    return false;
}

void UserCollectionsStore::removeTrackFromPlaylist(const LocalTrack& track, const QString& playlistID)
{
    QList<TrackPlaylist> playlists = m_playlists;
    for (auto& playlist : playlists) {
        if (playlist.id != playlistID)
            continue;
        const QString path = stringByStandardizingPath(track.url);
        // Removes each occurrence of the track, whichever spelling of its path was stored.
        playlist.trackPaths.removeIf([&](const QString& p) { return stringByStandardizingPath(p) == path; });
        setPlaylists(playlists);
        return;
    }
}

void UserCollectionsStore::deletePlaylist(const QString& playlistID)
{
    QList<TrackPlaylist> playlists = m_playlists;
    playlists.removeIf([&](const TrackPlaylist& p) { return p.id == playlistID; });
    setPlaylists(playlists);
}

// Works on its own copies of the arguments. A bad source or playlist index changes nothing, while
// a destination out of range is moved to the nearest end.
void UserCollectionsStore::movePlaylistTrack(QStringList paths, int sourceIndex, int destinationIndex,
                                             QList<TrackPlaylist> playlists, int playlistIndex)
{
    if (sourceIndex < 0 || sourceIndex >= paths.size() || playlistIndex < 0 || playlistIndex >= playlists.size())
        return;
    const QString moved = paths.takeAt(sourceIndex);
    // The destination counts in the list after the removal, where the size itself means the end.
    // Moving index 0 of a, b, c to 2 leaves b, c and gives b, c, a.
    const int destination = std::clamp(destinationIndex, 0, int(paths.size()));
    paths.insert(destination, moved);
    playlists[playlistIndex].trackPaths = paths;
    setPlaylists(playlists);
}

bool UserCollectionsStore::movePlaylistTrackByPaths(const QString& draggedPath, const QString& targetPath,
                                                    const QString& playlistID)
{
    const QString dragged = stringByStandardizingPath(draggedPath);
    const QString target = stringByStandardizingPath(targetPath);
    if (dragged == target)
        return false;
    for (int i = 0; i < m_playlists.size(); ++i) {
        if (m_playlists[i].id != playlistID)
            continue;
        QStringList paths;
        for (const QString& p : m_playlists[i].trackPaths)
            paths.append(stringByStandardizingPath(p));
        // Both positions come from the list before the move, so a track dragged down lands after
        // its target and one dragged up lands before it. In a, b, c, dragging a onto c gives b, c,
        // a, and dragging c onto a gives c, a, b.
        const int from = int(paths.indexOf(dragged));
        const int to = int(paths.indexOf(target));
        if (from < 0 || to < 0)
            return false;
        movePlaylistTrack(paths, from, to, m_playlists, i);
        return true;
    }
    return false;
}

namespace {
// Compares without regard to case. Leaving out exceptID lets an item be renamed from "jazz" to
// "Jazz" without clashing with itself.
template <typename T>
bool nameTaken(const QList<T>& list, const QString& name, const QString& exceptID)
{
    return std::any_of(list.begin(), list.end(), [&](const T& item) {
        return item.id != exceptID && localizedCaseInsensitiveCompare(item.name, name) == 0;
    });
}

QString newCollectionID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}
} // namespace

// Returns the new ID, or nullopt when the trimmed name is empty or taken. An ID does not mean the
// tag has reached the disk, since the save is still queued.
std::optional<QString> UserCollectionsStore::createAlbumTag(const QString& name, const std::optional<QString>& firstAlbumID)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || nameTaken(m_albumTags, trimmed, QString()))
        return std::nullopt;
    AlbumTagCollection tag{newCollectionID(), trimmed, {}};
    if (firstAlbumID)
        tag.albumIDs.append(stripAllArtistsPrefix(*firstAlbumID));
    setAlbumTags(m_albumTags + QList<AlbumTagCollection>{tag});
    return tag.id;
}

std::optional<QString> UserCollectionsStore::createPlaylist(const QString& name, const std::optional<QString>& firstTrackPath)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || nameTaken(m_playlists, trimmed, QString()))
        return std::nullopt;
    TrackPlaylist playlist{newCollectionID(), trimmed, {}};
    // Standardised here because setPlaylists does not do it.
    if (firstTrackPath)
        playlist.trackPaths.append(stringByStandardizingPath(*firstTrackPath));
    setPlaylists(m_playlists + QList<TrackPlaylist>{playlist});
    return playlist.id;
}

// False means a blank name, a name used by another tag, or an unknown ID. Giving a tag its present
// name succeeds and saves again.
bool UserCollectionsStore::renameAlbumTag(const QString& tagID, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || nameTaken(m_albumTags, trimmed, tagID))
        return false;
    QList<AlbumTagCollection> tags = m_albumTags;
    for (auto& t : tags) {
        if (t.id == tagID) {
            t.name = trimmed;
            setAlbumTags(tags);
            return true;
        }
    }
    return false;
}

bool UserCollectionsStore::renamePlaylist(const QString& playlistID, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || nameTaken(m_playlists, trimmed, playlistID))
        return false;
    QList<TrackPlaylist> playlists = m_playlists;
    for (auto& p : playlists) {
        if (p.id == playlistID) {
            p.name = trimmed;
            // Goes through the setter because a new name can change the playlist's place in the
            // sorted list.
            setPlaylists(playlists);
            return true;
        }
    }
    return false;
}

// Reorders while the drag is still passing over a row, not at the drop. It does nothing without a
// dragged path or a move callback, or over the dragged row itself.
void PlaylistTrackDropDelegate::dropEntered() const
{
    if (!draggedPath || !draggedPath->has_value() || !move)
        return;
    const QString dragged = **draggedPath;
    if (dragged != targetPath)
        move(dragged, targetPath);
}

// The moves are already done, so this just clears the shared dragged path; a later dropEntered
// then finds no value and returns.
bool PlaylistTrackDropDelegate::performDrop() const
{
    if (draggedPath)
        draggedPath->reset();
    return true;
}

} // namespace vireo
