#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/store/NameKeys.h"
#include "platform/Errors.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QRegularExpression>
#include <functional>

namespace vireo {

namespace {

// A whole decimal number as typed: optional sign, digits, nothing else; blank means none.
struct ParsedNumber {
    bool valid = false;
    std::optional<qint64> value;
};

ParsedNumber parseWholeNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {true, std::nullopt};
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(t).hasMatch())
        return {};
    bool ok = false;
    const qint64 v = t.toLongLong(&ok);
    if (!ok)
        return {};
    return {true, v};
}

// A user's edit written between two backups: the library before it and after it.
std::function<void(LibraryDatabase&)> betweenBackups(const QString& reason, std::function<void(LibraryDatabase&)> write)
{
    return [reason, write = std::move(write)](LibraryDatabase& db) {
        db.createMetadataBackup(reason, true);
        write(db);
        db.createMetadataBackup(reason + QStringLiteral("-saved"), false);
    };
}

} // namespace

// ---- manual edits -----------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::writeEditThenReload(std::function<void(LibraryDatabase&)> work)
{
    QPointer<LibraryScannerViewModel> self(this);
    // The look-ups stop before the edit is written, so no save of theirs still queued lands after
    // it; one under way ends first (the store runs one piece of work at a time). The reload takes
    // them up again.
    const QList<LocalTrack> before = m_tracks;
    const bool lookupsStopped = bool(m_lookupJob);
    m_holdLookingUp = lookupsStopped;
    stopBackgroundLookups(StopFor::TakingUpAgain);
    bool reloaded = false;
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        if (!self)
            co_return;
        co_await store->run(work);
        if (!self)
            co_return;
        reloaded = true;
        co_await reloadLibraryFromStore();
        if (!self)
            co_return;
        // An album renamed by the edit keeps its place among the recent discoveries.
        auto storeID = [](const LocalTrack& t) { return albumIdentifier(t.artist, t.album, NameKeyVariant::Store); };
        carryRecentDiscoveryAlbumIDs(carriedAlbumIDs(before, m_tracks, storeID), UserDefaults::instance());
        emit editReloaded(before);
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
    if (self)
        co_await resumeStoppedLookups(lookupsStopped, reloaded);
}

QCoro::Task<void> LibraryScannerViewModel::resumeStoppedLookups(bool stopped, bool reloaded)
{
    QPointer<LibraryScannerViewModel> self(this);
    if (stopped && !reloaded && !m_activeJob && !m_lookupJob) {
        try {
            co_await reloadLibraryFromStore();
        } catch (...) {
            // the edit's or the restore's own outcome is what was reported
        }
    }
    if (self) {
        m_holdLookingUp = false;
        updateLookingUp();
        // Nothing took the look-ups up again: the scan they were part of ends here.
        if (const std::optional<bool> walked = std::exchange(m_scanEndsLater, std::nullopt))
            finishScan(ScanEnd::CutShort, m_tracks.size(), *walked);
    }
}

QCoro::Task<void> LibraryScannerViewModel::saveTrackOverride(LocalTrack track, std::optional<QString> artist,
                                                             std::optional<QString> album, std::optional<QString> title,
                                                             std::optional<QString> trackNumber)
{
    TrackOverrideChange change;
    change.path = track.url;
    change.artist = artist;
    change.album = album;
    change.title = title;
    if (trackNumber) {
        const ParsedNumber parsed = parseWholeNumber(*trackNumber);
        if (!parsed.valid || (parsed.value && *parsed.value < 1)) {
            setErrorMessage(QStringLiteral("Track number must be a positive number."), QStringLiteral("Song Not Saved"));
            co_return;
        }
        change.trackNumberGiven = true;
        change.trackNumber = parsed.value;
    }
    // Named before the co_await: GCC 12 destroys temporaries inside one twice.
    auto work = betweenBackups(QStringLiteral("track-override"), [change](LibraryDatabase& db) { db.setTrackOverride(change); });
    co_await writeEditThenReload(std::move(work));
}

QCoro::Task<void> LibraryScannerViewModel::saveAlbumOverride(AlbumOverrideEdit edit)
{
    AlbumOverrideChange change;
    change.artist = normalizedArtistKey(edit.artistKey);
    change.album = normalizedAlbumKey(edit.albumKey);
    change.albumName = edit.albumName;
    if (edit.releaseYear) {
        const ParsedNumber parsed = parseWholeNumber(*edit.releaseYear);
        if (!parsed.valid || (parsed.value && !inYearRange(*parsed.value))) {
            setErrorMessage(QStringLiteral("Release year must be a valid year."), QStringLiteral("Album Not Saved"));
            co_return;
        }
        change.yearGiven = true;
        change.year = parsed.value;
    }
    if (edit.clearArtOverride || edit.artOverrideSourceURL || edit.artOverrideRemoteURL) {
        QPointer<LibraryScannerViewModel> self(this);
        std::exception_ptr error;
        try {
            change.artURLGiven = true;
            if (edit.clearArtOverride)
                change.artURL = QString();
            else if (edit.artOverrideSourceURL) {
                // Off the GUI thread: the picture is read, checked and copied on a worker.
                auto copy = storeAlbumOverrideArtworkInBackground(*edit.artOverrideSourceURL, edit.artist, edit.album);
                change.artURL = co_await std::move(copy);
            } else
                change.artURL = co_await downloadAlbumOverrideArtwork(m_session, *edit.artOverrideRemoteURL, edit.artist,
                                                                      edit.album);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        if (error) {
            if (!isCancellation(error))
                setErrorMessage(describeException(error));
            co_return;
        }
    }
    const QStringList paths = edit.trackPaths;
    // A replaced picture's file stays: the backups written around the edit still name it.
    auto work = betweenBackups(QStringLiteral("album-override"),
                               [change, paths](LibraryDatabase& db) { saveAlbumOverrideRows(db, change, paths); });
    co_await writeEditThenReload(std::move(work));
}

QCoro::Task<void> LibraryScannerViewModel::saveArtistNameOverride(QString artistName, QString artistKey,
                                                                  QStringList trackPaths)
{
    const QString name = artistName.trimmed();
    if (name.isEmpty()) {
        setErrorMessage(QStringLiteral("Artist name cannot be empty."), QStringLiteral("Artist Not Saved"));
        co_return;
    }
    const QString key = artistKey;
    const QStringList paths = trackPaths;
    auto work = betweenBackups(QStringLiteral("artist-override"),
                               [name, key, paths](LibraryDatabase& db) { saveArtistOverrideRows(db, key, name, paths); });
    co_await writeEditThenReload(std::move(work));
}

} // namespace vireo
