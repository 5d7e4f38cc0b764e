#include "PrivateSessionBus.h"
#include "TestPictures.h"
#include "TestSupport.h"
#include "WindowAppDriver.h"
#include "fakeweb/FakeWebServer.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "metadata/RequestPacer.h"
#include "app/TrayController.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "playback/MiniPlayerOverlayManager.h"
#include "playback/MprisService.h"
#include "playback/NowPlayingInfoCenter.h"
#include "ui/theme/ArtworkReferences.h"
#include "ui/theme/FocusInView.h"

#include "platform/AppNotifications.h"
#include "platform/AppPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/EditorModels.h"
#include "ui/panels/PanelsController.h"
#include "ui/window/WindowModels.h"

#include <QBuffer>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QQmlApplicationEngine>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <cmath>
#include <functional>

using namespace vireo;
using namespace vireo::test;

namespace {

QJsonArray historyEvents()
{
    QFile file(AppPaths::appDataPath(QStringLiteral("ListeningHistory.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

// What holds the keyboard focus, for messages.
QString focusName(WindowApp& app)
{
    QQuickItem* item = app.window()->activeFocusItem();
    if (!item)
        return QStringLiteral("nothing");
    QString name = QString::fromLatin1(item->metaObject()->className());
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (!at->objectName().isEmpty())
            return name + QStringLiteral(" in ") + at->objectName();
    }
    return name;
}

// Web look-ups answered with nothing, on this machine.
void answerNothing(FakeWebServer& web)
{
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path.startsWith("/ws/2/"))
            return FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
        if (r.path.startsWith("/art/"))
            return std::nullopt; // pictures a test offers by its routes
        return FakeResponse::statusOnly(404);
    });
    web.pointWebServicesHere();
    // No test here times the look-ups; the polish offer waits for them.
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
}

// Starts the application on a fresh data folder and scans the folder (chosen without a dialog);
// the polish offer of the first scan is put away.
bool startAndScan(WindowApp& app, const QString& music)
{
    if (!app.start())
        return false;
    app.chooser()->setAutomaticAnswer(music);
    app.view()->requestLibraryFolder();
    if (!app.waitForLibraryPage())
        return false;
    if (!app.waitForWholeScan() || !app.dismissPolishOffer())
        return false;
    app.chooser()->setAutomaticAnswer(std::nullopt);
    return true;
}

// The opened menu of that name, if any. Menus are popups held by their items, and list
// delegates have no object parent: walk the items.
QObject* openMenuUnder(QQuickItem* item, const QString& name)
{
    for (QObject* child : item->children()) {
        if (child->objectName() == name && child->property("opened").toBool())
            return child;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QObject* menu = openMenuUnder(child, name))
            return menu;
    }
    return nullptr;
}

QObject* openMenu(WindowApp& app, const QString& name)
{
    return openMenuUnder(app.window()->contentItem(), name);
}

// What hides part of the item: the window or a scrolling or clipping item around it that does
// not hold it whole (a point of room for rounding); none when it shows whole.
QQuickItem* cutBy(QQuickItem* item)
{
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(1, 1, -1, -1);
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        if (at->clip() || at->inherits("QQuickFlickable") || !at->parentItem()) {
            if (!at->mapRectToScene(QRectF(0, 0, at->width(), at->height())).contains(r))
                return at;
        }
    }
    return nullptr;
}

// Waits until the reading gives the same value on three drawn frames in a row: the layout has
// settled and nothing moves any more, however slowly the machine draws.
bool waitUntilAtRest(QQuickWindow* window, const std::function<double()>& reading, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    double last = std::nan("");
    int same = 0;
    while (timer.elapsed() < ms) {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        if (!swapped.wait(1000))
            continue;
        const double now = reading();
        same = std::abs(now - last) < 0.01 ? same + 1 : 0;
        last = now;
        if (same >= 2)
            return true;
    }
    return false;
}

} // namespace

// The real application and its main window: choose the folder, wait for the scan, search, play.
TEST(WindowApp, ChooseScanSearchAndPlay)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));

    WindowApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("folderRequired"); }));
    app.chooser()->setAutomaticAnswer(music);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));

    // The library shows as the scan reads it; once the reads end the sidebar lists every artist
    // in their letter sections.
    ASSERT_TRUE(app.waitForLibraryPage());
    ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }));
    // The sidebar is grouped again off the window's thread after the last publication.
    EXPECT_TRUE(app.waitFor([&] {
        return app.item(QStringLiteral("artistRow_birch trio")) && app.item(QStringLiteral("artistRow_alder"))
            && app.item(QStringLiteral("artistRow_42 nights")) && app.item(QStringLiteral("sectionHeader_#"));
    }));
    EXPECT_EQ(app.library()->selectedFolder(), QFileInfo(music).absoluteFilePath());
    EXPECT_EQ(app.view()->detailPage(), QStringLiteral("discover"));
    // The first completed scan of the folder offers the polish wizard once its look-ups end.
    ASSERT_TRUE(app.waitForWholeScan());
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
    ASSERT_TRUE(app.click(QStringLiteral("polishDismissButton")));
    EXPECT_FALSE(app.view()->libraryPolishSummary());
    EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), QFileInfo(music).absoluteFilePath());
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishWizardSheet")) == nullptr; }, 5000));

    // Typing in the search field: the all-artists page with the matches. Each key must land in
    // the field, whatever comes up meanwhile. A library published while typing (the scan's last
    // steps on a busy machine) applies the text without moving the page; the search is typed
    // again then, as the landing page is what is looked at here.
    ASSERT_TRUE(app.click(QStringLiteral("searchField")));
    app.window()->requestActivate();
    QQuickItem* search = app.item(QStringLiteral("searchField"));
    for (int attempt = 1;; ++attempt) {
        search->forceActiveFocus();
        ASSERT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 5000));
        QSignalSpy published(app.library(), &LibraryScannerViewModel::tracksChanged);
        QString typed;
        for (char c : QByteArrayLiteral("dawn")) {
            QTest::keyClick(app.window(), c);
            typed += QLatin1Char(c);
            ASSERT_TRUE(app.waitFor([&] { return search->property("text").toString() == typed; }, 5000))
                << "after '" << c << "' the field holds \"" << search->property("text").toString().toStdString()
                << "\"; the keys went to " << focusName(app).toStdString();
        }
        // A debounce may fire on the way ("d" on a busy machine) and switch the page already: the
        // search has landed when the whole text is applied.
        ASSERT_TRUE(app.waitFor([&] { return app.view()->debouncedSearchText() == QLatin1String("dawn"); }))
            << app.view()->debouncedSearchText().toStdString();
        if (published.isEmpty() || attempt == 3)
            break;
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return app.view()->searchText().isEmpty(); }, 5000));
    }
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("__all_artists__"); }))
        << app.view()->selectedArtistKey().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("albumCard_alder|first light")) != nullptr; }));
    EXPECT_FALSE(app.item(QStringLiteral("albumCard_birch trio|two rooms")));
    QTest::keyClick(app.window(), Qt::Key_Escape);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->searchText().isEmpty(); }, 5000));

    // Playing an album from the artist page starts the player on its first song, writes a
    // "started" event and rebuilds the Discover shelves once. The sidebar lists every artist
    // again a moment after the search is cleared.
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("artistRow_birch trio")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("artistRow_birch trio")));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("birch trio"); }, 5000))
        << app.view()->selectedArtistKey().toStdString() << " " << app.view()->detailPage().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("playAlbum_two rooms")) != nullptr; }));
    QSignalSpy shelves(app.browsing(), &BrowsingModel::recentlyPlayedDiscoverAlbumsChanged);
    ASSERT_TRUE(app.click(QStringLiteral("playAlbum_two rooms")));
    ASSERT_TRUE(app.waitFor([&] { return app.player()->hasCurrentTrack(); }, 5000));
    EXPECT_EQ(app.player()->currentTrack()->title, QStringLiteral("Hall"));
    EXPECT_EQ(app.player()->queueLength(), 4);
    // The play is recorded once it really starts.
    ASSERT_TRUE(app.waitFor([&] { return !historyEvents().isEmpty(); }, 15000));
    const QJsonArray events = historyEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("eventType")).toString(), QStringLiteral("started"));
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("source")).toString(), QStringLiteral("macos"));
    EXPECT_TRUE(events[0].toObject().value(QStringLiteral("trackPath")).toString().endsWith(QStringLiteral("01 Hall.mp3")));
    EXPECT_EQ(shelves.count(), 1);
    ASSERT_FALSE(app.browsing()->recentlyPlayedDiscoverAlbums().isEmpty());
    EXPECT_EQ(app.browsing()->recentlyPlayedDiscoverAlbums().first().id, QStringLiteral("birch trio|two rooms"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("nowPlayingDock")) != nullptr; }, 5000));

    // The side panel opens over a blurred page and closes from the backdrop.
    ASSERT_TRUE(app.click(QStringLiteral("preferencesButton")));
    EXPECT_EQ(app.view()->activePanelName(), QStringLiteral("settings"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("panelBlur")) != nullptr; }, 2000));
    QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 200));
    EXPECT_EQ(app.view()->activePanelName(), QString());
    ServiceEndpoints::reset();
}

// A right click on a song opens the song menu alone (not the album card's); its hidden separator
// takes no room; "New Playlist from Song..." makes a playlist whose page lists the song.
TEST(WindowApp, SongMenuMakesAPlaylistFromTheSong)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    WindowApp app;
    ASSERT_TRUE(startAndScan(app, music));

    app.view()->selectArtistRow(QStringLiteral("birch trio"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("track_Stair")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("track_Stair"), Qt::RightButton));
    ASSERT_TRUE(app.waitFor([&] { return openMenu(app, QStringLiteral("trackContextMenu")) != nullptr; }, 3000));
    QTest::qWait(100);
    EXPECT_FALSE(openMenu(app, QStringLiteral("albumContextMenu"))) << "the album card took the click as well";
    QObject* menu = openMenu(app, QStringLiteral("trackContextMenu"));
    ASSERT_TRUE(menu);
    auto* separator = menu->findChild<QQuickItem*>(QStringLiteral("trackMenuSeparator"));
    ASSERT_TRUE(separator);
    EXPECT_FALSE(separator->isVisible());
    EXPECT_EQ(separator->height(), 0) << "no playlists yet: no blank row";

    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("trackMenuNewPlaylist")) != nullptr; }, 3000));
    ASSERT_TRUE(app.click(QStringLiteral("trackMenuNewPlaylist")));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("collectionNameField")) != nullptr; }, 3000));
    app.window()->requestActivate();
    app.item(QStringLiteral("collectionNameField"))->forceActiveFocus();
    for (const char c : QByteArrayLiteral("Stairwell"))
        QTest::keyClick(app.window(), c);
    ASSERT_TRUE(app.click(QStringLiteral("collectionConfirmButton")));

    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey().startsWith(QLatin1String("__playlist__")); }, 3000))
        << app.view()->selectedArtistKey().toStdString();
    EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("playlistRow:Stair")) != nullptr; }, 5000))
        << "the playlist page lists the song";
    ASSERT_EQ(app.view()->collections()->playlists().size(), 1);
    EXPECT_EQ(app.view()->collections()->playlists().first().name, QStringLiteral("Stairwell"));

    // With a playlist to offer, the separator is back between the items.
    app.view()->selectArtistRow(QStringLiteral("birch trio"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("track_Hall")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("track_Hall"), Qt::RightButton));
    ASSERT_TRUE(app.waitFor([&] { return openMenu(app, QStringLiteral("trackContextMenu")) != nullptr; }, 3000));
    separator = openMenu(app, QStringLiteral("trackContextMenu"))->findChild<QQuickItem*>(QStringLiteral("trackMenuSeparator"));
    ASSERT_TRUE(separator);
    EXPECT_TRUE(separator->isVisible());
    EXPECT_GT(separator->height(), 0);
    const QString itemName = QStringLiteral("trackMenuPlaylist_") + app.view()->collections()->playlists().first().id;
    ASSERT_TRUE(app.waitFor([&] { return app.item(itemName) != nullptr; }, 3000));
    // Compared as drawn: the item just added to the menu has its place from the next layout on.
    TestDriver::waitForLayout(app.window());
    EXPECT_GT(app.item(itemName)->mapToScene(QPointF(0, 0)).y(), separator->mapToScene(QPointF(0, 0)).y())
        << "the playlists follow the separator";
    ServiceEndpoints::reset();
}

namespace {

double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void typeInto(WindowApp& app, const QString& name, const QString& text)
{
    QQuickItem* field = app.item(name);
    app.window()->requestActivate();
    field->forceActiveFocus();
    QTest::keyClick(app.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(app.window(), Qt::Key_Backspace);
    for (const QChar c : text)
        QTest::keyClick(app.window(), c.toLatin1());
    QTest::keyClick(app.window(), Qt::Key_Return);
}

} // namespace

// The in-window folder dialog (no desktop chooser): it opens in ~/Music; confirming scans the
// folder the user is in, not its first child, unless the user picked a child; the path bar is
// readable in both appearances.
TEST(WindowApp, FolderDialogScansTheFolderTheUserIsIn)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString home = makeTempDir(QStringLiteral("dialog-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Music/Generated")));
    ASSERT_TRUE(makeDemoMusic(home + QStringLiteral("/Music/Rock")));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());
    const QString music = QDir::homePath() + QStringLiteral("/Music");

    WindowApp app;
    ASSERT_TRUE(app.start());
    app.chooser()->setPortalBus(std::nullopt);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderPickerList")) != nullptr; }, 5000));
    EXPECT_EQ(app.item(QStringLiteral("folderPathField"))->property("text").toString(), music);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderPickerList"))->property("count").toInt() == 2; }, 5000));

    // Readable path bar, dark and light.
    for (const bool dark : {true, false}) {
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), dark);
        QTest::qWait(50);
        QQuickItem* field = app.item(QStringLiteral("folderPathField"));
        const QColor text = field->property("color").value<QColor>();
        const QColor back = field->property("background").value<QQuickItem*>()->property("color").value<QColor>();
        EXPECT_GE(contrast(text, back), 4.5) << (dark ? "dark" : "light");
    }

    // Typing ~/Music and confirming scans ~/Music, not the highlighted first child.
    typeInto(app, QStringLiteral("folderPathField"), QStringLiteral("~/Music"));
    EXPECT_EQ(app.item(QStringLiteral("folderPathField"))->property("text").toString(), music);
    ASSERT_TRUE(app.click(QStringLiteral("folderPickerAccept")));
    ASSERT_TRUE(app.waitFor([&] { return app.library()->selectedFolder().has_value(); }, 5000));
    EXPECT_EQ(app.library()->selectedFolder(), music);
    ASSERT_TRUE(app.waitForLibraryPage());
    ASSERT_TRUE(app.waitForWholeScan());
    ASSERT_TRUE(app.dismissPolishOffer());

    // A child the user picks is scanned instead.
    app.view()->requestLibraryFolder();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderRow_Rock")) != nullptr; }, 5000));
    ASSERT_TRUE(app.click(QStringLiteral("folderRow_Rock")));
    ASSERT_TRUE(app.click(QStringLiteral("folderPickerAccept")));
    EXPECT_TRUE(app.waitFor([&] { return app.library()->selectedFolder() == music + QStringLiteral("/Rock"); }, 5000))
        << app.library()->selectedFolder().value_or(QString()).toStdString();
    EXPECT_FALSE(app.chooser()->isOpen());
    qputenv("HOME", savedHome);
    ServiceEndpoints::reset();
}

// Folder names holding '#', '?' or '%' are listed as themselves (not as their parent, nor as the
// folder "%41" would decode to), and a child picked inside one is the folder scanned.
TEST(WindowApp, FolderDialogListsFoldersWhoseNamesLookLikeURLParts)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString home = makeTempDir(QStringLiteral("dialog-url-home"));
    const QStringList names{QStringLiteral("A#1"), QStringLiteral("B?2"), QStringLiteral("C%41"), QStringLiteral("CA"),
                            QStringLiteral("D %20 #x?y=1")};
    for (const QString& name : names)
        ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Music/") + name + QStringLiteral("/in ") + name));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());
    const QString music = QDir::homePath() + QStringLiteral("/Music");

    WindowApp app;
    ASSERT_TRUE(app.start());
    app.chooser()->setPortalBus(std::nullopt);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderPickerList")) != nullptr; }, 5000));
    QQuickItem* list = app.item(QStringLiteral("folderPickerList"));
    ASSERT_TRUE(app.waitFor([&] { return list->property("count").toInt() == names.size(); }, 5000));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        typeInto(app, QStringLiteral("folderPathField"), QStringLiteral("~/Music/") + name);
        EXPECT_EQ(app.item(QStringLiteral("folderPathField"))->property("text").toString(), music + QLatin1Char('/') + name);
        EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderRow_in ") + name) != nullptr; }, 5000))
            << "the folder's own child is not listed";
        EXPECT_EQ(list->property("count").toInt(), 1);
        for (const QString& other : names)
            EXPECT_FALSE(app.item(QStringLiteral("folderRow_") + other)) << other.toStdString() << " listed inside";
    }
    // A child picked inside "C%41" is what is chosen.
    typeInto(app, QStringLiteral("folderPathField"), QStringLiteral("~/Music/C%41"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("folderRow_in C%41")) != nullptr; }, 5000));
    ASSERT_TRUE(app.click(QStringLiteral("folderRow_in C%41")));
    ASSERT_TRUE(app.click(QStringLiteral("folderPickerAccept")));
    EXPECT_TRUE(app.waitFor([&] { return app.library()->selectedFolder() == music + QStringLiteral("/C%41/in C%41"); }, 5000))
        << app.library()->selectedFolder().value_or(QString()).toStdString();
    ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
    qputenv("HOME", savedHome);
    ServiceEndpoints::reset();
}

namespace {

// The first visible item under root whose object name starts with the prefix.
QQuickItem* findPrefixedIn(QQuickItem* root, const QString& prefix)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->objectName().startsWith(prefix))
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findPrefixedIn(child, prefix))
            return hit;
    }
    return nullptr;
}

// The first visible text item under root that shows exactly this text.
QQuickItem* findTextIn(QQuickItem* root, const QString& text)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->inherits("QQuickText") && root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findTextIn(child, text))
            return hit;
    }
    return nullptr;
}

} // namespace

// At the smallest window (740 x 560): the sidebar gives way so the page stays inside the window;
// with the dock up, the last album and the last artist can be scrolled clear of it; Discover's
// blocks follow the shelf counts and its tab titles are not cut; the onboarding symbol is drawn
// at its size.
TEST(WindowApp, MinimumSizeLayout)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    WindowApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateSymbol")) != nullptr; }));
    EXPECT_EQ(app.item(QStringLiteral("emptyStateSymbol"))->width(), 40);
    EXPECT_EQ(app.item(QStringLiteral("emptyStateSymbol"))->height(), 40);
    app.shell.reset();

    WindowApp scanned;
    ASSERT_TRUE(startAndScan(scanned, music));
    // The look-ups after the scan publish again and their strip takes room: stopped first (the
    // shown library stays).
    if (scanned.library()->isLookingUp())
        scanned.view()->cancelScanAction();
    ASSERT_TRUE(scanned.waitFor([&] { return !scanned.library()->isScanning() && !scanned.library()->isLookingUp(); }, 60000));
    scanned.window()->resize(740, 560);
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.window()->width() == 740 && scanned.window()->height() == 560; }, 3000));
    QQuickItem* sidebar = scanned.item(QStringLiteral("sidebar"));
    QQuickItem* detail = scanned.item(QStringLiteral("detailArea"));
    ASSERT_TRUE(sidebar && detail);
    ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] {
        return sidebar->width() + 1000 * detail->mapToScene(QPointF(detail->width(), 0)).x();
    }));
    EXPECT_GE(sidebar->width(), 190);
    EXPECT_LE(detail->mapToScene(QPointF(detail->width(), 0)).x(), 740) << "the page spills off the window";
    EXPECT_GE(detail->width(), 520);

    // Discover: the blocks follow the shelf counts whenever the shelves change.
    const auto expectedShelfWidth = [&] {
        QQuickItem* page = scanned.item(QStringLiteral("discoverPage"));
        const double counts = scanned.view()->discoverShelfWidthFor(page->width());
        const double tabs = page->property("tabsWidth").toDouble();
        return std::min(std::max(counts, tabs), std::max(page->width() - 32, 280.0));
    };
    const auto shelfAtRest = [&] {
        return waitUntilAtRest(scanned.window(), [&] {
            QQuickItem* shelf = scanned.item(QStringLiteral("discoverShelf"));
            return shelf ? shelf->width() - expectedShelfWidth() : std::nan("");
        });
    };
    scanned.window()->resize(1100, 720);
    scanned.view()->selectSidebarKey(QStringLiteral("__discover__"));
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.item(QStringLiteral("discoverShelf")) != nullptr; }));
    ASSERT_TRUE(shelfAtRest());
    EXPECT_NEAR(scanned.item(QStringLiteral("discoverShelf"))->width(), expectedShelfWidth(), 1);
    const double before = scanned.item(QStringLiteral("discoverShelf"))->width();
    QList<ArtistGroup> one;
    for (const ArtistGroup& group : scanned.browsing()->groupedTracks()) {
        if (group.key == QLatin1String("alder"))
            one.append(group);
    }
    ASSERT_EQ(one.size(), 1);
    scanned.browsing()->rebuildDiscoverShelves(one); // one album on every shelf
    ASSERT_TRUE(shelfAtRest());
    EXPECT_NEAR(scanned.item(QStringLiteral("discoverShelf"))->width(), expectedShelfWidth(), 1);
    EXPECT_LT(scanned.item(QStringLiteral("discoverShelf"))->width(), before);
    scanned.browsing()->rebuildDiscoverShelves(scanned.browsing()->groupedTracks());
    scanned.window()->resize(740, 560);
    ASSERT_TRUE(shelfAtRest());
    for (const char* tab : {"recentlyAdded", "recentlyPlayed", "rediscover"}) {
        QQuickItem* title = scanned.item(QStringLiteral("discoverTabTitle_") + QLatin1String(tab));
        ASSERT_TRUE(title) << tab;
        EXPECT_FALSE(title->property("truncated").toBool()) << tab << " is cut";
    }

    // Every list and page of the window can be scrolled until its last item stands clear of the
    // dock: the sidebar, the artist pages, Discover, Home, the search results (albums, or many
    // collections alone) and the collection pages.
    UserCollectionsStore* collections = scanned.view()->collections();
    const std::optional<QString> tag = collections->createAlbumTag(QStringLiteral("Night Drives"));
    const std::optional<QString> playlist = collections->createPlaylist(QStringLiteral("Night Mix"));
    ASSERT_TRUE(tag && playlist);
    // More matching collections than the page holds, and no matching album.
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(collections->createAlbumTag(QStringLiteral("Zeta Shelf %1").arg(i)));
    for (const ArtistGroup& group : scanned.browsing()->groupedTracks()) {
        for (const AlbumGroup& album : group.albums) {
            collections->addAlbumToTag(group.key + QLatin1Char('|') + album.key, *tag);
            for (const LocalTrack& track : album.tracks)
                collections->appendTrackToPlaylist(track, *playlist);
        }
    }
    scanned.view()->selectSidebarKey(QStringLiteral("__all_artists__"));
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.item(QStringLiteral("artistPage")) != nullptr; }));
    scanned.view()->playArtistPageAlbum(QStringLiteral("alder|first light"));
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.view()->hasCurrentTrack(); }, 5000));
    scanned.player()->pause();
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.item(QStringLiteral("nowPlayingDock")) != nullptr; }, 5000));
    QQuickItem* dock = scanned.item(QStringLiteral("nowPlayingDock"));
    // The dock has slid in and come to rest.
    ASSERT_TRUE(scanned.waitFor([&] { return dock->opacity() == 1.0; }));
    ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] { return dock->mapToScene(QPointF(0, 0)).y(); }));
    const double dockTop = dock->mapToScene(QPointF(0, 0)).y();
    struct Page {
        QString key;    // shown first; empty: a search for `search`
        QString search;
        QString name;   // the scrolling list or page (a prefix of its name)
    };
    const QList<Page> pages{
        {QStringLiteral("__all_artists__"), {}, QStringLiteral("sidebarList")},
        {QStringLiteral("__all_artists__"), {}, QStringLiteral("artistPage")},
        {QStringLiteral("birch trio"), {}, QStringLiteral("artistPage")},
        {QStringLiteral("__discover__"), {}, QStringLiteral("discoverPage")},
        {QStringLiteral("__home__"), {}, QStringLiteral("homeDashboard")},
        {{}, QStringLiteral("night"), QStringLiteral("artistPage")},
        {{}, QStringLiteral("zeta"), QStringLiteral("collectionsScroll")},
        {QStringLiteral("__tags__"), {}, QStringLiteral("collectionsOverview:")},
        {QStringLiteral("__playlists__"), {}, QStringLiteral("collectionsOverview:")},
        {QStringLiteral("__tag__") + *tag, {}, QStringLiteral("tagPage")},
        {QStringLiteral("__playlist__") + *playlist, {}, QStringLiteral("playlistPage")},
    };
    const auto findList = [&](const QString& prefix) -> QQuickItem* {
        std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* at) -> QQuickItem* {
            if (at->isVisible() && at->objectName().startsWith(prefix))
                return at;
            for (QQuickItem* child : at->childItems()) {
                if (QQuickItem* hit = at->isVisible() ? find(child) : nullptr)
                    return hit;
            }
            return nullptr;
        };
        return find(scanned.window()->contentItem());
    };
    for (const Page& page : pages) {
        SCOPED_TRACE((page.name + QLatin1Char(' ') + page.key + page.search).toStdString());
        if (!page.search.isEmpty()) {
            scanned.view()->setSearchText(page.search);
            ASSERT_TRUE(scanned.waitFor([&] { return scanned.view()->debouncedSearchText() == page.search; }, 5000));
            ASSERT_TRUE(scanned.waitFor([&] { return scanned.item(QStringLiteral("searchResults")) != nullptr; }, 5000));
        } else {
            if (!scanned.view()->searchText().isEmpty())
                scanned.view()->clearSearchField();
            if (page.key.startsWith(QLatin1String("__")))
                scanned.view()->selectSidebarKey(page.key);
            else
                scanned.view()->selectArtistRow(page.key);
        }
        QQuickItem* view = nullptr;
        ASSERT_TRUE(scanned.waitFor([&] { return (view = findList(page.name)) != nullptr && view->height() > 0; }, 30000));
        const auto number = [&](const char* name) { return view->property(name).toDouble(); };
        // Scrolled as far as the user can (to the end of the content and its bottom margin), once
        // the list has settled: it may still make rows and measure its content as it scrolls.
        double end = 0;
        ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] {
            view = findList(page.name);
            if (!view)
                return std::nan("");
            end = std::max(number("originY") + number("contentHeight") + number("bottomMargin") - view->height(),
                           number("originY"));
            if (std::abs(number("contentY") - end) > 0.5)
                view->setProperty("contentY", end);
            return end + 1000 * number("contentY");
        }));
        ASSERT_NEAR(number("contentY"), end, 0.5);
        // The bottom of the last item: a list's last row (above its footer), a page's content.
        double lastBottom = 0;
        if (view->inherits("QQuickListView")) {
            auto* footer = view->property("footerItem").value<QQuickItem*>();
            const double contentBottom = number("contentHeight") + number("originY") - number("contentY")
                                         - (footer ? footer->height() : 0);
            lastBottom = view->mapToScene(QPointF(0, contentBottom)).y();
        } else {
            auto* content = view->property("contentItem").value<QQuickItem*>();
            ASSERT_TRUE(content);
            double bottom = 0;
            for (QQuickItem* child : content->childItems()) {
                if (child->isVisible())
                    bottom = std::max(bottom, child->y() + child->height());
            }
            lastBottom = content->mapToScene(QPointF(0, bottom)).y();
        }
        EXPECT_LE(lastBottom, dockTop) << "the last item ends under the dock";
    }

    // A search that matches ten tags and playlists and an album: the collections scroll in a part
    // of the page and the albums keep at least half of it.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(collections->createAlbumTag(QStringLiteral("Light Shelf %1").arg(i)));
        ASSERT_TRUE(collections->createPlaylist(QStringLiteral("Light Mix %1").arg(i)));
    }
    scanned.view()->setSearchText(QStringLiteral("light"));
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.view()->debouncedSearchText() == QLatin1String("light"); }, 5000));
    ASSERT_TRUE(scanned.waitFor([&] { return scanned.view()->collectionSearchResults().size() == 10; }, 5000));
    QQuickItem* results = nullptr;
    QQuickItem* albums = nullptr;
    ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] {
        results = scanned.item(QStringLiteral("searchResults"));
        albums = results ? findPrefixedIn(results, QStringLiteral("artistPage")) : nullptr;
        return albums ? albums->height() + 1000 * results->height() : std::nan("");
    }));
    EXPECT_GE(albums->height(), results->height() / 2)
        << "the albums get " << albums->height() << " of a page " << results->height() << " high";
    // The card around the matches shows whole, its border all round, above the albums and, with
    // only collections matching, above the bar.
    for (const QString& search : {QStringLiteral("light"), QStringLiteral("zeta")}) {
        SCOPED_TRACE(search.toStdString());
        scanned.view()->setSearchText(search);
        ASSERT_TRUE(scanned.waitFor([&] { return scanned.view()->debouncedSearchText() == search; }, 5000));
        QQuickItem* card = nullptr;
        ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] {
            QQuickItem* row = findPrefixedIn(scanned.window()->contentItem(), QStringLiteral("collectionResult_"));
            card = row ? row->parentItem() : nullptr;
            while (card && !(card->inherits("QQuickRectangle") && card->property("radius").toDouble() >= 12))
                card = card->parentItem();
            return card ? card->mapToScene(QPointF(0, card->height())).y() : std::nan("");
        }));
        EXPECT_EQ(cutBy(card), nullptr) << "the card is cut";
        EXPECT_LE(card->mapToScene(QPointF(0, card->height())).y(), dockTop) << "the card ends under the bar";
    }

    // The Tags and Playlists pages say what they are for in full.
    scanned.view()->clearSearchField();
    const QList<std::pair<QString, QString>> descriptions{
        {QStringLiteral("__tags__"), QStringLiteral("Group full albums into custom shelves you can play or shuffle.")},
        {QStringLiteral("__playlists__"), QStringLiteral("Build song-by-song mixes from anywhere in your library.")},
    };
    for (const auto& [key, description] : descriptions) {
        SCOPED_TRACE(key.toStdString());
        scanned.view()->selectSidebarKey(key);
        QQuickItem* text = nullptr;
        ASSERT_TRUE(waitUntilAtRest(scanned.window(), [&] {
            text = findTextIn(scanned.window()->contentItem(), description);
            return text ? text->width() + 1000 * text->height() : std::nan("");
        }));
        EXPECT_FALSE(text->property("truncated").toBool()) << "cut at a width of " << text->width();
    }
    scanned.view()->clearSearchField();
    ServiceEndpoints::reset();
}

// Closing the main window or quitting while the polish sheet is up answers it like "Not Now":
// after a restart, a scan of the same folder does not offer it again.
TEST(WindowApp, ClosingTheWindowOrQuittingAnswersThePolishSheet)
{
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "window closed");
        freshDataHome();
        FakeWebServer web;
        ASSERT_TRUE(web.start());
        answerNothing(web);
        const QString music = QFileInfo(makeTempDir(QStringLiteral("demo-music"))).absoluteFilePath();
        ASSERT_TRUE(makeDemoMusic(music, 0.3));
        {
            WindowApp app;
            ASSERT_TRUE(app.start());
            app.chooser()->setAutomaticAnswer(music);
            app.view()->requestLibraryFolder();
            ASSERT_TRUE(app.waitForWholeScan());
            ASSERT_TRUE(app.waitFor([&] { return app.view()->libraryPolishSummary().has_value(); }, 5000));
            ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
            if (quit)
                app.shell->quit();
            else
                app.window()->close();
            EXPECT_FALSE(app.view()->libraryPolishSummary());
            EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), music);
        }
        // A restart: the defaults are read from their file again.
        UserDefaults::resetForTesting();
        WindowApp again;
        ASSERT_TRUE(again.start());
        ASSERT_TRUE(again.waitFor([&] { return again.library()->selectedFolder() == music; }, 10000));
        again.view()->handleRescanLibraryRequested();
        ASSERT_TRUE(again.waitForWholeScan());
        QCoreApplication::processEvents();
        EXPECT_FALSE(again.view()->libraryPolishSummary()) << "offered again after the restart";
        EXPECT_EQ(again.view()->libraryPolishWizardShownFolderPath(), music);
        ServiceEndpoints::reset();
    }
}

namespace {

// The demo folder chosen and scanned in a fresh application, web services answering nothing.
// The artwork look-up offers `count` choices (at most two), red pictures from the fake web.
void offerArtwork(FakeWebServer& web, PanelsController* panels, int count)
{
    const QByteArray png = pictureBytes("PNG", Qt::red);
    for (const char* path : {"/art/small.png", "/art/a.png", "/art/b.png"})
        web.route(QString::fromLatin1(path), FakeResponse::bytes(png, "image/png"));
    const QString base = web.baseUrl();
    panels->artworkOptions()->setLoader([base, count](QString, QString, CancelTokenPtr) -> QCoro::Task<QList<AlbumArtworkOption>> {
        const QList<AlbumArtworkOption> all{{"a", QUrl(base + "/art/small.png"), QUrl(base + "/art/a.png"), "iTunes"},
                                            {"b", QUrl(base + "/art/small.png"), QUrl(base + "/art/b.png"), "MusicBrainz"}};
        co_return all.mid(0, count);
    });
}

class ScannedWindowApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ASSERT_TRUE(web.start());
        answerNothing(web);
        music = QFileInfo(makeTempDir(QStringLiteral("demo-music"))).absoluteFilePath();
        ASSERT_TRUE(makeDemoMusic(music));
        ASSERT_TRUE(app.start());
        app.window()->requestActivate();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("folderRequired"); }));
        app.chooser()->setAutomaticAnswer(music);
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
        ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));
        ASSERT_TRUE(app.waitForLibraryPage());
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
        ASSERT_TRUE(app.waitForWholeScan());
    }
    void TearDown() override { ServiceEndpoints::reset(); }

    FakeWebServer web;
    QString music;
    WindowApp app;
};

} // namespace

// However the polish sheet is closed, the folder is remembered and not offered the wizard again;
// a press on the dimmed window around it does not close it.
TEST_F(ScannedWindowApp, ThePolishAnswerIsRememberedHoweverTheSheetCloses)
{
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
    QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(12, app.window()->height() / 2));
    QCoreApplication::processEvents();
    EXPECT_TRUE(app.view()->libraryPolishSummary()) << "a press beside the sheet closed it";
    EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), QString());

    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const QList<Case> cases{
        {"Escape", [&] { QTest::keyClick(app.window(), Qt::Key_Escape); }},
        {"Not Now", [&] { app.click(QStringLiteral("polishDismissButton")); }},
        {"Polish Missing Metadata", [&] { app.click(QStringLiteral("polishButton")); }},
        {"Return", [&] { QTest::keyClick(app.window(), Qt::Key_Return); }},
    };
    for (const Case& c : cases) {
        app.view()->setLibraryPolishWizardShownFolderPath(QString());
        app.view()->presentLibraryPolishWizardIfNeeded();
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000))
            << c.name << ": the sheet was not shown";
        c.close();
        EXPECT_TRUE(app.waitFor([&] { return !app.view()->libraryPolishSummary(); }, 5000)) << c.name;
        EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishWizardSheet")) == nullptr; }, 5000)) << c.name;
        EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), music) << c.name;
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
        app.view()->presentLibraryPolishWizardIfNeeded();
        EXPECT_FALSE(app.view()->libraryPolishSummary()) << c.name << ": offered again for the same folder";
    }
}

// One menu serves every artist row, and one every Discover card: each right click points it at
// the row's artist or the card's album.
TEST_F(ScannedWindowApp, EachSharedMenuActsOnWhatWasClicked)
{
    ASSERT_TRUE(app.dismissPolishOffer());

    struct Case {
        QString item;
        QString menu;
        QString entry;
        QString expected;
    };
    // The artist the edit panel was opened for; the artist page an album was opened on.
    const auto editedArtist = [&] {
        const auto draft = app.view()->artistEditDraft();
        return app.view()->activePanelName() == QLatin1String("editArtist") && draft ? draft->artistName : QString();
    };
    const auto shownArtist = [&] { return app.view()->selectedArtistKey(); };
    const QList<Case> cases{
        {"artistRow_birch trio", "artistContextMenu", "artistMenuEdit", "The Birch Trio"},
        {"artistRow_alder", "artistContextMenu", "artistMenuEdit", "Alder"},
        {"artistRow_birch trio", "artistContextMenu", "artistMenuEdit", "The Birch Trio"},
        {"discoverCard_Two Rooms", "discoverCardMenu", "discoverMenuOpen", "birch trio"},
        {"discoverCard_First Light", "discoverCardMenu", "discoverMenuOpen", "alder"},
        {"discoverCard_Two Rooms", "discoverCardMenu", "discoverMenuOpen", "birch trio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.toStdString());
        const bool card = c.item.startsWith(QLatin1String("discoverCard_"));
        app.view()->closeSidePanel();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 3000));
        if (card)
            app.view()->selectSidebarKey(QStringLiteral("__discover__"));
        ASSERT_TRUE(app.waitFor([&] { return app.item(c.item) != nullptr; }, 5000));
        ASSERT_TRUE(app.click(c.item, Qt::RightButton));
        ASSERT_TRUE(app.waitFor([&] { return openMenu(app, c.menu) != nullptr; }, 3000));
        ASSERT_TRUE(app.waitFor([&] { return app.item(c.entry) != nullptr; }, 3000));
        ASSERT_TRUE(app.click(c.entry));
        const std::function<QString()> got = card ? std::function<QString()>(shownArtist) : editedArtist;
        EXPECT_TRUE(app.waitFor([&] { return got() == c.expected; }, 3000)) << "the menu acted on " << got().toStdString();
    }
}

// A track that cannot be played: the bar says why in place of the progress row; its Play button
// tries the track again (still not playing, the reason shown again); the next track clears it.
// The tray window and the mini player say the same. The song's title is Hebrew: the sentence
// still reads from its start, beside the warning mark.
TEST_F(ScannedWindowApp, AFailedTrackShowsWhyInTheBarUntilPlaybackChanges)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    const QString broken = makeTempDir(QStringLiteral("broken")) + QStringLiteral("/Broken.mp3");
    ASSERT_TRUE(writeFile(broken, QByteArray("this is not audio at all\n").repeated(64)));
    LocalTrack bad;
    bad.url = broken;
    bad.title = QString::fromUtf8("שיר Broken 1");
    bad.artist = QStringLiteral("Alder");
    bad.album = QStringLiteral("First Light");
    bad.fileExtension = QStringLiteral("MP3");
    QList<LocalTrack> queue{bad};
    queue.append(app.library()->tracks().first());
    app.player()->playQueue(queue, 0);

    const auto errorShown = [&] {
        QQuickItem* text = app.item(QStringLiteral("nowPlayingErrorText"));
        return text && text->property("text").toString().contains(QStringLiteral("could not be played"));
    };
    ASSERT_TRUE(app.waitFor(errorShown, 15000)) << "the bar does not say why the track failed";
    EXPECT_TRUE(app.item(QStringLiteral("nowPlayingErrorText"))->property("text").toString().contains(QStringLiteral("Broken")));
    // Drawn from the left, beside the mark, not pushed to the bar's far end.
    const auto startsLeft = [](QQuickItem* text) {
        return text && text->property("effectiveHorizontalAlignment").toInt() == Qt::AlignLeft;
    };
    EXPECT_TRUE(startsLeft(app.item(QStringLiteral("nowPlayingErrorText"))));
    EXPECT_FALSE(app.item(QStringLiteral("progressSlider")));
    EXPECT_FALSE(app.player()->isPlaying());

    QSignalSpy errors(app.player(), &DesktopPlaybackController::errorMessageChanged);
    ASSERT_TRUE(app.click(QStringLiteral("playPauseButton")));
    ASSERT_TRUE(app.waitFor([&] { return errors.count() >= 2 && errorShown(); }, 15000))
        << "Play after the failure did not try the track again";
    EXPECT_FALSE(app.player()->isPlaying());
    EXPECT_EQ(app.player()->currentProgressSeconds(), 0.0);

    // The mini player's and the tray window's play button post the toggle: the same again.
    errors.clear();
    app.shell->notifications()->post(AppNotification::PlaybackTogglePlayPause);
    ASSERT_TRUE(app.waitFor([&] { return errors.count() >= 2 && errorShown(); }, 15000))
        << "the posted toggle after the failure did not try the track again";
    EXPECT_FALSE(app.player()->isPlaying());

    // The tray window says why under the song's name, as the bar does; its Play shows that it
    // tries again, and the reason stays until that try has failed too.
    MenuBarNowPlayingModel hover;
    MenuBarStatusModel* status = app.shell->menuBarStatus();
    TrayController tray({}, &hover, status, app.shell->engine());
    tray.showTrayWindow();
    QQuickWindow* trayWindow = tray.trayWindow();
    ASSERT_TRUE(trayWindow);
    QQuickItem* trayError = findNamed(trayWindow->contentItem(), QStringLiteral("trayPlaybackErrorText"));
    ASSERT_TRUE(trayError) << "the tray window has no place for why the song failed";
    const auto trayShowsWhy = [&] {
        return trayError->isVisible() && trayError->property("text").toString() == app.player()->errorMessage();
    };
    EXPECT_TRUE(app.waitFor(trayShowsWhy, 5000)) << trayError->property("text").toString().toStdString();
    EXPECT_TRUE(startsLeft(trayError));
    QStringList cards; // what the card says after each change, from the press on
    const QMetaObject::Connection following = QObject::connect(status, &MenuBarStatusModel::changed, [&] {
        cards << (status->isOpening() ? (status->errorText().isEmpty() ? "opening" : "trying again")
                                      : (status->errorText().isEmpty() ? "plain" : "failed"));
    });
    errors.clear();
    QQuickItem* trayPlay = findNamed(trayWindow->contentItem(), QStringLiteral("trayPlayPause"));
    ASSERT_TRUE(trayPlay);
    QTest::mouseClick(trayWindow, Qt::LeftButton, Qt::NoModifier,
                      trayPlay->mapToScene(QPointF(trayPlay->width() / 2, trayPlay->height() / 2)).toPoint());
    ASSERT_TRUE(app.waitFor([&] { return errors.count() >= 2 && errorShown(); }, 15000))
        << "the tray window's Play did not try the track again";
    QObject::disconnect(following);
    EXPECT_TRUE(cards.contains(QStringLiteral("trying again"))) << cards.join(", ").toStdString();
    EXPECT_FALSE(cards.contains(QStringLiteral("plain"))) << cards.join(", ").toStdString();
    EXPECT_TRUE(app.waitFor(trayShowsWhy, 5000)) << trayError->property("text").toString().toStdString();
    EXPECT_FALSE(findNamed(trayWindow->contentItem(), QStringLiteral("trayOpening"))->isVisible());
    tray.dismiss();

    // The mini player shows the mark and the reason in place of the artist and album, away
    // from the pointer and under it.
    MiniPlayerOverlayManager* mini = app.shell->miniPlayer();
    ASSERT_TRUE(mini);
    mini->showPanel();
    QQuickWindow* panel = mini->panel();
    ASSERT_TRUE(panel);
    QQuickItem* miniWhy = findNamed(panel->contentItem(), QStringLiteral("miniPlaybackErrorText"));
    QQuickItem* miniMark = findNamed(panel->contentItem(), QStringLiteral("miniPlaybackErrorMark"));
    QQuickItem* miniSubtitle = findNamed(panel->contentItem(), QStringLiteral("miniSubtitle"));
    ASSERT_TRUE(miniWhy && miniMark && miniSubtitle) << "the mini player has no place for why the song failed";
    const auto miniShowsWhy = [&] {
        return miniWhy->isVisible() && miniMark->isVisible() && !miniSubtitle->isVisible()
            && miniWhy->property("text").toString() == app.player()->errorMessage();
    };
    EXPECT_TRUE(app.waitFor(miniShowsWhy, 5000)) << miniWhy->property("text").toString().toStdString();
    QTest::mouseMove(panel, QPoint(panel->width() / 2, panel->height() / 2));
    EXPECT_TRUE(app.waitFor(miniShowsWhy, 5000)) << "under the pointer the mini player hides why the song failed";
    panel->hide();

    ASSERT_TRUE(app.click(QStringLiteral("nextButton")));
    EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("nowPlayingError")) == nullptr; }, 5000));
    EXPECT_TRUE(app.waitFor([&] { return mini->errorText().isEmpty(); }, 5000)) << "the mini player still says the song failed";
    EXPECT_TRUE(app.item(QStringLiteral("progressSlider")));
    EXPECT_TRUE(app.waitFor([&] { return app.player()->currentProgressSeconds() > 0.2; }, 15000));
    EXPECT_TRUE(app.player()->isPlaying());
}

namespace {

// What an MPRIS client hears of the player's metadata: the cover of each Metadata announced.
class MprisCoverListener : public QObject {
    Q_OBJECT
public:
    QStringList covers;
public slots:
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&)
    {
        if (interface != QLatin1String("org.mpris.MediaPlayer2.Player") || !properties.contains(QStringLiteral("Metadata")))
            return;
        const QVariant metadata = properties.value(QStringLiteral("Metadata"));
        const QVariantMap map = metadata.canConvert<QDBusArgument>()
            ? qdbus_cast<QVariantMap>(metadata.value<QDBusArgument>())
            : metadata.toMap();
        covers << map.value(QStringLiteral("mpris:artUrl")).toString();
    }
};

} // namespace

// The album of the song playing gets a new picture: the now-playing bar shows the new one, as
// the album's card does, not the picture the song had when it started; MPRIS clients are told
// of the new cover at once.
TEST_F(ScannedWindowApp, TheBarAndMprisShowTheAlbumsNewPicture)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    MprisService mpris(app.player(), &NowPlayingInfoCenter::defaultCenter(), bus.connect(QStringLiteral("player")));
    ASSERT_TRUE(mpris.isRegistered());
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    MprisCoverListener listener;
    ASSERT_TRUE(client.connect(QString(), QString::fromLatin1(MprisService::kObjectPath),
                               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                               &listener, SLOT(changed(QString, QVariantMap, QStringList))));
    app.view()->selectArtistRow(QStringLiteral("alder"));
    app.view()->playArtistPageAlbum(QStringLiteral("first light"));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 15000));
    app.player()->pause();
    QQuickItem* button = nullptr;
    ASSERT_TRUE(app.waitFor([&] { return (button = app.item(QStringLiteral("nowPlayingArtworkButton"))) != nullptr; }, 15000));
    const auto shownReference = [&] {
        auto* artwork = button->property("contentItem").value<QQuickItem*>();
        return artwork ? artwork->property("reference").toString() : QString();
    };
    const QString before = shownReference();
    ASSERT_FALSE(before.isEmpty()) << "the album's own cover is not shown";

    const QString picture = makeTempDir(QStringLiteral("pictures")) + QStringLiteral("/red.png");
    QImage red(64, 64, QImage::Format_RGB32);
    red.fill(QColor(220, 30, 30));
    ASSERT_TRUE(red.save(picture));
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = QStringLiteral("Alder");
    edit.album = QStringLiteral("First Light");
    edit.artistKey = QStringLiteral("alder");
    edit.albumKey = QStringLiteral("first light");
    for (const LocalTrack& t : app.library()->tracks()) {
        if (t.album == QLatin1String("First Light"))
            edit.trackPaths << t.url;
    }
    edit.artOverrideSourceURL = picture;
    QCoro::waitFor(app.library()->saveAlbumOverride(edit));
    ASSERT_FALSE(app.library()->errorMessage());
    QString given;
    for (const LocalTrack& t : app.library()->tracks()) {
        if (t.album == QLatin1String("First Light"))
            given = t.albumArtURL.value_or(QString());
    }
    ASSERT_FALSE(given.isEmpty());
    ASSERT_NE(given, before);
    const std::optional<QUrl> cover = resolveArtworkURL(given);
    ASSERT_TRUE(cover);
    EXPECT_TRUE(app.waitFor([&] { return listener.covers.contains(cover->toString()); }, 15000))
        << "MPRIS announced the covers: " << listener.covers.join(", ").toStdString();
    EXPECT_EQ(mpris.metadata().value(QStringLiteral("mpris:artUrl")).toString(), cover->toString());

    EXPECT_TRUE(app.waitFor([&] { return shownReference() == given; }, 15000))
        << "the bar still shows " << shownReference().toStdString();
    // And draws it: the middle of the artwork turns red.
    const auto drawnRed = [&] {
        const QImage drawn = app.window()->grabWindow();
        const QPointF at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)) * drawn.devicePixelRatio();
        const QColor c = drawn.pixelColor(at.toPoint());
        return c.red() > 180 && c.green() < 80 && c.blue() < 80;
    };
    EXPECT_TRUE(app.waitFor(drawnRed, 15000)) << "the new picture is not drawn in the bar";
}

// A sheet that comes up while the user types in the search field leaves the keys with the field;
// once the field lets go, the sheet takes the keys (Escape then answers it).
TEST_F(ScannedWindowApp, ASheetComingUpDoesNotTakeTheKeysFromATextField)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    app.window()->requestActivate();
    QQuickItem* search = app.item(QStringLiteral("searchField"));
    ASSERT_TRUE(search);
    search->forceActiveFocus();
    ASSERT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 5000));
    QTest::keyClick(app.window(), 'd');
    QTest::keyClick(app.window(), 'a');
    ASSERT_TRUE(app.waitFor([&] { return search->property("text").toString() == QLatin1String("da"); }, 5000));

    app.view()->setLibraryPolishWizardShownFolderPath(QString());
    app.view()->presentLibraryPolishWizardIfNeeded();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
    EXPECT_TRUE(search->hasActiveFocus()) << "the sheet took the keys: " << focusName(app).toStdString();
    QTest::keyClick(app.window(), 'w');
    QTest::keyClick(app.window(), 'n');
    EXPECT_TRUE(app.waitFor([&] { return search->property("text").toString() == QLatin1String("dawn"); }, 5000))
        << "the field holds \"" << search->property("text").toString().toStdString() << "\"; the keys went to "
        << focusName(app).toStdString();
    EXPECT_TRUE(app.view()->libraryPolishSummary()) << "the sheet went away";

    // The field lets go: the sheet has the keys, and Escape answers it like "Not Now".
    search->setFocus(false);
    ASSERT_TRUE(app.waitFor([&] { return !search->hasActiveFocus(); }, 5000));
    QTest::keyClick(app.window(), Qt::Key_Escape);
    EXPECT_TRUE(app.waitFor([&] { return !app.view()->libraryPolishSummary(); }, 5000)) << focusName(app).toStdString();
    EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), music);
}

// Choose Image without a desktop chooser: the window's own dialog for one picture, opening in
// ~/Pictures (else home), listing folders and pictures only, readable in both appearances; the
// picture picked becomes the album's staged artwork.
TEST_F(ScannedWindowApp, ChooseImageFallsBackToTheWindowsOwnPictureDialog)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    const QString home = makeTempDir(QStringLiteral("picture-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Pictures/Holiday")));
    QImage cover(24, 24, QImage::Format_RGB32);
    cover.fill(Qt::darkCyan);
    ASSERT_TRUE(cover.save(home + QStringLiteral("/Pictures/cover.png")));
    ASSERT_TRUE(writeFile(home + QStringLiteral("/Pictures/notes.txt"), QByteArray("not a picture")));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());
    const QString pictures = QDir::homePath() + QStringLiteral("/Pictures");

    auto* images = app.view()->findChild<ImageFileChooser*>();
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(images && panels);
    images->setPortalBus(std::nullopt);
    ArtistGroup artist;
    ASSERT_TRUE(app.waitFor([&] {
        for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
            if (group.key == QLatin1String("alder") && !group.albums.isEmpty())
                artist = group;
        }
        return !artist.albums.isEmpty();
    }, 10000));
    panels->albumEditor()->open(artist.key, artist.artist, artist.albums.first());
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("chooseImageButton")) != nullptr; }, 5000));
    QQuickItem* button = app.item(QStringLiteral("chooseImageButton"));
    ASSERT_TRUE(app.waitFor([&] { return button->mapToScene(QPointF(0, 0)).x() + button->width() <= app.window()->width(); }, 5000));
    ASSERT_TRUE(app.click(QStringLiteral("chooseImageButton")));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("imagePickerList")) != nullptr; }, 5000));
    EXPECT_EQ(app.item(QStringLiteral("imagePathField"))->property("text").toString(), pictures);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("imageRow_cover.png")) != nullptr; }, 5000));
    EXPECT_TRUE(app.item(QStringLiteral("imageRow_Holiday")));
    EXPECT_FALSE(app.item(QStringLiteral("imageRow_notes.txt")));
    EXPECT_FALSE(app.item(QStringLiteral("imagePickerAccept"))->isEnabled()) << "nothing picked yet";
    for (const bool dark : {true, false}) {
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), dark);
        QCoreApplication::processEvents();
        QQuickItem* field = app.item(QStringLiteral("imagePathField"));
        const QColor text = field->property("color").value<QColor>();
        const QColor back = field->property("background").value<QQuickItem*>()->property("color").value<QColor>();
        EXPECT_GE(contrast(text, back), 4.5) << (dark ? "dark" : "light");
    }

    ASSERT_TRUE(app.click(QStringLiteral("imageRow_cover.png")));
    ASSERT_TRUE(app.click(QStringLiteral("imagePickerAccept")));
    EXPECT_TRUE(app.waitFor([&] { return panels->albumEditor()->artworkCaption() == QLatin1String("cover.png"); }, 10000))
        << panels->albumEditor()->artworkCaption().toStdString();
    EXPECT_FALSE(images->isOpen());

    // Without ~/Pictures it opens in the home folder.
    ASSERT_TRUE(QDir(pictures).removeRecursively());
    ASSERT_TRUE(app.click(QStringLiteral("chooseImageButton")));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("imagePickerList")) != nullptr; }, 5000));
    EXPECT_EQ(app.item(QStringLiteral("imagePathField"))->property("text").toString(), QDir::homePath());
    ASSERT_TRUE(app.click(QStringLiteral("imagePickerCancel")));
    EXPECT_TRUE(app.waitFor([&] { return !images->isOpen(); }, 5000));
    qputenv("HOME", savedHome);
}


// Escape closes the topmost dialog first: the folder dialog over Preferences, the picture dialog
// over the album editor, each leaving its panel open; a dialog asked for from a panel goes when
// that panel closes, and its request ends with nothing chosen.
TEST_F(ScannedWindowApp, EscapeClosesTheTopDialogAndNoDialogOutlivesItsPanel)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    auto* images = app.view()->findChild<ImageFileChooser*>();
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(images && panels);
    app.chooser()->setAutomaticAnswer(std::nullopt);
    app.chooser()->setPortalBus(std::nullopt);
    images->setPortalBus(std::nullopt);
    ArtistGroup artist;
    ASSERT_TRUE(app.waitFor([&] {
        for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
            if (group.key == QLatin1String("alder") && !group.albums.isEmpty())
                artist = group;
        }
        return !artist.albums.isEmpty();
    }, 10000));
    // The button inside the window once the panel has slid in.
    const auto clickInPanel = [&](const QString& name) {
        if (!app.waitFor([&] {
                QQuickItem* button = app.item(name);
                return button && button->mapToScene(QPointF(0, 0)).x() + button->width() <= app.window()->width();
            }, 5000))
            return false;
        return app.click(name);
    };

    struct Case {
        const char* name;
        std::function<void()> openPanel;
        QString panel;
        QString button;
        QuickFileChooser* chooser;
        QString list;
    };
    const QList<Case> cases{
        {"Select New Folder over Preferences", [&] { app.view()->handleOpenPreferences(); }, "settings",
         "library.chooseFolder", app.chooser(), "folderPickerList"},
        {"Choose Image over the album editor",
         [&] { panels->albumEditor()->open(artist.key, artist.artist, artist.albums.first()); }, "editAlbum",
         "chooseImageButton", images, "imagePickerList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.openPanel();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == c.panel; }, 5000));
        ASSERT_TRUE(clickInPanel(c.button));
        ASSERT_TRUE(app.waitFor([&] { return app.item(c.list) != nullptr; }, 5000));
        if (c.chooser == app.chooser()) { // a new library folder is looked for beside the present one
            EXPECT_EQ(app.item(QStringLiteral("folderPathField"))->property("text").toString(), music);
        }
        EXPECT_TRUE(app.waitFor([&] { return app.item(c.list)->hasActiveFocus(); }, 5000))
            << "the dialog did not take the keys: " << focusName(app).toStdString();

        QTest::keyClick(app.window(), Qt::Key_Escape);
        EXPECT_TRUE(app.waitFor([&] { return !c.chooser->isOpen() && app.item(c.list) == nullptr; }, 5000))
            << "the dialog stayed; the keys were with " << focusName(app).toStdString();
        EXPECT_FALSE(c.chooser->isPending());
        EXPECT_EQ(app.view()->activePanelName(), c.panel) << "Escape closed the panel under the dialog";
        // The next Escape closes the panel.
        QTest::keyClick(app.window(), Qt::Key_Escape);
        EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000))
            << focusName(app).toStdString();

        // The panel closing (here from the menu's Preferences, or any other way) takes its dialog along.
        c.openPanel();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == c.panel; }, 5000));
        ASSERT_TRUE(clickInPanel(c.button));
        ASSERT_TRUE(app.waitFor([&] { return app.item(c.list) != nullptr; }, 5000));
        app.view()->closeSidePanel();
        EXPECT_TRUE(app.waitFor([&] { return !c.chooser->isOpen() && app.item(c.list) == nullptr; }, 5000))
            << "the dialog outlived its panel";
        EXPECT_FALSE(c.chooser->isPending());
    }
}

namespace {

// The object name of the item with the keys, or of its nearest named parent.
QString focusedName(WindowApp& app)
{
    for (QQuickItem* at = app.window()->activeFocusItem(); at; at = at->parentItem()) {
        if (!at->objectName().isEmpty())
            return at->objectName();
    }
    return {};
}

// Presses Tab (or Shift+Tab) until the keys are with an item whose name passes; the names passed
// on the way are added to `seen`.
bool tabUntil(WindowApp& app, const std::function<bool(const QString&)>& reached, QStringList* seen = nullptr,
              bool backwards = false, int presses = 80)
{
    for (int i = 0; i < presses; ++i) {
        const QString name = focusedName(app);
        if (seen && (seen->isEmpty() || seen->last() != name))
            seen->append(name);
        if (reached(name))
            return true;
        QTest::keyClick(app.window(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QCoreApplication::processEvents();
    }
    return false;
}

} // namespace

// The main path by keyboard alone: choose a folder in the window's own dialog, scan, pick an
// artist in the sidebar, play a song, open and close Preferences. Tab meets the controls in the
// order they stand, Shift+Tab goes back.
TEST(WindowApp, TheMainPathByKeyboardAlone)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    answerNothing(web);
    const QString home = makeTempDir(QStringLiteral("keyboard-home"));
    ASSERT_TRUE(makeDemoMusic(home + QStringLiteral("/Music/Rock")));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());

    WindowApp app;
    ASSERT_TRUE(app.start());
    app.chooser()->setPortalBus(std::nullopt);
    app.window()->requestActivate();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
    const auto named = [](const QString& want) { return [want](const QString& name) { return name == want; }; };

    // The onboarding button, then the folder dialog, which takes the keys.
    ASSERT_TRUE(tabUntil(app, named(QStringLiteral("emptyStateAction")))) << focusName(app).toStdString();
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] {
        QQuickItem* list = app.item(QStringLiteral("folderPickerList"));
        return list && list->hasActiveFocus() && list->property("count").toInt() == 1;
    }, 5000)) << focusName(app).toStdString();
    QTest::keyClick(app.window(), Qt::Key_Down); // picks Rock
    ASSERT_TRUE(tabUntil(app, named(QStringLiteral("folderPickerAccept")), nullptr, false, 6)) << focusName(app).toStdString();
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] { return app.library()->selectedFolder() == home + QStringLiteral("/Music/Rock"); }, 5000))
        << app.library()->selectedFolder().value_or(QString()).toStdString();
    ASSERT_TRUE(app.waitForLibraryPage());
    ASSERT_TRUE(app.waitForWholeScan());
    // The polish offer, answered with Escape.
    ASSERT_TRUE(app.dismissPolishOffer(true));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("artistRow_alder")) != nullptr; }, 20000));

    // Tab order: the search field, Home, Preferences, the sidebar, then the page.
    QStringList order;
    ASSERT_TRUE(tabUntil(app, named(QStringLiteral("sidebarList")), &order)) << order.join(", ").toStdString();
    const auto at = [&](const char* name) { return order.indexOf(QLatin1String(name)); };
    EXPECT_GE(at("searchField"), 0) << order.join(", ").toStdString();
    EXPECT_LT(at("searchField"), at("homeButton")) << order.join(", ").toStdString();
    EXPECT_LT(at("homeButton"), at("preferencesButton")) << order.join(", ").toStdString();
    EXPECT_LT(at("preferencesButton"), at("sidebarList")) << order.join(", ").toStdString();

    // Down the sidebar to the artist, Return opens it.
    for (int i = 0; i < 12 && app.anyItem(QStringLiteral("sidebarList"))->property("cursorKey").toString() != QLatin1String("alder"); ++i)
        QTest::keyClick(app.window(), Qt::Key_Down);
    ASSERT_EQ(app.anyItem(QStringLiteral("sidebarList"))->property("cursorKey").toString(), QStringLiteral("alder"));
    EXPECT_NE(app.item(QStringLiteral("sidebarCursor")), nullptr) << "the cursor is not drawn";
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("alder"); }, 5000));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("track_Dawn")) != nullptr; }, 10000));

    // The album's buttons, then its songs; Down moves along them, Return plays.
    order.clear();
    ASSERT_TRUE(tabUntil(app, [](const QString& name) { return name.startsWith(QLatin1String("track_")); }, &order))
        << order.join(", ").toStdString();
    EXPECT_FALSE(order.filter(QStringLiteral("playAlbum_")).isEmpty()) << order.join(", ").toStdString();
    EXPECT_EQ(focusedName(app), QStringLiteral("track_Dawn"));
    QTest::keyClick(app.window(), Qt::Key_Down);
    EXPECT_EQ(focusedName(app), QStringLiteral("track_Noon"));
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 10000));
    EXPECT_TRUE(app.waitFor([&] { return app.player()->currentTitle() == QLatin1String("Noon"); }, 10000));

    // Shift+Tab goes back up the same way: from the sidebar to Preferences.
    ASSERT_TRUE(tabUntil(app, named(QStringLiteral("sidebarList")), nullptr, true));
    QTest::keyClick(app.window(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focusedName(app), QStringLiteral("preferencesButton"));
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == QLatin1String("settings"); }, 5000));
    ASSERT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() && focusedName(app) != QLatin1String("preferencesButton"); }, 5000));
    QTest::keyClick(app.window(), Qt::Key_Escape);
    EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000)) << focusName(app).toStdString();
    qputenv("HOME", savedHome);
    ServiceEndpoints::reset();
}

namespace {

// Whether the keys are with the item of that name or inside it.
bool keysInside(WindowApp& app, const QString& name)
{
    for (QQuickItem* at = app.window()->activeFocusItem(); at; at = at->parentItem()) {
        if (at->objectName() == name)
            return true;
    }
    return false;
}

// The first shown item under root whose property has that value.
QQuickItem* shownWith(QQuickItem* root, const char* property, const QVariant& value)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->property(property) == value)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = shownWith(child, property, value))
            return hit;
    }
    return nullptr;
}

// Presses Tab (or Shift+Tab) that many times, noting where the keys go; the names of the
// places outside the item named `inside` are returned.
QStringList tabAround(WindowApp& app, const QString& inside, int presses, QStringList* seen, bool backwards = false)
{
    QStringList outside;
    for (int i = 0; i < presses; ++i) {
        QTest::keyClick(app.window(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QCoreApplication::processEvents();
        const QString name = focusedName(app);
        seen->append(name);
        if (!keysInside(app, inside))
            outside.append(focusName(app));
    }
    return outside;
}

} // namespace

// Each panel, opened and then given Tab or Shift+Tab at once, again and again while it slides
// in: it ends in its place at the window's trailing edge, whole and opaque.
TEST_F(ScannedWindowApp, APanelEndsInItsPlaceHoweverSoonTheKeysMove)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(panels);
    app.window()->requestActivate();
    app.view()->selectArtistRow(QStringLiteral("alder"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("track_Dawn")) != nullptr; }, 10000));
    QString dawn;
    QString albumKey;
    for (const LocalTrack& t : app.library()->tracks()) {
        if (t.title == QLatin1String("Dawn"))
            dawn = t.url;
    }
    for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
        if (group.key == QLatin1String("alder") && !group.albums.isEmpty())
            albumKey = group.albums.first().key;
    }
    ASSERT_FALSE(dawn.isEmpty() || albumKey.isEmpty());
    struct Case {
        const char* what;
        std::function<void()> open;
    };
    const QList<Case> cases{
        {"preferences", [this] { app.view()->togglePreferencesPanel(); }},
        {"track editor", [this, dawn] { app.view()->openTrackEditorRequested(dawn); }},
        {"album editor", [panels, albumKey] { panels->openAlbumEditor(QStringLiteral("alder"), albumKey); }},
        {"artist editor", [this] { app.view()->openArtistEditor(QStringLiteral("alder")); }},
        {"collection creator", [this] { app.view()->beginNewCollectionDraft(QStringLiteral("playlist")); }},
    };
    QQuickItem* host = app.anyItem(QStringLiteral("sidePanelHost"));
    ASSERT_TRUE(host);
    const auto right = [&] { return host->mapRectToScene(QRectF(0, 0, host->width(), host->height())).right(); };
    for (const Case& c : cases) {
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (backwards ? " (Shift+Tab)" : " (Tab)"));
            app.view()->closeSidePanel();
            ASSERT_TRUE(app.waitFor([&] { return host->opacity() == 0; }, 10000));
            c.open();
            for (int i = 0; i < 6; ++i) {
                QTest::keyClick(app.window(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
                QCoreApplication::processEvents();
            }
            const bool placed = app.waitFor([&] { return std::abs(right() - app.window()->width()) < 0.5 && host->opacity() == 1; }, 10000);
            EXPECT_TRUE(placed) << "the panel stopped at " << right() << " of " << app.window()->width() << ", opacity "
                                << host->opacity();
            EXPECT_TRUE(keysInside(app, QStringLiteral("sidePanelHost"))) << focusName(app).toStdString();
        }
    }
    app.view()->closeSidePanel();
}

// The keyboard walk through Edit Album and Preferences with a song in the now-playing bar: a
// panel opened from the keyboard takes the keys; Tab and Shift+Tab go round its controls only
// (never to the bar or the search field behind the backdrop); Return and Enter press the
// focused button and, elsewhere, the editor's Save; Escape closes the dialog on top, then the
// panel, wherever the keys are in it.
TEST_F(ScannedWindowApp, AnOpenPanelKeepsTheKeys)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    auto* images = app.view()->findChild<ImageFileChooser*>();
    ASSERT_TRUE(images);
    images->setPortalBus(std::nullopt);
    app.chooser()->setAutomaticAnswer(std::nullopt);
    app.chooser()->setPortalBus(std::nullopt);
    app.window()->requestActivate();
    app.player()->playQueue(app.library()->tracks(), 0);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("playPauseButton")) != nullptr; }, 10000));
    app.view()->selectSidebarKey(QStringLiteral("alder"));
    QQuickItem* pencil = nullptr;
    ASSERT_TRUE(app.waitFor([&] {
        return (pencil = shownWith(app.window()->contentItem(), "accessibleName", QStringLiteral("Edit album details")));
    }, 10000));
    const QString host = QStringLiteral("sidePanelHost");
    const auto yearsOfAlder = [&] {
        QSet<qint64> years;
        for (const LocalTrack& t : app.library()->tracks())
            if (t.artist == QLatin1String("Alder"))
                years.insert(t.albumYear.value_or(0));
        return years;
    };
    // The album editor opened by Return on the album's pencil button.
    const auto openAlbumEditor = [&] {
        pencil->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(app.window(), Qt::Key_Return);
        return app.waitFor([&] { return app.view()->activePanelName() == QLatin1String("editAlbum"); }, 5000)
            && app.waitFor([&] { return app.item(QStringLiteral("field:Release Year")) != nullptr; }, 5000);
    };
    const auto inside = [&](const QString& name) { return tabUntil(app, [&](const QString& at) { return at == name; }); };

    {
        SCOPED_TRACE("Edit Album");
        ASSERT_TRUE(openAlbumEditor());
        EXPECT_TRUE(app.waitFor([&] { return keysInside(app, host); }, 5000))
            << "the panel did not take the keys: " << focusName(app).toStdString();
        QStringList seen;
        EXPECT_EQ(tabAround(app, host, 16, &seen), QStringList()) << seen.join(", ").toStdString();
        for (const char* control : {"panelCloseButton", "field:Album Name", "field:Release Year", "chooseImageButton",
                                    "cancelButton", "confirmButton"})
            EXPECT_TRUE(seen.contains(QLatin1String(control))) << control << " not reached: " << seen.join(", ").toStdString();
        seen.clear();
        EXPECT_EQ(tabAround(app, host, 16, &seen, true), QStringList()) << seen.join(", ").toStdString();

        // Return on Choose Image opens the picture dialog; Escape closes only the dialog.
        ASSERT_TRUE(inside(QStringLiteral("chooseImageButton")));
        QTest::keyClick(app.window(), Qt::Key_Return);
        ASSERT_TRUE(app.waitFor([&] { return keysInside(app, QStringLiteral("imagePickerList")); }, 5000))
            << "Return did not press the button: " << focusName(app).toStdString();
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return !images->isOpen(); }, 5000));
        EXPECT_EQ(app.view()->activePanelName(), QStringLiteral("editAlbum"));
        EXPECT_TRUE(app.waitFor([&] { return keysInside(app, host); }, 5000)) << focusName(app).toStdString();

        // A new year, then Return on Cancel: the panel closes and nothing is saved.
        ASSERT_TRUE(inside(QStringLiteral("field:Release Year")));
        QTest::keyClick(app.window(), Qt::Key_A, Qt::ControlModifier);
        for (const char ch : {'1', '9', '9', '4'})
            QTest::keyClick(app.window(), ch);
        ASSERT_EQ(app.view()->albumEditDraft()->releaseYear, QStringLiteral("1994"));
        ASSERT_TRUE(inside(QStringLiteral("cancelButton")));
        QTest::keyClick(app.window(), Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(yearsOfAlder(), QSet<qint64>{2001}) << "Enter on Cancel saved the album";

        // Escape closes the panel from a button as from a field.
        for (const QString& control : {QStringLiteral("confirmButton"), QStringLiteral("field:Album Name")}) {
            ASSERT_TRUE(openAlbumEditor());
            ASSERT_TRUE(inside(control));
            QTest::keyClick(app.window(), Qt::Key_Escape);
            EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000))
                << control.toStdString() << ": " << focusName(app).toStdString();
        }

        // Return in a field is the editor's Save.
        ASSERT_TRUE(openAlbumEditor());
        ASSERT_TRUE(inside(QStringLiteral("field:Release Year")));
        QTest::keyClick(app.window(), Qt::Key_A, Qt::ControlModifier);
        for (const char ch : {'1', '9', '9', '4'})
            QTest::keyClick(app.window(), ch);
        QTest::keyClick(app.window(), Qt::Key_Return);
        EXPECT_TRUE(app.waitFor([&] { return yearsOfAlder() == QSet<qint64>{1994}; }, 20000));
        EXPECT_TRUE(app.view()->activePanelName().isEmpty());
    }
    {
        SCOPED_TRACE("Preferences");
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000));
        ASSERT_TRUE(inside(QStringLiteral("preferencesButton")));
        QTest::keyClick(app.window(), Qt::Key_Return);
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == QLatin1String("settings"); }, 5000));
        EXPECT_TRUE(app.waitFor([&] { return keysInside(app, host); }, 5000))
            << "the panel did not take the keys: " << focusName(app).toStdString();
        QStringList seen;
        EXPECT_EQ(tabAround(app, host, 30, &seen), QStringList()) << seen.join(", ").toStdString();
        for (const char* control : {"panelCloseButton", "library.chooseFolder", "libraryNameField"})
            EXPECT_TRUE(seen.contains(QLatin1String(control))) << control << " not reached: " << seen.join(", ").toStdString();
        seen.clear();
        EXPECT_EQ(tabAround(app, host, 30, &seen, true), QStringList()) << seen.join(", ").toStdString();

        // Return on Select New Folder opens the folder dialog, which keeps Tab to itself.
        ASSERT_TRUE(inside(QStringLiteral("library.chooseFolder")));
        QTest::keyClick(app.window(), Qt::Key_Return);
        ASSERT_TRUE(app.waitFor([&] { return keysInside(app, QStringLiteral("folderPickerList")); }, 5000))
            << "Return did not press the button: " << focusName(app).toStdString();
        seen.clear();
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(app.window(), Qt::Key_Tab);
            seen.append(focusedName(app));
        }
        EXPECT_TRUE(seen.filter(QRegularExpression(QStringLiteral("^(?!folder)"))).isEmpty()) << seen.join(", ").toStdString();
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return !app.chooser()->isOpen(); }, 5000));
        EXPECT_EQ(app.view()->activePanelName(), QStringLiteral("settings"));
        EXPECT_TRUE(app.waitFor([&] { return keysInside(app, host); }, 5000)) << focusName(app).toStdString();
        QTest::keyClick(app.window(), Qt::Key_Escape);
        EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000)) << focusName(app).toStdString();
    }
}

namespace {

// Every shown, enabled control under root that a click presses (it has a clicked() signal).
void collectPressable(QQuickItem* root, QList<QQuickItem*>& out)
{
    if (!root->isVisible() || !root->isEnabled() || root->opacity() == 0)
        return;
    if (root->metaObject()->indexOfSignal("clicked()") >= 0)
        out.append(root);
    for (QQuickItem* child : root->childItems())
        collectPressable(child, out);
}

QString describe(QQuickItem* item)
{
    for (const char* property : {"accessibleName", "label", "text"}) {
        const QString value = item->property(property).toString();
        if (!value.isEmpty())
            return QString::fromLatin1(item->metaObject()->className()) + QStringLiteral(" \"") + value + QLatin1Char('"');
    }
    QString name = QString::fromLatin1(item->metaObject()->className());
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (!at->objectName().isEmpty())
            return name + QStringLiteral(" in ") + at->objectName();
    }
    return name;
}

bool within(QQuickItem* item, QQuickItem* ancestor)
{
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (at == ancestor)
            return true;
    }
    return false;
}

} // namespace

// Every page and panel by Tab alone in a small window: each control Tab gives the keys to is
// scrolled into sight (pages, panels and the Discover shelf), every button, switch and tile is
// reached, and an artwork choice is picked with Space.
TEST_F(ScannedWindowApp, TabReachesEveryControlAndKeepsItInSight)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    UserCollectionsStore* collections = app.view()->collections();
    QString dawn;
    std::optional<LocalTrack> moon;
    for (const LocalTrack& t : app.library()->tracks()) {
        if (t.title == QLatin1String("Dawn"))
            dawn = t.url;
        if (t.title == QLatin1String("Moon"))
            moon = t;
    }
    ASSERT_FALSE(dawn.isEmpty());
    ASSERT_TRUE(moon);
    const std::optional<QString> tag = collections->createAlbumTag(QStringLiteral("Night Drives"), QStringLiteral("alder|first light"));
    const std::optional<QString> playlist = collections->createPlaylist(QStringLiteral("Night Mix"), dawn);
    ASSERT_TRUE(tag && playlist);
    ASSERT_TRUE(collections->appendTrackToPlaylist(*moon, *playlist));
    // Two artwork choices for the artwork fixer and the album editor.
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(panels);
    offerArtwork(web, panels, 2);

    QString lateKey; // an album without a cover
    for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
        if (group.key == QLatin1String("42 nights") && !group.albums.isEmpty())
            lateKey = group.albums.first().key;
    }
    ASSERT_FALSE(lateKey.isEmpty());
    const auto select = [&](const QString& key) {
        return [this, key] {
            app.view()->closeSidePanel();
            app.view()->clearSearchField();
            if (key == QLatin1String("alder"))
                app.view()->selectArtistRow(key);
            else
                app.view()->selectSidebarKey(key);
        };
    };
    const auto panel = [&](const std::function<void()>& open) {
        return [this, open] {
            app.view()->closeSidePanel();
            app.view()->selectArtistRow(QStringLiteral("42 nights"));
            app.waitFor([this] { return app.item(QStringLiteral("track_Moon")) != nullptr; }); // the page's album keys
            open();
        };
    };
    const auto shown = [&](const QString& name) { return [this, name] { return app.item(name) != nullptr; }; };
    struct Scene {
        QString what;
        std::function<void()> go;
        std::function<bool()> ready;
        QString root; // where every control must be reached
        QStringList rows = {}; // songs, albums and cards Tab itself must land on (not only their buttons)
    };
    const QList<Scene> scenes{
        {"home", select(QStringLiteral("__home__")), shown(QStringLiteral("detailArea")), "detailArea"},
        {"discover", select(QStringLiteral("__discover__")), shown(QStringLiteral("discoverPlay_First Light")), "detailArea",
         {"discoverCard_First Light", "discoverCard_Two Rooms"}},
        {"all artists", select(QLatin1String(kAllArtistsKey)), shown(QStringLiteral("track_Cellar")), "detailArea",
         {"track_Dawn", "track_Hall", "track_Cellar"}},
        {"artist", select(QStringLiteral("alder")), shown(QStringLiteral("track_Dusk")), "detailArea",
         {"track_Dawn", "track_Noon", "track_Dusk"}},
        {"tags", select(QStringLiteral("__tags__")), shown(QStringLiteral("collectionCard:Night Drives")), "detailArea",
         {"collectionCard:Night Drives"}},
        {"tag", select(tagSelectionKey(*tag)), shown(QStringLiteral("button:Play album")), "detailArea", {"tagRow:First Light"}},
        {"playlists", select(QStringLiteral("__playlists__")), shown(QStringLiteral("collectionCard:Night Mix")), "detailArea",
         {"collectionCard:Night Mix"}},
        {"playlist", select(QLatin1String(kPlaylistKeyPrefix) + *playlist), shown(QStringLiteral("button:Play")), "detailArea",
         {"playlistRow:Dawn", "playlistRow:Moon"}},
        {"search",
         [this] {
             app.view()->closeSidePanel();
             app.view()->setSearchText(QStringLiteral("night"));
         },
         [this] { return app.view()->debouncedSearchText() == QLatin1String("night") && app.item(QStringLiteral("track_Moon")); },
         "detailArea", {"collectionResult_Night Drives", "collectionResult_Night Mix", "track_Moon", "track_Stars"}},
        {"preferences", panel([this] { app.view()->togglePreferencesPanel(); }),
         shown(QStringLiteral("action:Copy Vireo ID")), "sidePanelHost"},
        {"track editor", panel([this, dawn] { app.view()->openTrackEditorRequested(dawn); }),
         shown(QStringLiteral("confirmButton")), "sidePanelHost"},
        {"album editor", panel([panels, lateKey] { panels->openAlbumEditor(QStringLiteral("42 nights"), lateKey); }),
         shown(QStringLiteral("field:Album Name")), "sidePanelHost"},
        {"artwork fixer", panel([panels, lateKey] { panels->openArtworkFix(QStringLiteral("42 nights"), lateKey); }),
         [panels] { return panels->artworkOptions()->options().size() == 2; }, "sidePanelHost"},
        {"artist editor", panel([this] { app.view()->openArtistEditor(QStringLiteral("42 nights")); }),
         [this] { return app.view()->activePanelName() == QLatin1String("editArtist"); }, "sidePanelHost"},
        {"collection creator", panel([this] { app.view()->beginNewCollectionDraft(QStringLiteral("albumTag")); }),
         [this] { return app.view()->activePanelName() == QLatin1String("createCollection"); }, "sidePanelHost"},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what.toStdString());
        scene.go();
        ASSERT_TRUE(app.waitFor(scene.ready, 20000)) << app.view()->activePanelName().toStdString();
        QQuickItem* root = app.item(scene.root);
        ASSERT_TRUE(root);
        // In place at the window's trailing edge, laid out and still.
        ASSERT_TRUE(app.waitFor([&] {
            return std::abs(root->mapRectToScene(QRectF(0, 0, root->width(), root->height())).right() - app.window()->width()) < 1
                && root->opacity() == 1;
        }, 20000));
        ASSERT_TRUE(waitUntilAtRest(app.window(), [&] { return root->mapToScene(QPointF(0, 0)).x() + root->height() + root->opacity(); }));
        QList<QQuickItem*> pressable;
        collectPressable(root, pressable);
        QSet<QQuickItem*> reached;
        QStringList outOfSight;
        const int presses = int(pressable.size()) * 2 + 30;
        for (int i = 0; i < presses; ++i) {
            QTest::keyClick(app.window(), Qt::Key_Tab);
            QCoreApplication::processEvents();
            QQuickItem* focused = app.window()->activeFocusItem();
            if (!focused)
                continue;
            reached.insert(focused);
            auto* ring = focused->property("focusRingItem").value<QQuickItem*>();
            if (QQuickItem* cut = cutBy(ring ? ring : focused))
            {
                const auto where = [](QQuickItem* i) {
                    const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
                    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
                };
                outOfSight.append(describe(focused) + QStringLiteral(" at ") + where(ring ? ring : focused) + QStringLiteral(" (cut by ")
                                  + describe(cut) + QStringLiteral(" at ") + where(cut) + QLatin1Char(')'));
            }
        }
        outOfSight.removeDuplicates();
        EXPECT_TRUE(outOfSight.isEmpty()) << "focused out of sight: " << outOfSight.join(QStringLiteral(", ")).toStdString();
        QStringList missed;
        for (QQuickItem* control : pressable) {
            const bool hit = std::any_of(reached.begin(), reached.end(), [&](QQuickItem* f) { return within(f, control); });
            if (!hit)
                missed.append(describe(control));
        }
        EXPECT_TRUE(missed.isEmpty()) << "not reached by Tab: " << missed.join(QStringLiteral(", ")).toStdString();
        QStringList rowsMissed;
        for (const QString& name : scene.rows) {
            QQuickItem* row = app.anyItem(name);
            if (!row || !reached.contains(row))
                rowsMissed.append(name);
        }
        EXPECT_TRUE(rowsMissed.isEmpty()) << "rows Tab does not land on: " << rowsMissed.join(QStringLiteral(", ")).toStdString();
    }

    // An artwork choice picked by keyboard makes the fixer's Use Selected Artwork pressable.
    {
        SCOPED_TRACE("artwork choice by keyboard");
        app.view()->closeSidePanel();
        ASSERT_TRUE(panels->openArtworkFix(QStringLiteral("42 nights"), lateKey));
        ASSERT_TRUE(app.waitFor([&] { return panels->artworkOptions()->options().size() == 2; }, 20000));
        QQuickItem* confirm = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (confirm = app.anyItem(QStringLiteral("confirmButton"))) && confirm->isVisible(); }, 5000));
        EXPECT_FALSE(confirm->isEnabled());
        ASSERT_TRUE(tabUntil(app, [&](const QString&) {
            QQuickItem* f = app.window()->activeFocusItem();
            return f && f->property("option").isValid() && f->property("selected").isValid();
        }));
        QTest::keyClick(app.window(), Qt::Key_Space);
        EXPECT_TRUE(app.waitFor([&] { return confirm->isEnabled(); }, 5000)) << "Space did not pick the choice";
        app.view()->closeSidePanel();
    }
}

namespace {

// Whether a menu (or a popup) has the keys.
bool keysInPopup(WindowApp& app)
{
    for (QQuickItem* at = app.window()->activeFocusItem(); at; at = at->parentItem()) {
        if (at->inherits("QQuickPopupItem"))
            return true;
    }
    return false;
}

// Chooses an item of the menu that has the keys, by its text: Down until it has the keys, Right
// into a submenu, Return on the last of the path.
bool chooseInMenu(WindowApp& app, const QStringList& path)
{
    for (int step = 0; step < path.size(); ++step) {
        bool found = false;
        for (int i = 0; i < 12 && !found; ++i) {
            QQuickItem* f = app.window()->activeFocusItem();
            found = f && f->inherits("QQuickMenuItem") && f->property("text").toString() == path[step];
            if (!found) {
                QTest::keyClick(app.window(), Qt::Key_Down);
                QCoreApplication::processEvents();
            }
        }
        if (!found)
            return false;
        QTest::keyClick(app.window(), step + 1 < path.size() ? Qt::Key_Right : Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    return true;
}

} // namespace

namespace {

// The box, in the window, of the menu (or popup) that has the keys; empty when none has.
QRectF popupWithKeys(WindowApp& app)
{
    for (QQuickItem* at = app.window()->activeFocusItem(); at; at = at->parentItem()) {
        if (at->inherits("QQuickPopupItem"))
            return at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
    }
    return {};
}

} // namespace

// Each song row, album row and card of every page, and the sidebar's artists, by keyboard alone
// with the pointer parked far away in the smallest window: the menu key and Shift+F10 open its
// menu at it (under it, or above it near the window's foot), never at the pointer; Escape gives
// the keys back to it; Return plays or opens it.
TEST_F(ScannedWindowApp, RowsAndCardsAnswerTheKeysWhereverThePointerIs)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    UserCollectionsStore* collections = app.view()->collections();
    const QString dawn = app.trackUrl(QStringLiteral("Dawn"));
    ASSERT_FALSE(dawn.isEmpty());
    const std::optional<QString> tag = collections->createAlbumTag(QStringLiteral("Night Drives"), QStringLiteral("alder|first light"));
    const std::optional<QString> playlist = collections->createPlaylist(QStringLiteral("Night Mix"), dawn);
    ASSERT_TRUE(tag && playlist);
    app.window()->requestActivate();

    const auto page = [this](const QString& key) {
        return [this, key] {
            app.view()->clearSearchField();
            if (key.startsWith(QLatin1String("__")))
                app.view()->selectSidebarKey(key);
            else
                app.view()->selectArtistRow(key);
        };
    };
    const auto playing = [this](const char* title) {
        return [this, title] { return app.view()->hasCurrentTrack() && app.player()->currentTitle() == QLatin1String(title); };
    };
    const auto showing = [this](const QString& key) { return [this, key] { return app.view()->selectedArtistKey() == key; }; };
    struct Case {
        const char* what;
        std::function<void()> go;
        QString focus;  // what takes the keys
        QString anchor; // the row the menu belongs beside
        std::function<bool()> returned; // what Return did (none: Return is not tried)
    };
    const QString tagKey = tagSelectionKey(*tag);
    const QList<Case> cases{
        {"song on an artist page", page(QStringLiteral("alder")), "track_Dusk", "track_Dusk", playing("Dusk")},
        {"song in search results",
         [this] {
             // The results page is built again once the typing pause is over: its rows are the
             // ones to take the keys.
             app.view()->setSearchText(QStringLiteral("night"));
             app.waitFor([this] { return app.view()->debouncedSearchText() == QLatin1String("night"); }, 60000);
         },
         "track_Stars", "track_Stars", playing("Stars")},
        {"song on a playlist page", page(QLatin1String(kPlaylistKeyPrefix) + *playlist), "playlistRow:Dawn", "playlistRow:Dawn",
         playing("Dawn")},
        {"album on a tag page", page(tagKey), "tagRow:First Light", "tagRow:First Light", showing(QStringLiteral("alder"))},
        {"album on Discover", page(QStringLiteral("__discover__")), "discoverCard_Two Rooms", "discoverCard_Two Rooms",
         showing(QStringLiteral("birch trio"))},
        {"tag card", page(QStringLiteral("__tags__")), "collectionCard:Night Drives", "collectionCard:Night Drives", showing(tagKey)},
        {"artist in the sidebar",
         [this, page] {
             page(QStringLiteral("__home__"))();
             if (QQuickItem* list = app.anyItem(QStringLiteral("sidebarList")))
                 list->setProperty("cursorKey", QStringLiteral("alder"));
         },
         "sidebarList", "artistRow_alder", nullptr},
    };
    for (const Case& c : cases) {
        for (const bool shiftF10 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (shiftF10 ? " (Shift+F10)" : " (menu key)"));
            c.go();
            QQuickItem* focus = nullptr;
            QQuickItem* anchor = nullptr;
            ASSERT_TRUE(app.waitFor([&] { return (focus = app.item(c.focus)) && (anchor = app.item(c.anchor)); }, 20000));
            if (c.focus == QLatin1String("sidebarList"))
                focus->setProperty("cursorKey", QStringLiteral("alder"));
            focus->forceActiveFocus(Qt::TabFocusReason);
            ASSERT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() == focus; }, 5000)) << focusName(app).toStdString();
            ASSERT_TRUE(waitUntilAtRest(app.window(), [&] {
                const QRectF r = anchor->mapRectToScene(QRectF(0, 0, anchor->width(), anchor->height()));
                return r.x() + 1e3 * r.y() + 1e6 * r.width() + 1e9 * r.height(); // place and size at once
            }));
            // The pointer in the corner farthest from the row.
            const QRectF row = anchor->mapRectToScene(QRectF(0, 0, anchor->width(), anchor->height()));
            const QPoint far(row.center().x() < app.window()->width() / 2 ? app.window()->width() - 4 : 4,
                             row.center().y() < app.window()->height() / 2 ? app.window()->height() - 4 : 4);
            QCursor::setPos(app.window()->mapToGlobal(far));
            QTest::mouseMove(app.window(), far);
            QCoreApplication::processEvents();
            if (shiftF10)
                QTest::keyClick(app.window(), Qt::Key_F10, Qt::ShiftModifier);
            else
                QTest::keyClick(app.window(), Qt::Key_Menu);
            ASSERT_TRUE(app.waitFor([&] { return keysInPopup(app); }, 5000)) << "no menu: " << focusName(app).toStdString();
            QRectF menu;
            ASSERT_TRUE(app.waitFor([&] { return !(menu = popupWithKeys(app)).isEmpty(); }, 5000));
            const auto box = [](const QRectF& r) {
                return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
            };
            EXPECT_TRUE(row.adjusted(-4, -4, 4, 4).intersects(menu) && !menu.contains(row.center()))
                << "menu at " << box(menu) << ", row at " << box(row) << ", pointer at " << far.x() << "," << far.y();
            QTest::keyClick(app.window(), Qt::Key_Escape);
            ASSERT_TRUE(app.waitFor([&] { return !keysInPopup(app); }, 5000));
            EXPECT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() == focus; }, 5000))
                << "the keys went to " << focusName(app).toStdString();
        }
        if (c.returned) {
            SCOPED_TRACE(std::string(c.what) + " (Return)");
            QQuickItem* focus = app.item(c.focus);
            ASSERT_TRUE(focus);
            focus->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(app.window(), Qt::Key_Return);
            EXPECT_TRUE(app.waitFor(c.returned, 10000)) << app.view()->selectedArtistKey().toStdString();
        }
    }
}

// Whatever opened a panel or a dialog from the keyboard has the keys again once Escape has
// closed it, in sight in the smallest window (also far down a scrolled page): each panel and
// dialog, opened by Return or Space on a button or by the menu key and a menu item.
TEST_F(ScannedWindowApp, EscapeGivesTheKeysBackToWhatOpenedThePanel)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    auto* images = app.view()->findChild<ImageFileChooser*>();
    ASSERT_TRUE(images);
    images->setPortalBus(std::nullopt);
    app.chooser()->setAutomaticAnswer(std::nullopt);
    app.chooser()->setPortalBus(std::nullopt);
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(panels);
    UserCollectionsStore* collections = app.view()->collections();
    ASSERT_TRUE(collections->createAlbumTag(QStringLiteral("Night Drives")));
    ASSERT_TRUE(collections->createPlaylist(QStringLiteral("Night Mix")));
    app.window()->requestActivate();

    const auto named = [](const QString& name) { return [name](QQuickItem* f) { return f->objectName() == name; }; };
    // The album card's button of that name, on the card that holds that song.
    const auto onCardOf = [this](const QString& song, const QString& button) {
        return [this, song, button](QQuickItem* f) {
            if (f->property("accessibleName").toString() != button)
                return false;
            for (QQuickItem* at = app.item(QStringLiteral("track_") + song); at; at = at->parentItem()) {
                if (at->objectName().startsWith(QLatin1String("albumCard_")))
                    return within(f, at);
            }
            return false;
        };
    };
    const auto page = [this](const QString& key) {
        return [this, key] {
            if (key.startsWith(QLatin1String("__")))
                app.view()->selectSidebarKey(key);
            else
                app.view()->selectArtistRow(key);
        };
    };
    const auto panel = [this](const char* name) {
        return [this, name] { return app.view()->activePanelName() == QLatin1String(name); };
    };
    const QString allArtists = QLatin1String(kAllArtistsKey);
    QString alderAlbum;
    for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
        if (group.key == QLatin1String("alder") && !group.albums.isEmpty())
            alderAlbum = group.albums.first().key;
    }
    ASSERT_FALSE(alderAlbum.isEmpty());
    const QString pencil = QStringLiteral("Edit album details");
    struct Case {
        const char* what;
        std::function<void()> go;                 // the page (and panel) where the opener is
        std::function<bool(QQuickItem*)> opener;  // the control Tab goes to
        std::function<void()> then;               // once it has the keys, before the opening key
        int key;                                  // pressed on it
        QStringList menuPath;                     // chosen in the menu the key opens
        std::function<bool()> opened;
    };
    const QList<Case> cases{
        {"Preferences by Return", page("__home__"), named("preferencesButton"), {}, Qt::Key_Return, {}, panel("settings")},
        {"Preferences by Space", page("__home__"), named("preferencesButton"), {}, Qt::Key_Space, {}, panel("settings")},
        {"album editor by Return on the pencil, far down the page", page(allArtists), onCardOf("Cellar", pencil), {},
         Qt::Key_Return, {}, panel("editAlbum")},
        {"album editor by Space on the pencil", page("alder"), onCardOf("Dawn", pencil), {}, Qt::Key_Space, {},
         panel("editAlbum")},
        {"album editor from the album menu", page(allArtists), onCardOf("Cellar", QStringLiteral("Play album")), {},
         Qt::Key_Menu, {"Edit Album"}, panel("editAlbum")},
        {"artwork fixer from the album menu", page(allArtists), onCardOf("Cellar", QStringLiteral("Shuffle album")), {},
         Qt::Key_Menu, {"Find Better Artwork"}, panel("fixArtwork")},
        {"new tag from the album menu", page(allArtists), onCardOf("Moon", pencil), {}, Qt::Key_Menu,
         {"Add to Tag", "New Tag..."}, panel("createCollection")},
        {"track editor from the song menu, far down the page", page(allArtists), named("track_Cellar"), {}, Qt::Key_Menu,
         {"Edit details"}, panel("editTrack")},
        {"new playlist from the song menu", page(allArtists), named("track_Attic"), {}, Qt::Key_Menu,
         {"New Playlist from Song..."}, panel("createCollection")},
        {"artist editor from the sidebar menu", page(allArtists), named("sidebarList"),
         [this] {
             QQuickItem* list = app.anyItem(QStringLiteral("sidebarList"));
             for (int i = 0; i < 12 && list->property("cursorKey").toString() != QLatin1String("the birch trio"); ++i)
                 QTest::keyClick(app.window(), Qt::Key_Down);
         },
         Qt::Key_Menu, {"Edit artist"}, panel("editArtist")},
        {"collection creator by Return on Create tag", page("__tags__"), named("button:Create tag"), {}, Qt::Key_Return, {},
         panel("createCollection")},
        {"collection creator by Space on Create playlist", page("__playlists__"), named("button:Create playlist"), {},
         Qt::Key_Space, {}, panel("createCollection")},
        {"tag renamed from its card's menu", page("__tags__"), named("collectionCard:Night Drives"), {}, Qt::Key_Menu,
         {"Rename"}, panel("createCollection")},
        {"folder dialog from Preferences", [this] { app.view()->togglePreferencesPanel(); }, named("library.chooseFolder"), {},
         Qt::Key_Return, {}, [this] { return app.chooser()->isOpen(); }},
        {"picture dialog from the album editor", [panels, alderAlbum] { panels->openAlbumEditor(QStringLiteral("alder"), alderAlbum); },
         named("chooseImageButton"), {}, Qt::Key_Space, {}, [images] { return images->isOpen(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.view()->closeSidePanel();
        c.go();
        // A panel that holds the opener has slid in first.
        if (!app.view()->activePanelName().isEmpty()) {
            QQuickItem* host = app.item(QStringLiteral("sidePanelHost"));
            ASSERT_TRUE(host);
            ASSERT_TRUE(app.waitFor([&] {
                return std::abs(host->mapRectToScene(QRectF(0, 0, host->width(), host->height())).right() - app.window()->width()) < 1
                    && host->opacity() == 1;
            }, 20000));
        }
        // Tab until the opener has the keys; the page scrolls it into sight.
        QQuickItem* opener = nullptr;
        for (int i = 0; i < 120 && !opener; ++i) {
            QTest::keyClick(app.window(), Qt::Key_Tab);
            QCoreApplication::processEvents();
            QQuickItem* f = app.window()->activeFocusItem();
            if (f && c.opener(f))
                opener = f;
        }
        ASSERT_TRUE(opener) << "Tab did not reach the opener: " << focusName(app).toStdString();
        const QString panelBefore = app.view()->activePanelName();
        if (c.then)
            c.then();
        QTest::keyClick(app.window(), Qt::Key(c.key));
        if (!c.menuPath.isEmpty()) {
            ASSERT_TRUE(app.waitFor([&] { return keysInPopup(app); }, 5000)) << "no menu: " << focusName(app).toStdString();
            ASSERT_TRUE(chooseInMenu(app, c.menuPath)) << focusName(app).toStdString();
        }
        ASSERT_TRUE(app.waitFor(c.opened, 5000)) << "not opened, the keys are with " << focusName(app).toStdString();
        if (app.view()->activePanelName() != panelBefore) {
            EXPECT_TRUE(app.waitFor([&] { return keysInside(app, QStringLiteral("sidePanelHost")); }, 5000))
                << "the panel did not take the keys: " << focusName(app).toStdString();
        }
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return !c.opened(); }, 5000)) << focusName(app).toStdString();
        EXPECT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() == opener; }, 5000))
            << "the keys are with " << focusName(app).toStdString();
        EXPECT_EQ(app.view()->activePanelName(), panelBefore) << "Escape closed more than what it opened";
        ASSERT_TRUE(waitUntilAtRest(app.window(), [&] {
            const QPointF at = opener->mapToScene(QPointF(0, 0));
            return at.x() + 1000 * at.y();
        }));
        auto* ring = opener->property("focusRingItem").value<QQuickItem*>();
        QQuickItem* shown = ring ? ring : opener;
        if (QQuickItem* cut = cutBy(shown)) {
            const auto where = [](QQuickItem* i) {
                const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
                return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
            };
            ADD_FAILURE() << "the opener at " << where(shown) << " is cut by " << describe(cut).toStdString() << " at " << where(cut);
        }
    }
    app.view()->closeSidePanel();
}

namespace {

// Whether the control with the keys (or the outline drawn for it) shows the focus ring.
bool showsRing(QQuickItem* item)
{
    if (!item)
        return false;
    auto* ring = item->property("focusRingItem").value<QQuickItem*>();
    return findNamed(ring ? ring : item, QStringLiteral("focusRing")) != nullptr;
}

// Starts a song and pauses it: the now-playing bar stands over the foot of the pages.
bool loadASong(WindowApp& app)
{
    app.view()->selectArtistRow(QStringLiteral("alder"));
    if (!app.waitFor([&] { return app.item(QStringLiteral("track_Dawn")) != nullptr; }, 20000))
        return false;
    app.view()->playArtistPageAlbum(QStringLiteral("first light"));
    if (!app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 15000))
        return false;
    app.player()->pause();
    QQuickItem* dock = nullptr;
    if (!app.waitFor([&] { return (dock = app.item(QStringLiteral("nowPlayingDock"))) != nullptr; }, 15000))
        return false;
    return waitUntilAtRest(app.window(), [&] { return dock->mapToScene(QPointF(0, 0)).y() + dock->opacity(); });
}

} // namespace

// In the smallest window with a song loaded, Tab never leaves the keys under the now-playing
// bar: every control it reaches on the pages is scrolled to stand whole above the bar.
TEST_F(ScannedWindowApp, WithASongLoadedTabKeepsTheKeysAboveTheNowPlayingBar)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    UserCollectionsStore* collections = app.view()->collections();
    ASSERT_TRUE(collections->createAlbumTag(QStringLiteral("Night Drives")));
    ASSERT_TRUE(collections->createPlaylist(QStringLiteral("Night Mix")));
    ASSERT_TRUE(loadASong(app));
    QQuickItem* dock = app.item(QStringLiteral("nowPlayingDock"));
    ASSERT_TRUE(dock);
    const QRectF bar = dock->mapRectToScene(QRectF(0, 0, dock->width(), dock->height()));
    struct Scene {
        const char* what;
        std::function<void()> go;
        QString ready;
    };
    const QList<Scene> scenes{
        {"search results", [this] { app.view()->setSearchText(QStringLiteral("i")); }, QStringLiteral("track_Moon")},
        {"discover", [this] { app.view()->clearSearchField(); app.view()->selectSidebarKey(QStringLiteral("__discover__")); },
         QStringLiteral("discoverCard_First Light")},
        {"all artists", [this] { app.view()->selectSidebarKey(QLatin1String(kAllArtistsKey)); }, QStringLiteral("track_Cellar")},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        scene.go();
        ASSERT_TRUE(app.waitFor([&] { return app.item(scene.ready) != nullptr; }, 20000));
        QStringList under;
        int stops = 0;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(app.window(), Qt::Key_Tab);
            QCoreApplication::processEvents();
            QQuickItem* focused = app.window()->activeFocusItem();
            if (!focused || within(focused, dock) || !within(focused, app.item(QStringLiteral("mainSplitView"))))
                continue;
            // A list that draws its own cursor (the sidebar) is one stop as a whole.
            if (focused->inherits("QQuickListView") && !focused->property("focusRingItem").isValid())
                continue;
            ++stops;
            auto* ring = focused->property("focusRingItem").value<QQuickItem*>();
            QQuickItem* shown = ring ? ring : focused;
            auto where = [&] { return shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height())); };
            auto hidden = [&] {
                const QRectF h = where().intersected(bar);
                return h.width() > 1 && h.height() > 1;
            };
            // A page still being built grows under the focus, and shows it again as it grows.
            if (hidden())
                app.waitFor([&] { return !hidden(); }, 2 * FocusInView::kFollowMs);
            if (hidden())
                under.append(describe(focused) + QStringLiteral(" at y %1..%2").arg(where().top()).arg(where().bottom()));
        }
        EXPECT_GT(stops, 5);
        under.removeDuplicates();
        EXPECT_TRUE(under.isEmpty()) << "under the now-playing bar (from y " << bar.top() << "): "
                                     << under.join(QStringLiteral(", ")).toStdString();
    }
}

// The album editor's Save and the artwork fixer's Use Selected Artwork, pressed by keyboard,
// change the album, and the page it was opened from is built again: the keys come back to the
// same place in the new page, with the ring, and Tab goes on from there.
TEST_F(ScannedWindowApp, AConfirmingButtonGivesTheKeysBackToTheSamePlaceInTheNewPage)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    app.window()->requestActivate();
    auto* panels = app.view()->findChild<PanelsController*>();
    ASSERT_TRUE(panels);
    offerArtwork(web, panels, 1);
    const auto onCard = [](const QString& card, const QString& button) {
        return [card, button](QQuickItem* f) {
            if (f->property("accessibleName").toString() != button)
                return false;
            for (QQuickItem* at = f; at; at = at->parentItem()) {
                if (at->objectName() == card)
                    return true;
            }
            return false;
        };
    };
    struct Case {
        const char* what;
        QString card;                  // the album's card
        QString button;                // the control Tab goes to
        int key;                       // pressed on it
        QStringList menuPath;          // chosen in the menu it opens
        const char* panel;
        std::function<void()> edit;    // in the panel, before Return
    };
    const QList<Case> cases{
        {"Save in the album editor, a new year", QStringLiteral("albumCard_first light"), QStringLiteral("Edit album details"),
         Qt::Key_Return, {}, "editAlbum",
         [this] {
             std::optional<AlbumEditDraft> d = app.view()->albumEditDraft();
             ASSERT_TRUE(d);
             d->releaseYear = QStringLiteral("2004");
             app.view()->setAlbumEditDraft(d);
         }},
        {"Use Selected Artwork from the album menu", QStringLiteral("albumCard_first light"), QStringLiteral("Shuffle album"),
         Qt::Key_Menu, {"Find Better Artwork"}, "fixArtwork",
         [&] {
             ASSERT_TRUE(app.waitFor([&] { return panels->artworkOptions()->options().size() == 1; }, 20000));
             // The choice by keyboard: Tab to its tile, Space.
             ASSERT_TRUE(tabUntil(app, [&](const QString&) {
                 QQuickItem* f = app.window()->activeFocusItem();
                 return f && f->property("option").isValid() && f->property("selected").isValid();
             }));
             QTest::keyClick(app.window(), Qt::Key_Space);
             QQuickItem* confirm = app.anyItem(QStringLiteral("confirmButton"));
             ASSERT_TRUE(confirm);
             ASSERT_TRUE(app.waitFor([&] { return confirm->isEnabled(); }, 5000));
             // Return on a tile chooses it: the button is reached by Tab, and Return presses it.
             ASSERT_TRUE(tabUntil(app, [&](const QString&) { return app.window()->activeFocusItem() == confirm; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.view()->closeSidePanel();
        app.view()->selectArtistRow(QStringLiteral("alder"));
        ASSERT_TRUE(app.waitFor([&] { return app.item(c.card) != nullptr; }, 20000));
        QQuickItem* opener = nullptr;
        const auto wanted = onCard(c.card, c.button);
        for (int i = 0; i < 80 && !opener; ++i) {
            QTest::keyClick(app.window(), Qt::Key_Tab);
            QCoreApplication::processEvents();
            QQuickItem* f = app.window()->activeFocusItem();
            if (f && wanted(f))
                opener = f;
        }
        ASSERT_TRUE(opener) << "Tab did not reach the opener: " << focusName(app).toStdString();
        QPointer<QQuickItem> before(opener);
        QSignalSpy published(app.library(), &LibraryScannerViewModel::tracksChanged);
        QTest::keyClick(app.window(), Qt::Key(c.key));
        if (!c.menuPath.isEmpty()) {
            ASSERT_TRUE(app.waitFor([&] { return keysInPopup(app); }, 5000)) << "no menu: " << focusName(app).toStdString();
            ASSERT_TRUE(chooseInMenu(app, c.menuPath)) << focusName(app).toStdString();
        }
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == QLatin1String(c.panel); }, 5000));
        ASSERT_TRUE(app.waitFor([&] { return keysInside(app, QStringLiteral("sidePanelHost")); }, 5000)) << focusName(app).toStdString();
        ASSERT_NO_FATAL_FAILURE(c.edit());
        QTest::keyClick(app.window(), Qt::Key_Return);
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000)) << "Return did not confirm";
        // The change is saved and shown: the page's cards are new ones.
        ASSERT_TRUE(app.waitFor([&] { return published.count() > 0 && !before; }, 30000))
            << "the page was not built again";
        const auto backInPlace = [&] {
            QQuickItem* f = app.window()->activeFocusItem();
            return f && wanted(f) && showsRing(f);
        };
        EXPECT_TRUE(app.waitFor(backInPlace, 10000)) << "the keys are with " << focusName(app).toStdString();
        ASSERT_TRUE(waitUntilAtRest(app.window(), [&] {
            QQuickItem* f = app.window()->activeFocusItem();
            return f ? f->mapToScene(QPointF(0, 0)).y() : -1.0;
        }));
        EXPECT_TRUE(backInPlace()) << "the keys did not stay: " << focusName(app).toStdString();
    }
    app.view()->closeSidePanel();
}

// The error alert is answered with Return (when it comes up, and with OK chosen by Tab) as with
// Space and Escape; the keys then go back to the button that led to it, with the ring.
TEST_F(ScannedWindowApp, TheErrorAlertAnswersReturnAndGivesTheKeysBack)
{
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.dismissPolishOffer());
    app.window()->requestActivate();
    // No backup differs from the library: Restore is refused with the alert.
    QDir backups(AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
    for (const QString& name : backups.entryList(QDir::Files))
        ASSERT_TRUE(backups.remove(name));
    app.view()->togglePreferencesPanel();
    ASSERT_TRUE(app.waitFor([&] { return keysInside(app, QStringLiteral("sidePanelHost")); }, 10000));
    QQuickItem* restore = nullptr;
    ASSERT_TRUE(tabUntil(app, [&](const QString&) {
        QQuickItem* f = app.window()->activeFocusItem();
        if (f && f->property("text").toString() == QLatin1String("Restore Metadata Backup"))
            restore = f;
        return restore != nullptr;
    }));
    struct Case {
        const char* what;
        std::function<void()> answer;
    };
    const auto press = [this](Qt::Key key) { return [this, key] { QTest::keyClick(app.window(), key); }; };
    const auto onOK = [this](Qt::Key key) {
        return [this, key] {
            ASSERT_TRUE(tabUntil(app, [&](const QString&) {
                QQuickItem* f = app.window()->activeFocusItem();
                return f && f->objectName() == QLatin1String("scanFailedAlertOK");
            }, nullptr, false, 6));
            QTest::keyClick(app.window(), key);
        };
    };
    const QList<Case> cases{
        {"Return as it comes up", press(Qt::Key_Return)},
        {"Enter as it comes up", press(Qt::Key_Enter)},
        {"Return on OK chosen by Tab", onOK(Qt::Key_Return)},
        {"Space on OK chosen by Tab", onOK(Qt::Key_Space)},
        {"Escape", press(Qt::Key_Escape)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(app.window()->activeFocusItem(), restore) << focusName(app).toStdString();
        QTest::keyClick(app.window(), Qt::Key_Space);
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("scanFailedAlertText")) != nullptr; }, 20000))
            << "no alert";
        ASSERT_TRUE(app.waitFor([&] { return keysInPopup(app); }, 5000)) << focusName(app).toStdString();
        ASSERT_NO_FATAL_FAILURE(c.answer());
        EXPECT_TRUE(app.waitFor([&] { return !app.view()->scannerErrorAlertIsPresented(); }, 5000)) << "the alert stays";
        EXPECT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() == restore && showsRing(restore); }, 5000))
            << "the keys are with " << focusName(app).toStdString();
        EXPECT_EQ(app.view()->activePanelName(), QStringLiteral("settings")) << "the answer reached the panel under the alert";
    }
    app.view()->closeSidePanel();
}

// The menu bar by keyboard: F10, or Alt alone, opens its menu with the first row chosen, the
// arrows and Return work in it, Escape (or F10 again) closes it and gives the keys back.
TEST_F(ScannedWindowApp, TheMenuBarOpensFromTheKeyboard)
{
    ASSERT_TRUE(app.dismissPolishOffer());
    app.window()->requestActivate();
    app.view()->selectSidebarKey(QStringLiteral("__home__"));
    ASSERT_TRUE(tabUntil(app, [&](const QString&) {
        QQuickItem* f = app.window()->activeFocusItem();
        return f && f->objectName() == QLatin1String("preferencesButton");
    }));
    QQuickItem* before = app.window()->activeFocusItem();
    const auto menuOpen = [&] { return openMenu(app, QStringLiteral("applicationMenu")) != nullptr; };
    const auto firstRowChosen = [&] {
        QObject* menu = openMenu(app, QStringLiteral("applicationMenu"));
        return menu && menu->property("currentIndex").toInt() == 0 && keysInPopup(app);
    };
    struct Case {
        const char* what;
        std::function<void()> open;
        std::function<void()> close;
    };
    const auto f10 = [this] { QTest::keyClick(app.window(), Qt::Key_F10); };
    const auto alt = [this] {
        QTest::keyPress(app.window(), Qt::Key_Alt, Qt::AltModifier);
        QTest::keyRelease(app.window(), Qt::Key_Alt, Qt::NoModifier);
    };
    const auto escape = [this] { QTest::keyClick(app.window(), Qt::Key_Escape); };
    const QList<Case> cases{
        {"F10, then Escape", f10, escape},
        {"F10, then F10 again", f10, f10},
        {"Alt alone, then Escape", alt, escape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.open();
        ASSERT_TRUE(app.waitFor(firstRowChosen, 5000)) << "the keys are with " << focusName(app).toStdString();
        QTest::keyClick(app.window(), Qt::Key_Down);
        QCoreApplication::processEvents();
        EXPECT_EQ(openMenu(app, QStringLiteral("applicationMenu"))->property("currentIndex").toInt(), 1);
        c.close();
        EXPECT_TRUE(app.waitFor([&] { return !menuOpen(); }, 5000));
        EXPECT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() == before; }, 5000))
            << "the keys are with " << focusName(app).toStdString();
    }
    // Alt as part of a shortcut (Alt with another key) does not open the menu.
    QTest::keyPress(app.window(), Qt::Key_Alt, Qt::AltModifier);
    QTest::keyClick(app.window(), Qt::Key_X, Qt::AltModifier);
    QTest::keyRelease(app.window(), Qt::Key_Alt, Qt::NoModifier);
    QCoreApplication::processEvents();
    EXPECT_FALSE(menuOpen());
    // Return on a row acts: the license window opens from the menu's second row.
    f10();
    ASSERT_TRUE(app.waitFor(firstRowChosen, 5000));
    QTest::keyClick(app.window(), Qt::Key_Down);
    QTest::keyClick(app.window(), Qt::Key_Return);
    EXPECT_TRUE(app.waitFor([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == QLatin1String("VireoLicenseWindow") && w->isVisible())
                return true;
        return false;
    }, 10000)) << "Return on Show License did nothing";
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName() == QLatin1String("VireoLicenseWindow"))
            w->hide();
}

#include "WindowAppTests.moc"
