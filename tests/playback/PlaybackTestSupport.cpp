/*
 * Makes audio files on disk for the playback tests, with the track records that describe them.
 * Good tones and a text file posing as an MP3 are written on first use, and function statics keep
 * them for later calls. A damaged FLAC is made anew on each call: a clean tone is encoded, read
 * back, spoiled past its metadata and written beside the original.
 */
#include "PlaybackTestSupport.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

namespace vireo::test {

namespace {
// The duration is whatever the caller states; nothing is read from the file at path.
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
    // Only the path is shared between calls. The 7 s is a bare claim, as the file holds just 1600
    // bytes of text.
    LocalTrack t = makeTrack(path, QStringLiteral("Broken"), QStringLiteral("MP3"), 7);
    return t;
}

LocalTrack damagedFlacTrack(FlacDamage damage, const QString& title)
{
    const QString dir = makeTempDir(QStringLiteral("damaged"));
    const QString sound = dir + QStringLiteral("/sound.flac");
    if (!makeTone(sound, {}, 4.0))
        return {};
    QFile in(sound);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = in.readAll();
    // The frames start after the metadata blocks: "fLaC", then blocks of a 4-byte header
    // (last-block flag, type, 24-bit length).
    qsizetype audio = 4;
    // Needing four bytes left keeps the header read in bounds, and a length that runs past the end
    // stops the walk. A first block of 34 bytes moves audio from 4 to 42.
    for (bool last = false; !last && audio + 4 <= bytes.size();) {
        const auto header = reinterpret_cast<const uchar*>(bytes.constData() + audio);
        last = header[0] & 0x80;
        audio += 4 + ((qsizetype(header[1]) << 16) | (qsizetype(header[2]) << 8) | header[3]);
    }
    // The second frame starts at the next frame sync code.
    const qsizetype second = bytes.indexOf(QByteArray("\xff\xf8", 2), audio + 2);
    // First offset to overwrite; everything before it stays as encoded.
    qsizetype keep = audio;
    switch (damage) {
    case FlacDamage::BreaksOffAfterFirstFrame: keep = second > audio ? second : audio + 1024; break;
    case FlacDamage::EveryFrameOverwritten: keep = audio; break;
    // With keep at the new end, the overwriting loop has nothing to do.
    case FlacDamage::CutInsideFirstFrame: bytes.truncate(audio + 200); keep = bytes.size(); break;
    }
    // A pattern that never holds a frame sync code.
    for (qsizetype i = keep; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) & 0xff);
    const QString path = dir + QStringLiteral("/damaged.flac");
    writeFile(path, bytes);
    return makeTrack(path, title, QStringLiteral("FLAC"), 4);
}

} // namespace vireo::test
