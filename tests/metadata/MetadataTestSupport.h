#pragma once
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "metadata/RequestPacer.h"
#include "platform/ServiceEndpoints.h"

#include <QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>
#include <memory>

namespace vireo::test {

// Enough of a PNG for the cache's image check.
inline QByteArray pngBytes(const QByteArray& tail = "picture")
{
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray("\0\0\0\rIHDR", 8) + tail;
}

// A fake web server, every service pointed at it, a fresh data home and an artwork cache in a
// folder of its own.
class WebServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ASSERT_TRUE(server.start());
        server.pointWebServicesHere();
        // MusicBrainz's one request per second is checked by its own test; the others run at once.
        musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));
        serviceBackoff().reset(); // a rest asked for in one test is not the next one's
        cacheDir = makeTempDir(QStringLiteral("art"));
        cache = std::make_shared<AlbumArtCacheService>(&session, cacheDir);
    }
    void TearDown() override
    {
        ServiceEndpoints::reset();
        serviceBackoff().reset();
    }

    MusicBrainzMetadataService service(MetadataServiceKeys keys = {}) const
    {
        return MusicBrainzMetadataService(const_cast<QNetworkAccessManager*>(&session), cache, keys)
            .withFingerprinterProgram(fingerprinter);
    }

    QStringList requestPaths() const
    {
        QStringList out;
        for (const RecordedRequest& r : server.requests())
            out << QString::fromUtf8(r.path);
        return out;
    }

    QStringList cacheFiles() const;

    QNetworkAccessManager session;
    FakeWebServer server;
    QString cacheDir;
    std::shared_ptr<AlbumArtCacheService> cache;
    QString fingerprinter = QStringLiteral("/nonexistent/fpcalc");
};

inline QStringList WebServiceTest::cacheFiles() const
{
    QStringList names;
    const QStringList entries = QDir(cacheDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& e : entries)
        names << e;
    return names;
}

inline LocalTrack makeTrack(const QString& title, const QString& artist, const QString& album,
                            std::optional<qint64> year = std::nullopt)
{
    LocalTrack t;
    t.url = QStringLiteral("/music/") + title + QStringLiteral(".mp3");
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.albumYear = year;
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

} // namespace vireo::test
