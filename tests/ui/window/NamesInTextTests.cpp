// Every text that sets a name (a song's, an artist's, an album's, a tag's, a playlist's) among
// other words, laid out as the window lays it out: the line reads from left to right, the name
// whole in its place, whatever the names' scripts.
#include "TestSupport.h"

#include "browse/BrowseGrouping.h"
#include "browse/BrowseGroupingEngine.h"
#include "playback/DesktopPlaybackController.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "playback/MiniPlayerOverlayManager.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/NotificationCenter.h"
#include "ui/window/WindowText.h"

#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <QTextLayout>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <functional>

// Two table-driven tests check how strings containing bidirectional names are drawn. The first
// crosses a table of text producers with a table of name pairs: each producer gets its string from
// the grouping, tray, mini player, tooltip, menu or QML code, and a shared check lays it out on
// one line and compares the x extents of the expected pieces. The second plays a file that holds
// no audio, puts the player's error sentence through the same check, then compares it with what
// the two window models report. Info and notification centres are built afresh for each case that
// needs them, so no case sees another's song.
Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)

using namespace vireo;
using namespace vireo::test;

namespace {

struct Names {
    // Labels the set in failure traces and, in the second test, also becomes a file name, so it
    // has to be unique, Latin-1 and free of slashes.
    const char* what;
    QString first;  // an artist, a song, a tag
    QString second; // an album
};

const QList<Names>& nameSets()
{
    // Two right-to-left names side by side are the hardest case: a neutral bullet between them
    // would take their direction, and the second name would be drawn left of the first. Mixed
    // names put the change of direction at the start or the end of a name, and the all-Latin pair
    // is the control, where nothing is reordered.
    static const QList<Names> sets{
        {"Hebrew and Arabic", QString::fromUtf8("שיר אהבה 1"), QString::fromUtf8("القاهرة")},
        {"Arabic and Latin", QString::fromUtf8("القاهرة"), QStringLiteral("Friends")},
        {"Latin and mixed, ending in Arabic", QStringLiteral("Friends"), QString::fromUtf8("Live 2019 & نور")},
        {"mixed, starting in Hebrew, and Hebrew", QString::fromUtf8("נור Live 2019"), QString::fromUtf8("אהבה")},
        {"Latin and Latin", QStringLiteral("Alder"), QStringLiteral("First Light")},
    };
    return sets;
}

// The horizontal extent of text[from, to) as laid out in one line with the natural direction.
struct Span {
    qreal left = 0;
    qreal right = 0;
};

// The QTextLine is only a handle into the QTextLayout's data, so both are kept together and the
// layout has to live as long as the line is queried.
class LaidOut {
public:
    explicit LaidOut(const QString& text)
        : m_layout(text, QFont(QStringLiteral("DejaVu Sans"), 11))
    {
        m_layout.beginLayout();
        m_line = m_layout.createLine();
        // Wide enough that the text never wraps; only one line is created, so wrapped text would
        // have no usable positions.
        m_line.setLineWidth(100000);
        m_layout.endLayout();
    }
    // Takes cursor positions, not characters: a piece of 3 characters at index 5 has the edges 5
    // to 8, hence the inclusive end. Minimum and maximum are needed because x falls as the index
    // rises inside right-to-left text.
    Span span(qsizetype from, qsizetype to) const
    {
        // Starts inside out, so the first position measured replaces both ends.
        Span s{1e9, -1e9};
        for (qsizetype i = from; i <= to; ++i) {
            const qreal x = m_line.cursorToX(int(i));
            s.left = std::min(s.left, x);
            s.right = std::max(s.right, x);
        }
        return s;
    }

private:
    QTextLayout m_layout;
    QTextLine m_line;
};

// The text reads from left to right (its natural alignment is the left edge), each piece whole
// and in order: each piece's glyphs lie right of the one before.
void expectReadsInOrder(const QString& text, const QStringList& pieces)
{
    SCOPED_TRACE(text.toStdString());
    // QString decides this by the first strongly directional character, so an unprotected Hebrew
    // or Arabic name at the front would turn the whole line round.
    EXPECT_FALSE(text.isRightToLeft()) << "the line takes the direction of a name in it";
    const LaidOut laid(text);
    qsizetype from = 0;
    std::optional<Span> before;
    for (const QString& piece : pieces) {
        // Searching on from the end of the last piece requires the pieces in logical order too,
        // and keeps a repeated piece from matching twice. With "Play" found at 0, the next search
        // starts at 4.
        const qsizetype at = text.indexOf(piece, from);
        // Leaves only this function; the calling loop goes on to its next case.
        ASSERT_GE(at, 0) << "no " << piece.toStdString();
        const Span span = laid.span(at, at + piece.size());
        if (before) {
            // Half a pixel allows for rounding where pieces touch, as a quote and a name do: a
            // right edge at 40.2 passes against a left edge at 39.8, but not at 39.6.
            EXPECT_LE(before->right, span.left + 0.5) << piece.toStdString() << " is drawn before what precedes it";
        }
        before = span;
        from = at + piece.size();
    }
}

// A text that holds names, made from the two names of a set, and the pieces it reads as.
struct Place {
    const char* where;
    std::function<QString(const Names&)> make;
    // The pieces in the order they should appear from left to right; whatever stands between them
    // goes unchecked.
    std::function<QStringList(const Names&)> reads;
};

QString const bullet = QStringLiteral("\u2022");

// Takes the same single track through either the incremental engine or the full regrouping, so
// both ways of naming the album are held to one expectation. With no album, value(0) gives a
// default one, whose name then fails the search for the pieces.
QString allArtistsAlbumName(const Names& n, bool incremental)
{
    LocalTrack t;
    t.url = QStringLiteral("/music/a.mp3");
    t.title = QStringLiteral("Song");
    t.artist = n.first;
    t.album = n.second;
    if (incremental) {
        BrowseKeyCache cache;
        BrowseGroupingEngine engine(&cache);
        engine.update({t});
        return engine.allArtistsGroup(nullptr).albums.value(0).album;
    }
    return makeAllArtistsGroup(groupTracksForBrowser({t}, QString())).albums.value(0).album;
}

QVariantMap nowPlaying(const Names& n)
{
    return {{NowPlayingInfoCenter::Title, QStringLiteral("Song")},
            {NowPlayingInfoCenter::Artist, n.first},
            {NowPlayingInfoCenter::AlbumTitle, n.second},
            {NowPlayingInfoCenter::PlaybackRate, 1.0}};
}

// The same song as in nowPlaying(), under the keys that applyNowPlayingSnapshot() is given.
QVariantMap snapshot(const Names& n)
{
    return {{AppNotification::TitleKey, QStringLiteral("Song")},
            {AppNotification::ArtistKey, n.first},
            {AppNotification::AlbumKey, n.second},
            {AppNotification::IsPlayingKey, true}};
}

// Evaluates a QML expression as a property binding. The names arrive as initial properties, not as
// source text, so quotes or odd characters in them need no escaping.
QString fromQml(const QString& expression, const Names& n)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQml\nimport Vireo.Theme\nQtObject { property string first; property string second; "
                                 "readonly property string text: ")
                          + expression.toUtf8() + " }",
                      QUrl());
    // Declared after the engine, so the object is destroyed before the engine it depends on.
    std::unique_ptr<QObject> object(component.createWithInitialProperties({{"first", n.first}, {"second", n.second}}));
    if (!object) {
        // Reports the QML error itself; the empty string returned would otherwise show only as a
        // missing piece.
        ADD_FAILURE() << component.errorString().toStdString();
        return {};
    }
    return object->property("text").toString();
}

} // namespace

TEST(NamesInText, EveryLineThatJoinsNamesReadsInOrderWhateverTheirScripts)
{
    const auto pair = [](const Names& n) { return QStringList{n.first, bullet, n.second}; };
    const QList<Place> places{
        {"the All page's album name", [](const Names& n) { return allArtistsAlbumName(n, false); }, pair},
        {"the All page's album name, regrouped in part", [](const Names& n) { return allArtistsAlbumName(n, true); }, pair},
        {"the tray window's line under the song, polled",
         [](const Names& n) {
             NowPlayingInfoCenter info;
             NotificationCenter centre;
             info.setNowPlayingInfo(nowPlaying(n));
             MenuBarStatusModel model(&info, &centre);
             // The info was set before the model existed, so the model is told to read it
             // explicitly.
             model.refreshFromNowPlayingInfo();
             return model.subtitle();
         },
         pair},
        {"the tray window's line under the song, from the snapshot",
         [](const Names& n) {
             NowPlayingInfoCenter info;
             NotificationCenter centre;
             // The info centre is left empty here, so the names can come only from the snapshot.
             MenuBarStatusModel model(&info, &centre);
             model.applyNowPlayingSnapshot(snapshot(n));
             return model.subtitle();
         },
         pair},
        {"the mini player's line under the song",
         [](const Names& n) {
             NowPlayingInfoCenter info;
             NotificationCenter centre;
             MiniPlayerOverlayManager mini(&info, &centre);
             mini.applyNowPlayingSnapshot(snapshot(n));
             return mini.subtitle();
         },
         pair},
        {"the tray icon's tooltip, its artist line",
         [](const Names& n) { return MenuBarNowPlayingModel::hoverTextFor(nowPlaying(n)).section(QLatin1Char('\n'), 0, 0); },
         [](const Names& n) { return QStringList{QStringLiteral("Artist:"), n.first}; }},
        {"the tray icon's tooltip, its album line",
         [](const Names& n) { return MenuBarNowPlayingModel::hoverTextFor(nowPlaying(n)).section(QLatin1Char('\n'), 1, 1); },
         [](const Names& n) { return QStringList{QStringLiteral("Album:"), n.second}; }},
        {"a tagged album's line",
         [](const Names& n) {
             AlbumGroup album;
             album.album = n.second;
             album.albumYear = 1999;
             // One default track is enough to give the "1 song" that the expected pieces name.
             album.tracks.append(LocalTrack{});
             return taggedAlbumDetailLine(n.first, album);
         },
         [](const Names& n) { return QStringList{n.first, bullet, QStringLiteral("1 song"), QStringLiteral("1999")}; }},
        {"a song menu's playlist row", [](const Names& n) { return playlistMenuTitle(n.first, false); },
         [](const Names& n) { return QStringList{QStringLiteral("Add to"), n.first}; }},
        {"a song menu's row of a playlist that holds the song", [](const Names& n) { return playlistMenuTitle(n.second, true); },
         [](const Names& n) { return QStringList{QStringLiteral("In"), n.second, QStringLiteral("\u2713")}; }},
        {"the way back to a tag", [](const Names& n) { return backToTagTitle(n.first); },
         [](const Names& n) { return QStringList{QStringLiteral("Back to"), n.first}; }},
        {"a line joined in QML", [](const Names& n) { return fromQml(QStringLiteral("NameText.line([first, second])"), n); }, pair},
        {"a sentence made in QML",
         [](const Names& n) { return fromQml(QStringLiteral("\"Play \" + NameText.isolated(first) + \" now\""), n); },
         [](const Names& n) { return QStringList{QStringLiteral("Play"), n.first, QStringLiteral("now")}; }},
    };
    for (const Place& place : places) {
        for (const Names& names : nameSets()) {
            SCOPED_TRACE(std::string(place.where) + ", " + names.what);
            expectReadsInOrder(place.make(names), place.reads(names));
        }
    }
}

// The player's sentence for a song it cannot play names the song in quotes, and the tray window
// and the mini player say the same.
TEST(NamesInText, TheFailureSentenceKeepsTheSongInItsQuotes)
{
    const QString broken = makeTempDir(QStringLiteral("names-broken"));
    for (const Names& names : nameSets()) {
        SCOPED_TRACE(names.what);
        // Built from the label, not the song's name, so the path stays plain: "Latin and Latin"
        // becomes Latin_and_Latin.mp3.
        const QString path = broken + QLatin1Char('/') + QString::fromLatin1(names.what).replace(QLatin1Char(' '), QLatin1Char('_'))
            + QStringLiteral(".mp3");
        // 1600 bytes of plain text: the file exists and has content, but there is nothing in it to
        // decode.
        ASSERT_TRUE(writeFile(path, QByteArray("this is not audio at all\n").repeated(64)));
        LocalTrack bad;
        bad.url = path;
        bad.title = names.first;
        bad.artist = names.second;
        bad.album = names.second;
        bad.fileExtension = QStringLiteral("MP3");
        NowPlayingInfoCenter info;
        NotificationCenter centre;
        DesktopPlaybackController::Options options;
        options.nowPlaying = &info;
        options.notifications = &centre;
        DesktopPlaybackController player(options);
        MenuBarStatusModel tray(&info, &centre);
        MiniPlayerOverlayManager mini(&info, &centre);
        player.playQueue({bad}, 0);
        // qWaitFor keeps the event loop running while it polls, so a failure reported later can
        // still arrive within 20 seconds. If none does, the assertion ends the whole test, leaving
        // the remaining sets untried.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !player.errorMessage().isEmpty(); }, 20000)) << "the song did not fail";
        const QString sentence = player.errorMessage();
        // The quotes are pieces of their own, so one drawn on the wrong side of a right-to-left
        // title is caught.
        expectReadsInOrder(sentence, {QStringLiteral("\u201c"), names.first, QStringLiteral("\u201d"),
                                      QStringLiteral("could not be played")});
        // Both models reread the shared info centre once the error is known, so the comparison
        // doesn't depend on when they last updated.
        tray.refreshFromNowPlayingInfo();
        mini.refreshFromNowPlayingInfo();
        // Exact equality also covers invisible direction marks, which the layout check can't tell
        // apart.
        EXPECT_EQ(tray.errorText(), sentence);
        EXPECT_EQ(mini.errorText(), sentence);
    }
}
