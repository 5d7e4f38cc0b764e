#pragma once
#include "metadata/CancelToken.h"
#include "metadata/WebRequest.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vireo {

class RequestPacer;

// The web requests of one library job. Within it, a request to the same service and address is
// sent once and its answer shared (also with requests asked while it is still under way), and a
// service whose host cannot be resolved or refuses the connection is not asked again: its later
// requests fail at once. A failed answer (429, 5xx, time-out, a broken connection) is never
// shared, and while the service rests (serviceBackoff) its requests fail at once, unsent. A new
// job starts with a new session, so it tries every service again.
// Lives on the thread of the job's look-ups.
class LookupSession : public QObject {
    Q_OBJECT
public:
    explicit LookupSession(QString jobName = QString(), QObject* parent = nullptr);
    ~LookupSession() override;

    // One GET as sendGet sends it, spaced by the pacer when one is given (its turn is taken only
    // for a request that is really sent).
    QCoro::Task<HttpResult> get(QString service, QNetworkAccessManager* network, QUrl url, QList<RawHeader> headers,
                                int timeoutMs, CancelTokenPtr cancel, RequestPacer* pacer = nullptr,
                                qint64 maxBodyBytes = kServiceAnswerLimit);

    // A picture address is downloaded once in the job: download() runs for the first asker, and
    // askers of the same address, meanwhile or later, get what it kept (the name of the stored
    // picture). A failed download (none) is not kept, so the next asker tries again.
    using PictureDownload = std::function<QCoro::Task<std::optional<QString>>()>;
    QCoro::Task<std::optional<QString>> sharedPicture(QUrl url, PictureDownload download, CancelTokenPtr cancel);
    // Picture askers served from an earlier or a running download of the same address.
    int sharedPictures() const { return m_sharedPictures; }

    // Requests really sent, per service.
    QHash<QString, int> sentRequests() const { return m_sent; }
    // Requests answered from an earlier or a running identical request, per service.
    QHash<QString, int> sharedAnswers() const { return m_shared; }
    bool isUnreachable(const QString& service) const { return m_unreachable.contains(service); }
    QStringList unreachableServices() const { return QStringList(m_unreachable.cbegin(), m_unreachable.cend()); }
    // "MusicBrainz 12 sent (3 shared), iTunes 4 sent"; "no web requests" when none was asked.
    QString summary() const;
    // The services that failed a request of this job (busy, failing, too slow, cut off, or
    // resting so that it was not sent) since the last call: the job waits for them and asks again.
    QStringList takeFailedServices();
    void noteServiceFailed(const QString& service) { m_failed.insert(service); }
    const QString& jobName() const { return m_jobName; }
    void setJobName(const QString& name) { m_jobName = name; }

signals:
    // A request to the address (keyed by service) has ended.
    void requestEnded(const QString& key);
    // The service was found unreachable: requests waiting for their turn stop waiting.
    void serviceUnreachable(const QString& service);

private:
    QString m_jobName;
    // Answers kept for sharing, oldest first; the oldest go once they pass kKeptAnswerBytes.
    static constexpr qint64 kKeptAnswerBytes = 64 * 1024 * 1024;
    QHash<QString, HttpResult> m_answers;
    QList<QString> m_answerOrder;
    qint64 m_answerBytes = 0;
    QSet<QString> m_inFlight;
    QSet<QString> m_unreachable;
    QSet<QString> m_failed;
    QHash<QString, QString> m_pictures; // address -> stored picture
    int m_sharedPictures = 0;
    QHash<QString, int> m_sent;
    QHash<QString, int> m_shared;
};

using LookupSessionPtr = std::shared_ptr<LookupSession>;

// The failure a request to a resting service ends in, without being sent.
HttpResult restingResult(const QString& service);

// One request to a web service, through the job's session when one is given (see get), else on
// its own. Not sent while the service rests (serviceBackoff): that fails at once. A failure makes
// the service rest (for its Retry-After when it gives one) and marks the token incomplete, so that
// what the lookup did not learn is asked again instead of being taken for "nothing found".
QCoro::Task<HttpResult> serviceRequest(LookupSessionPtr lookups, QString service, QNetworkAccessManager* network,
                                       QUrl url, QList<RawHeader> headers, int timeoutMs, CancelTokenPtr cancel,
                                       RequestPacer* pacer = nullptr, qint64 maxBodyBytes = kServiceAnswerLimit);

// The service a picture download counts for, by its address: the Cover Art Archive by name,
// any other host by its name.
QString pictureService(const QUrl& url);

} // namespace vireo
