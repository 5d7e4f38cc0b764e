/*
 * Keeps a bounded list of playback events in memory, mirrors it to one JSON array file, and
 * derives album counts, recent events and a resume point from it. The first operation that needs
 * events calls load(), which fills m_cachedEvents; from then on only memory is read.
 * recordListeningEvent() and carryAlbumIDs() change that list, then save() rewrites the whole
 * file. makeListeningHistoryPayload() narrows the events to the tracks it is given, groups those
 * tracks by album ID and hands both to the free functions, which rely on the order in which events
 * were appended.
 */
#include "ListeningHistoryStore.h"

#include "server/api/ApiText.h"

#include "browse/Collation.h"

#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace vireo {

namespace {

QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

// Missing and unparsable texts both become the year 1 date, so an undated event sorts as older
// than a dated one instead of failing.
QDateTime dateOr(const std::optional<QString>& text)
{
    if (!text)
        return distantPast();
    return parseIso8601(*text).value_or(distantPast());
}

double nonNegative(std::optional<double> v)
{
    // NaN needs its own test: NaN < 0 is false, so it would otherwise pass through as a position.
    if (!v || std::isnan(*v) || *v < 0)
        return 0;
    return *v;
}

} // namespace

QString normalizedEventType(const QString& type)
{
    const QString t = type.trimmed().toLower();
    if (t == QLatin1String("completed") || t == QLatin1String("paused") || t == QLatin1String("progress")
        || t == QLatin1String("skipped"))
        return t;
    return QStringLiteral("started");
}

TracksByAlbumID buildAlbumGroups(const QList<LocalTrack>& tracks)
{
    TracksByAlbumID map;
    for (const LocalTrack& t : tracks)
        map[albumIDForTrack(t)].append(t);
    return map;
}

QList<ListeningHistoryAlbumSummary> summarizeListeningHistory(const QList<ListeningHistoryEvent>& events,
                                                              const TracksByAlbumID& tracksByAlbumID)
{
    QHash<QString, ListeningHistoryAlbumSummary> summaries;
    QHash<QString, LocalTrack> firstTrack;
    for (const ListeningHistoryEvent& e : events) {
        // Events of an album without tracks add nothing. The empty check also guarantees that
        // min_element below returns an element that can be dereferenced.
        const auto albumIt = tracksByAlbumID.constFind(e.albumID);
        if (albumIt == tracksByAlbumID.constEnd() || albumIt->isEmpty())
            continue;
        auto it = summaries.find(e.albumID);
        if (it == summaries.end()) {
            ListeningHistoryAlbumSummary s;
            s.albumID = e.albumID;
            // The names come from the album's first track in library order, not from the event or
            // the input order. This runs once per album, when its first event is met.
            const LocalTrack first = *std::min_element(albumIt->begin(), albumIt->end(), areTracksInLibraryOrder);
            s.artist = first.artist;
            s.album = first.album;
            s.albumYear = first.albumYear;
            it = summaries.insert(e.albumID, s);
        }
        // Events are in order of arrival, which may differ from their own times, so the dates are
        // compared. With >= the later of two equally dated events wins.
        if (dateOr(e.occurredAt) >= dateOr(it->lastPlayedAt))
            it->lastPlayedAt = e.occurredAt;
        // Other event types only move lastPlayedAt. Started, paused, progress, completed for one
        // track gives a playCount of 1 and a completedTrackCount of 1.
        if (e.eventType == QLatin1String("completed"))
            ++it->completedTrackCount;
        if (e.eventType == QLatin1String("started"))
            ++it->playCount;
    }
    QList<ListeningHistoryAlbumSummary> list = summaries.values();
    // values() comes in hash order, so the sort alone gives the list its order; only albums equal
    // in both date and name keep their hash order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        const QDateTime da = dateOr(a.lastPlayedAt);
        const QDateTime db = dateOr(b.lastPlayedAt);
        if (da != db)
            return da > db;
        return localizedCaseInsensitiveCompare(a.album, b.album) < 0;
    });
    return list;
}

std::optional<ListeningHistoryResumeAlbum> computeResumeAlbum(const QList<ListeningHistoryEvent>& events,
                                                              const TracksByAlbumID& tracksByAlbumID)
{
    // Walks from the newest event back and returns the first that qualifies. Completed and skipped
    // events are passed over without ending the search.
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        const ListeningHistoryEvent& e = *it;
        if (e.eventType != QLatin1String("started") && e.eventType != QLatin1String("progress")
            && e.eventType != QLatin1String("paused"))
            continue;
        const auto albumIt = tracksByAlbumID.constFind(e.albumID);
        if (albumIt == tracksByAlbumID.constEnd())
            continue;
        // The track must still be in the group of the event's album ID; a path now filed under
        // another album does not match.
        const auto trackIt = std::find_if(albumIt->begin(), albumIt->end(),
                                          [&](const LocalTrack& t) { return t.path() == e.trackPath; });
        if (trackIt == albumIt->end())
            continue;
        // The event's own duration wins over the track's. With neither, it is 0, which the test
        // below takes as unknown and accepts at any position.
        const double duration = static_cast<double>(e.durationSeconds.value_or(trackIt->durationSeconds.value_or(0)));
        const double position = nonNegative(e.positionSeconds);
        // A position close to the end is not offered. A 200-second track resumes below 188; for a
        // 25-second one the floor applies, so it resumes below 20 rather than 13.
        const double limit = std::max(20.0, duration - 12.0);
        if (!(duration < 1 || position < limit))
            continue;
        ListeningHistoryResumeAlbum r;
        r.albumID = e.albumID;
        r.artist = e.artist;
        r.album = e.album;
        r.albumYear = e.albumYear;
        r.trackPath = e.trackPath;
        r.title = e.title;
        r.positionSeconds = position;
        r.updatedAt = e.occurredAt;
        return r;
    }
    return std::nullopt;
}

ListeningHistoryStore::ListeningHistoryStore()
    : ListeningHistoryStore(AppPaths::appDataPath(QStringLiteral("ListeningHistory.json")))
{
}

ListeningHistoryStore::ListeningHistoryStore(QString filePath)
    : m_filePath(std::move(filePath))
{
    AppPaths::createPrivateDir(QFileInfo(m_filePath).absolutePath());
}

// The reference points into the cache: a later recordListeningEvent() or carryAlbumIDs() changes
// what the caller sees, and iterators taken from it may not survive.
const QList<ListeningHistoryEvent>& ListeningHistoryStore::events()
{
    load();
    return *m_cachedEvents;
}

void ListeningHistoryStore::load()
{
    // The cache is set even when the file is missing or unreadable, so an empty history also
    // counts as loaded and the file is not tried again.
    if (m_cachedEvents)
        return;
    QList<ListeningHistoryEvent> events;
    QFile file(m_filePath);
    if (file.exists()) {
        QJsonParseError error;
        // A file that cannot be opened yields empty bytes, which fromJson reports as a parse
        // error, so it takes the same path as damaged text.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) {
            // Nothing readable: keep the file aside before the next write replaces it.
            m_keepFileAside = true;
            qCWarning(lcServer, "Listening history could not be read; it will be kept aside");
        } else {
            int skipped = 0;
            // One bad entry costs only itself. It is not held in memory, so the next save writes
            // the file without it.
            for (const QJsonValue& v : doc.array()) {
                if (auto e = historyEventFromJson(v))
                    events.append(std::move(*e));
                else
                    ++skipped;
            }
            if (skipped > 0)
                qCWarning(lcServer, "Listening history: skipped %d unreadable event(s)", skipped);
        }
    }
    // The newest events are at the end, so the front is cut: of 620 events the first 120 go.
    if (events.size() > kMaxEvents)
        events = events.mid(events.size() - kMaxEvents);
    m_cachedEvents = std::move(events);
}

void ListeningHistoryStore::recordListeningEvent(const ListeningHistoryEventRequest& request, const LocalTrack& track)
{
    load();
    // Read once, so the fallback event time and the stamp passed to save() agree. A request time
    // that is missing or cannot be parsed leaves this value in place.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    QDateTime when = now;
    if (request.occurredAt) {
        if (const auto parsed = parseIso8601(*request.occurredAt))
            when = *parsed;
    }

    ListeningHistoryEvent e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    e.eventType = normalizedEventType(request.eventType);
    e.trackPath = track.path();
    e.title = track.title;
    e.artist = track.artist;
    e.album = track.album;
    // Computed with the same function as the keys of buildAlbumGroups(), which is what lets the
    // event find its album later.
    e.albumID = albumIDForTrack(track);
    e.albumYear = track.albumYear;
    e.discNumber = effectiveDiscNumber(track);
    e.discTotal = track.discTotal;
    e.trackNumber = track.trackNumber;
    // A position that was not sent stays unset, while a negative or NaN one is stored as 0.
    if (request.positionSeconds)
        e.positionSeconds = nonNegative(request.positionSeconds);
    e.durationSeconds = request.durationSeconds ? request.durationSeconds : track.durationSeconds;
    if (request.source && !request.source->trimmed().isEmpty())
        e.source = *request.source;
    else
        e.source = QStringLiteral("unknown");
    e.occurredAt = formatIso8601(when);

    QList<ListeningHistoryEvent>& events = *m_cachedEvents;
    // Appended by arrival, whatever occurredAt says. Trimming from the front relies on this.
    events.append(e);
    if (events.size() > kMaxEvents)
        events.remove(0, events.size() - kMaxEvents);
    save(now);
}

void ListeningHistoryStore::carryAlbumIDs(const QHash<QString, QString>& carried)
{
    if (carried.isEmpty())
        return;
    load();
    bool changed = false;
    // Each event is looked up once, so with A to B and B to C in the map, events of A end at B and
    // do not move on to C.
    for (ListeningHistoryEvent& e : *m_cachedEvents) {
        const auto to = carried.constFind(e.albumID);
        if (to != carried.cend()) {
            e.albumID = *to;
            changed = true;
        }
    }
    if (changed)
        save(m_clock ? m_clock() : QDateTime::currentDateTimeUtc());
}

void ListeningHistoryStore::save(const QDateTime& now)
{
    const QList<ListeningHistoryEvent>& events = *m_cachedEvents;
    try {
        // Must come before the write, which would replace the unreadable file. If the rename fails
        // while the file is still there, the flag stays set and the next save tries again; a file
        // that has vanished leaves nothing to keep.
        if (m_keepFileAside) {
            const QString aside = m_filePath + QStringLiteral(".unreadable-")
                + now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
            if (QFile::rename(m_filePath, aside) || !QFile::exists(m_filePath))
                m_keepFileAside = false;
            else
                return; // never overwrite what could not be kept aside
        }
        QJsonArray array;
        for (const ListeningHistoryEvent& ev : std::as_const(events))
            array.append(toJson(ev));
        AppPaths::writeFileAtomically(m_filePath, encodeJson(array));
    } catch (const VireoError& error) {
        // The event stays in memory and reaches the file with the next successful write.
        qCWarning(lcServer, "Listening history not saved: %s", qPrintable(error.description()));
    }
}

ListeningHistoryPayload ListeningHistoryStore::makeListeningHistoryPayload(const QList<LocalTrack>& tracks)
{
    load();
    // Nothing played yet (a first scan): no need to group the whole library.
    if (m_cachedEvents->isEmpty())
        return {};
    // A set makes the filter one lookup per event. Events of absent tracks are left out of the
    // answer only; they stay in the cache and the file, and count again once their tracks are
    // back.
    QSet<QString> paths;
    paths.reserve(tracks.size());
    for (const LocalTrack& t : tracks)
        paths.insert(t.path());
    QList<ListeningHistoryEvent> kept;
    for (const ListeningHistoryEvent& e : std::as_const(*m_cachedEvents)) {
        if (paths.contains(e.trackPath))
            kept.append(e);
    }
    const TracksByAlbumID byAlbum = buildAlbumGroups(tracks);

    ListeningHistoryPayload payload;
    // Newest first, at most kRecentEvents: with 200 kept events the loop runs from index 199 down
    // to 120, with 30 from 29 down to 0.
    const qsizetype from = std::max<qsizetype>(0, kept.size() - kRecentEvents);
    for (qsizetype i = kept.size() - 1; i >= from; --i)
        payload.recentEvents.append(kept[i]);
    // Both calls get all kept events, not just the recent ones, so the counts can exceed what
    // recentEvents shows.
    payload.albumSummaries = summarizeListeningHistory(kept, byAlbum);
    payload.resumeAlbum = computeResumeAlbum(kept, byAlbum);
    return payload;
}

QList<LocalListeningHistoryAlbumSummary> ListeningHistoryStore::listeningHistoryAlbumSummaries(const QList<LocalTrack>& tracks)
{
    QList<LocalListeningHistoryAlbumSummary> out;
    // Goes through the full payload so that the same track filter and order apply; its other parts
    // are dropped.
    for (const ListeningHistoryAlbumSummary& s : makeListeningHistoryPayload(tracks).albumSummaries)
        out.append(LocalListeningHistoryAlbumSummary{s.albumID, s.lastPlayedAt, s.playCount, s.completedTrackCount});
    return out;
}

} // namespace vireo
