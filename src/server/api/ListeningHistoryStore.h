#pragma once
#include "server/api/ApiRecords.h"

#include "library/store/LocalTrack.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

namespace vireo {

// "completed", "paused", "progress" and "skipped" (trimmed, lower-cased) are kept; anything
// else is a start.
QString normalizedEventType(const QString& type);

// Album ID -> that album's library tracks, in input order.
using TracksByAlbumID = QHash<QString, QList<LocalTrack>>;
TracksByAlbumID buildAlbumGroups(const QList<LocalTrack>& tracks);

// Events oldest first. Summaries come newest lastPlayedAt first, ties by album name.
QList<ListeningHistoryAlbumSummary> summarizeListeningHistory(const QList<ListeningHistoryEvent>& events,
                                                              const TracksByAlbumID& tracksByAlbumID);
std::optional<ListeningHistoryResumeAlbum> computeResumeAlbum(const QList<ListeningHistoryEvent>& events,
                                                              const TracksByAlbumID& tracksByAlbumID);

// The listening history: "ListeningHistory.json" in the app data folder, newest 500 events,
// rewritten atomically on every recorded event. Read once per run. Main thread only.
class ListeningHistoryStore {
public:
    static constexpr int kMaxEvents = 500;
    static constexpr int kRecentEvents = 80;

    // The file in the app data folder (created when missing; a failure is ignored).
    ListeningHistoryStore();
    explicit ListeningHistoryStore(QString filePath);

    QString filePath() const { return m_filePath; }

    void recordListeningEvent(const ListeningHistoryEventRequest& request, const LocalTrack& track);
    ListeningHistoryPayload makeListeningHistoryPayload(const QList<LocalTrack>& tracks);
    QList<LocalListeningHistoryAlbumSummary> listeningHistoryAlbumSummaries(const QList<LocalTrack>& tracks);

    // Events of albums whose IDs an edit changed take the new IDs (old ID -> new ID).
    void carryAlbumIDs(const QHash<QString, QString>& carried);

    // The held events, oldest first.
    const QList<ListeningHistoryEvent>& events();

    // Tests replace the clock.
    void setClockForTesting(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

private:
    void load();
    // Writes the held events over the file (one that could not be read is kept aside first).
    void save(const QDateTime& now);

    QString m_filePath;
    std::optional<QList<ListeningHistoryEvent>> m_cachedEvents;
    bool m_keepFileAside = false; // the file exists but could not be read at all
    std::function<QDateTime()> m_clock;
};

} // namespace vireo
