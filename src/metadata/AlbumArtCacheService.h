#pragma once
#include "metadata/CancelToken.h"
#include "metadata/LookupSession.h"
#include "platform/SerialExecutor.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

#include <QNetworkAccessManager>

namespace vireo {

// Image files of album artwork in "AlbumArtCache" under the application data folder, one file
// per key ("<key with / as _>.jpg"). Tracks refer to a file by "cache:" + key.
//
// Many keys name the same picture (every track of an album has keys of its own), so the bytes
// are kept once: "content/<SHA-256 of the bytes>" holds each distinct picture, and a key's file
// is a hard link to it. Readers open the key's file as ever; a file system without hard links
// gets a copy per key. A picture goes when its last key is removed.
//
// A serialised object: its file checks and writes run one at a time on its own executor; a
// download is awaited outside that section, so other calls may run meanwhile (two downloads
// of one key may overlap; the last atomic write wins). Each key is written at most once: an
// existing file is never replaced. Nothing here throws or logs.
//
// Share one instance by std::shared_ptr; call it from the thread that owns the session.
class AlbumArtCacheService {
public:
    // Stores the session and creates the cache folder (a failure is ignored).
    explicit AlbumArtCacheService(QNetworkAccessManager* session);
    // The same over another folder (tests, tools).
    AlbumArtCacheService(QNetworkAccessManager* session, const QString& cacheDirectory);
    AlbumArtCacheService(const AlbumArtCacheService&) = delete;
    AlbumArtCacheService& operator=(const AlbumArtCacheService&) = delete;

    QNetworkAccessManager* session() const { return m_session; }
    const QString& cacheDirectory() const { return m_cacheDirectory; }

    // Downloads an image into the key's file unless a file is already there (then no request is
    // made). Only http and https addresses are fetched. A transport error, a status outside
    // 200-299, an empty body or a body that is not an image gives nothing and leaves no file.
    // Gives the key on success. A cancelled token aborts the download. Like the searches, a
    // download waits out its host's rest (fails at once while it lasts), makes it rest when it
    // fails, and goes through the job's session when one is given (counted there). In a job an
    // address is downloaded once, whatever the keys it is asked under (a failed download is not
    // shared: the next asker tries again).
    QCoro::Task<std::optional<QString>> cacheRemoteArtwork(QUrl url, QString key, CancelTokenPtr cancel = {},
                                                           LookupSessionPtr lookups = {});

    // Stores bytes the caller already holds. Empty data gives nothing; an existing file is kept
    // as it is and its key given back.
    QCoro::Task<std::optional<QString>> storeArtworkData(QByteArray data, QString key);

    // The key's file in this instance's folder.
    QString fileForKey(const QString& key) const;
    // Where the distinct pictures are kept.
    QString contentDirectory() const;

    // Stores bytes as the key's file in that folder, sharing the kept copy of the same bytes;
    // an existing file is kept as it is. Blocking: for callers already on a worker thread.
    static bool storeShared(const QString& cacheDirectory, const QString& key, const QByteArray& data);
    // The same, but for a key that names the picture a file carries now (the file was read
    // again): a key's file holding other bytes is pointed at the new ones in one step, so a
    // reader sees either the old picture or the new one. The old picture goes when no key uses it.
    static bool pointShared(const QString& cacheDirectory, const QString& key, const QByteArray& data);
    // Lets go of the last few pictures stored this way, kept to name their next copies at once.
    static void forgetRecentPictures();

    // "AlbumArtCache" under the application data folder (not created).
    static QString defaultCacheDirectory();
    // Key with every "/" replaced by "_", then ".jpg".
    static QString fileNameForKey(const QString& key);
    // "cache:" + key.
    static QString referenceForKey(const QString& key);
    // The key of a "cache:" reference; none for any other reference.
    static std::optional<QString> keyFromReference(const QString& reference);
    // The file a "cache:" reference names under the default folder; none for other references.
    static std::optional<QString> fileForReference(const QString& reference);

    // True when the bytes begin like a JPEG, PNG, GIF, WebP, BMP, TIFF, HEIF/AVIF or ICO image.
    static bool looksLikeImage(const QByteArray& data);

    static constexpr int kDownloadTimeoutMs = 15000;

private:
    // Downloads an image into the kept pictures; the name of its copy.
    QCoro::Task<std::optional<QString>> downloadPicture(QUrl url, CancelTokenPtr cancel, LookupSessionPtr lookups);

    QPointer<QNetworkAccessManager> m_session;
    QString m_cacheDirectory;
    SerialExecutor m_fileWork;
};

} // namespace vireo
