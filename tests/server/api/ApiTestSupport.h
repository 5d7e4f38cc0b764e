#pragma once
#include "server/api/LibraryApiHandler.h"

#include "library/store/LocalLibraryStore.h"

#include <QString>
#include <memory>

namespace vireo::test {

// A library folder of short ffmpeg-made files whose names carry "%", "&", "+", "#" and
// non-ASCII letters, saved into a fresh store in the current data folder.
struct AudioLibrary {
    QString root;
    std::shared_ptr<LocalLibraryStore> store;
    QList<LocalTrack> tracks; // as saved: mp3, flac, m4a, then a plain 1000-byte file
    QString mp3() const { return tracks[0].url; }
    QString flac() const { return tracks[1].url; }
    QString m4a() const { return tracks[2].url; }
    QString blob() const { return tracks[3].url; }
};
AudioLibrary makeAudioLibrary(double seconds = 3.0);

// Saves tracks as the library of `root` in the store.
void saveTracks(LocalLibraryStore& store, const QString& root, const QList<LocalTrack>& tracks);

// A context that reads snapshots from the store.
LibraryApiContext contextFor(std::shared_ptr<LocalLibraryStore> store, std::optional<QUrl> baseURL = std::nullopt,
                             QString libraryName = QStringLiteral("Test Library"));

// A request as the router hands it over.
HttpRequest makeRequest(const QString& method, const QString& path, const QList<HttpQueryItem>& query = {},
                        const QHash<QString, QString>& headers = {}, const QByteArray& body = {});

// Awaits a task that may throw; returns the response or the exception.
struct Outcome {
    std::optional<HttpResponse> response;
    std::exception_ptr error;
};
Outcome awaitOutcome(QCoro::Task<HttpResponse> task);
// The description of the exception of an outcome ("" when there is none).
QString errorText(const Outcome& outcome);

// Runs ffprobe on a file or URL; returns "codec_name duration" of the first audio stream, or
// empty when it fails.
QString probeAudio(const QString& input);

} // namespace vireo::test
