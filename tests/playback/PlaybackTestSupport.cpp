#include "PlaybackTestSupport.h"

#include "TestSupport.h"

#include <QDir>

namespace vireo::test {

namespace {
LocalTrack makeTrack(const QString& path, const QString& title, const QString& ext, qint64 seconds)
{
    LocalTrack t;
    t.url = path;
    t.title = title;
    t.artist = QStringLiteral("Test Artist");
    t.album = QStringLiteral("Test Album");
    t.fileExtension = ext;
    t.durationSeconds = seconds;
    return t;
}
} // namespace

const QList<LocalTrack>& playbackTracks()
{
    static const QList<LocalTrack> tracks = [] {
        const QString dir = makeTempDir(QStringLiteral("audio"));
        const QString one = dir + QStringLiteral("/one.mp3");
        const QString two = dir + QStringLiteral("/two.flac");
        const QString three = dir + QStringLiteral("/three.m4a");
        makeTone(one, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")}, 5.0);
        makeTone(two, {}, 4.0);
        makeTone(three, {QStringLiteral("-c:a"), QStringLiteral("aac")}, 2.0);
        return QList<LocalTrack>{makeTrack(one, QStringLiteral("One"), QStringLiteral("MP3"), 5),
                                 makeTrack(two, QStringLiteral("Two"), QStringLiteral("FLAC"), 4),
                                 makeTrack(three, QStringLiteral("Three"), QStringLiteral("M4A"), 2)};
    }();
    return tracks;
}

LocalTrack brokenTrack()
{
    static const QString path = [] {
        const QString p = makeTempDir(QStringLiteral("broken")) + QStringLiteral("/broken.mp3");
        writeFile(p, QByteArray("this is not audio at all\n").repeated(64));
        return p;
    }();
    LocalTrack t = makeTrack(path, QStringLiteral("Broken"), QStringLiteral("MP3"), 7);
    return t;
}

} // namespace vireo::test
