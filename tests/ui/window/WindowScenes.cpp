// Draws every state of the main window into PNG files: window-scenes <folder> <dark|light>.
// Runs the real application object with its data in the XDG folders the caller set.
#include "SettledPicture.h"
#include "WindowAppDriver.h"

#include "browse/UserCollectionsStore.h"
#include "fakeweb/FakeWebServer.h"
#include "fakeweb/HeldAnswers.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "ui/panels/EditorModels.h"
#include "ui/panels/PanelsController.h"
#include "ui/window/WindowText.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QCoroTask>
#include <QImage>
#include <QProcess>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace vireo;
using namespace vireo::test;

namespace {
QString outDir;
QString suffix;
WindowApp* app = nullptr;

// Waits until the window's picture stands still (every animation over).
void settle(int = 0)
{
    test::settledPicture([] { return app->window()->grabWindow(); });
}

// A spinner never stands still: wait for it to have faded in instead (while the scene lasts).
void waitForSpinner(const QString& name, const std::function<bool()>& lasting = [] { return true; })
{
    WindowApp::waitFor([&] {
        if (!lasting())
            return true;
        QQuickItem* spinner = app->item(name);
        auto* drawn = spinner ? spinner->property("contentItem").value<QQuickItem*>() : nullptr;
        return drawn && drawn->isVisible() && drawn->opacity() >= 1.0;
    }, 20000);
}

// `before` runs right before the grab, with no event-loop turn between, so a running scan
// cannot replace the state a scene sets up.
void shoot(const QString& name, bool wait = true, const std::function<void()>& before = {})
{
    if (wait)
        settle();
    if (before)
        before();
    const QImage image = app->window()->grabWindow();
    const QString path = outDir + QLatin1Char('/') + name + QLatin1Char('-') + suffix + QStringLiteral(".png");
    if (!image.save(path))
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
}

bool waitState(const char* state, int ms = 60000)
{
    return WindowApp::waitFor([&] { return app->view()->contentState() == QLatin1String(state); }, ms);
}
} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo"));
    if (argc != 3) {
        std::fprintf(stderr, "usage: window-scenes <folder> <dark|light>\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    suffix = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outDir);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), suffix == QLatin1String("dark"));
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));

    QTemporaryDir work;
    const QString music = work.path() + QStringLiteral("/Music");
    const QString empty = work.path() + QStringLiteral("/Empty");
    QDir().mkpath(empty);
    if (!makeDemoMusic(music, 0.6)) {
        std::fprintf(stderr, "ffmpeg could not make the demo music\n");
        return 1;
    }

    // Web look-ups go to a stand-in on 127.0.0.1, never out; it answers at once with nothing
    // found, except while a scene holds its answers.
    auto answers = std::make_shared<AnswerGate>();
    answers->open();
    FakeWebServer web;
    if (!web.start())
        return 1;
    web.setHandler([answers](const RecordedRequest& r) -> std::optional<FakeResponse> {
        answers->wait();
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path == "/ws/2/release")
            return FakeResponse::json(R"({"releases":[]})");
        if (r.path == "/ws/2/recording")
            return FakeResponse::json(R"({"recordings":[]})");
        return FakeResponse::statusOnly(404);
    });
    web.pointWebServicesHere();

    WindowApp driver;
    app = &driver;
    if (!driver.start())
        return 1;
    driver.window()->resize(1100, 720);
    // The saved library loads at once; catch the first frame while it does.
    if (driver.view()->contentState() == QLatin1String("loading")) {
        QCoreApplication::processEvents();
        shoot(QStringLiteral("01-loading"), false);
    }
    waitState("folderRequired");
    shoot(QStringLiteral("02-onboarding"));

    // An empty folder: "No Tracks Loaded".
    driver.chooser()->setAutomaticAnswer(empty);
    driver.view()->requestLibraryFolder();
    waitState("empty");
    driver.view()->polishWizardClosed();
    shoot(QStringLiteral("03-no-tracks"));

    // A folder that vanished: the scan-failed alert.
    driver.library()->startScan(work.path() + QStringLiteral("/Gone"), false, true);
    WindowApp::waitFor([&] { return driver.view()->scannerErrorAlertIsPresented(); });
    shoot(QStringLiteral("04-scan-failed-alert"));
    driver.view()->dismissScannerError();


    // Scanning with and without a total: a folder of thousands of songs (links to one demo file)
    // keeps the first scan's page up while its pictures are taken; the demo folder's few songs
    // would be read and shown before.
    const QString many = work.path() + QStringLiteral("/Many");
    QDir().mkpath(many);
    QDirIterator found(music, {QStringLiteral("*.mp3"), QStringLiteral("*.m4a"), QStringLiteral("*.flac")}, QDir::Files,
                       QDirIterator::Subdirectories);
    if (!found.hasNext()) {
        std::fprintf(stderr, "no song in the demo folder\n");
        return 1;
    }
    const QFileInfo song(found.next());
    for (int i = 0; i < 6000; ++i) {
        const QString link = many + QStringLiteral("/%1 %2").arg(i, 4, 10, QLatin1Char('0')).arg(song.fileName());
        if (::link(QFile::encodeName(song.absoluteFilePath()).constData(), QFile::encodeName(link).constData()) != 0) {
            std::perror("link");
            return 1;
        }
    }
    // A full rescan stays behind its progress; a first scan shows what it has read (below).
    driver.library()->startScan(many, true, true);
    waitState("scanning", 10000);
    const auto progress = [&](qint64 current, qint64 total, const char* text) {
        return [&driver, current, total, text] {
            driver.library()->updateProgress(current, total, QString::fromLatin1(text));
            // The views show a count at most a few times a second; the picture wants this one now.
            for (const char* name : {"scanProgressView", "lookupProgressStrip"}) {
                if (QQuickItem* view = app->item(QString::fromLatin1(name)))
                    view->setProperty("shownCurrent", double(current));
            }
        };
    };
    progress(4, 9, "Reading tags")();
    shoot(QStringLiteral("05-scanning-progress"), true, progress(4, 9, "Reading tags"));
    progress(0, 0, "Preparing library scan")();
    waitForSpinner(QStringLiteral("scanSpinner"), [&] { return driver.view()->contentState() == QLatin1String("scanning"); });
    shoot(QStringLiteral("06-scanning-no-total"), false, progress(0, 0, "Preparing library scan"));
    driver.library()->cancelScan();
    WindowApp::waitFor([&] { return !driver.library()->isScanning(); });
    // A first scan of a large folder: the library it has read so far, under its progress.
    driver.library()->startScan(many, false, true);
    WindowApp::waitFor([&] { return driver.view()->contentState() == QLatin1String("browser") && app->item(QStringLiteral("lookupProgressStrip")); });
    progress(2400, 6000, "Reading tags")();
    shoot(QStringLiteral("06-first-scan-shows-what-it-read"), true, progress(2400, 6000, "Reading tags"));
    driver.library()->cancelScan();
    WindowApp::waitFor([&] { return !driver.library()->isScanning(); });
    // What that scan saved goes again, with the backups it left, so the scenes below start from
    // an empty library as before.
    driver.library()->startScan(empty, false, true);
    WindowApp::waitFor([&] { return !driver.library()->isScanning() && driver.library()->tracks().isEmpty(); });
    driver.waitForWholeScan(0);
    QDir backups(AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
    for (const QString& name : backups.entryList(QDir::Files))
        backups.remove(name);
    const qint64 musicScansBefore = driver.library()->finishedScanID();
    driver.library()->startScan(music, false, true);
    waitState("browser");
    WindowApp::waitFor([&] { return driver.browsing()->groupedTracks().size() == 3; });
    driver.waitForWholeScan(musicScansBefore + 1);
    shoot(QStringLiteral("07-polish-wizard"));
    driver.dismissPolishOffer();

    // Every backup so far holds no songs: a restore is refused, under its own title.
    QCoro::connect(driver.library()->restoreLatestMetadataBackup(), driver.window(), [] {});
    WindowApp::waitFor([&] { return driver.view()->scannerErrorAlertIsPresented(); });
    shoot(QStringLiteral("07-restore-refused-alert"));
    driver.view()->dismissScannerError();

    driver.view()->selectSidebarKey(QStringLiteral("__discover__"));
    shoot(QStringLiteral("08-discover"));
    driver.view()->selectSidebarKey(QStringLiteral("__home__"));
    shoot(QStringLiteral("09-home-dashboard"));
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    shoot(QStringLiteral("10-artist-two-discs"));

    // Collections and search.
    UserCollectionsStore* collections = driver.view()->collections();
    collections->createAlbumTag(QStringLiteral("Night Drives"), QStringLiteral("alder|first light"));
    collections->createPlaylist(QStringLiteral("Night Mix"));
    driver.view()->setSearchText(QStringLiteral("night"));
    WindowApp::waitFor([&] { return driver.view()->debouncedSearchText() == QLatin1String("night"); });
    shoot(QStringLiteral("11-search-collections"));
    driver.view()->setSearchText(QStringLiteral("zzzz"));
    WindowApp::waitFor([&] { return driver.view()->debouncedSearchText() == QLatin1String("zzzz"); });
    shoot(QStringLiteral("12-no-matches"));
    driver.view()->clearSearchField();

    // Context menus.
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    settle();
    // The album menu lives in its card, a delegate with no object parent: look it up from the
    // card. The artist menu is the sidebar's own, shared by its rows.
    QQuickItem* card = driver.item(QStringLiteral("albumCard_two rooms"));
    QQuickItem* sidebar = driver.item(QStringLiteral("sidebarList"));
    if (QObject* menu = card ? card->findChild<QObject*>(QStringLiteral("albumContextMenu")) : nullptr) {
        menu->setProperty("x", 420);
        menu->setProperty("y", 40);
        QMetaObject::invokeMethod(menu, "open");
        shoot(QStringLiteral("13-album-context-menu"));
        QMetaObject::invokeMethod(menu, "close");
    }
    QQuickItem* sidebarRoot = sidebar ? sidebar->parentItem() : nullptr;
    QQuickItem* row = driver.item(QStringLiteral("artistRow_birch trio"));
    if (QObject* menu = sidebarRoot ? sidebarRoot->findChild<QObject*>(QStringLiteral("artistContextMenu")) : nullptr) {
        // Where a right click on the row opens it.
        const QPointF at = row ? row->mapToItem(sidebarRoot, QPointF(30, row->height())) : QPointF(40, 140);
        menu->setProperty("x", at.x());
        menu->setProperty("y", at.y());
        QMetaObject::invokeMethod(menu, "open");
        shoot(QStringLiteral("14-artist-context-menu"));
        QMetaObject::invokeMethod(menu, "close");
    }

    // Playing, then the side panel over the blurred window.
    driver.view()->playArtistPageAlbum(QStringLiteral("two rooms"));
    WindowApp::waitFor([&] { return driver.view()->hasCurrentTrack(); }, 5000);
    shoot(QStringLiteral("15-now-playing"));
    driver.view()->setActivePanelName(QStringLiteral("settings"));
    settle(400);
    shoot(QStringLiteral("16-panel-open-blur"));
    driver.view()->closeSidePanel();
    settle(400);

    // A right click on a song: the song menu alone, with the playlists to add the song to (one
    // holds the song already: checked and disabled).
    for (const LocalTrack& t : driver.library()->tracks()) {
        if (t.title == QLatin1String("Stair") && !collections->playlists().isEmpty())
            driver.view()->appendTrackToPlaylist(t.url, collections->playlists().first().id);
    }
    collections->createPlaylist(QStringLiteral("Morning Mix"));
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    settle();
    driver.click(QStringLiteral("track_Stair"), Qt::RightButton);
    shoot(QStringLiteral("17-song-menu"));
    QTest::keyClick(driver.window(), Qt::Key_Escape);

    // By keyboard, the pointer parked in a far corner: a song's and a tagged album's menus open
    // at their rows.
    const auto menuByKeyboard = [&](QQuickItem* row, const QString& name) {
        if (!row)
            return;
        const QPoint corner(4, driver.window()->height() - 4);
        QCursor::setPos(driver.window()->mapToGlobal(corner));
        QTest::mouseMove(driver.window(), corner);
        row->forceActiveFocus(Qt::TabFocusReason);
        settle();
        QTest::keyClick(driver.window(), Qt::Key_Menu);
        shoot(name);
        QTest::keyClick(driver.window(), Qt::Key_Escape);
    };
    menuByKeyboard(driver.item(QStringLiteral("track_Hall")), QStringLiteral("17a-song-menu-by-keyboard"));
    if (const std::optional<QString> tag = collections->createAlbumTag(QStringLiteral("Keyboard Picks"), QStringLiteral("birch trio|two rooms"))) {
        driver.view()->selectSidebarKey(tagSelectionKey(*tag));
        WindowApp::waitFor([&] { return driver.item(QStringLiteral("tagRow:Two Rooms")) != nullptr; }, 5000);
        menuByKeyboard(driver.item(QStringLiteral("tagRow:Two Rooms")), QStringLiteral("17c-tagged-album-menu-by-keyboard"));
        collections->deleteAlbumTag(*tag);
    }

    // The smallest window, the dock over a long list (every album), expanded and collapsed.
    driver.window()->resize(740, 560);
    driver.view()->selectSidebarKey(QStringLiteral("__all_artists__"));
    shoot(QStringLiteral("18-minimum-size-dock"));
    driver.player()->setPlayerCollapsed(true);
    settle(500);
    shoot(QStringLiteral("19-minimum-size-dock-collapsed"));
    // Discover with a few albums on its shelves, at the smallest size.
    driver.view()->selectSidebarKey(QStringLiteral("__discover__"));
    shoot(QStringLiteral("20-minimum-size-discover"));
    // A card the keys are on shows its ring and its buttons.
    if (QQuickItem* shelf = driver.item(QStringLiteral("discoverShelfRow"))) {
        QQuickItem* first = nullptr;
        for (QQuickItem* child : shelf->property("contentItem").value<QQuickItem*>()->childItems()) {
            if (child->isVisible() && child->objectName().startsWith(QLatin1String("discoverCard_")) && (!first || child->x() < first->x()))
                first = child;
        }
        if (first)
            first->forceActiveFocus(Qt::TabFocusReason);
    }
    shoot(QStringLiteral("20a-minimum-size-discover-card-focused"));
    driver.view()->setSelectedDiscoverTabName(QStringLiteral("recentlyPlayed"));
    shoot(QStringLiteral("21-minimum-size-discover-played"));
    // Ten matching tags and playlists beside the matching albums, and the Tags page, at the
    // smallest size.
    for (int i = 1; i <= 5; ++i) {
        collections->createAlbumTag(QStringLiteral("Light Shelf %1").arg(i));
        collections->createPlaylist(QStringLiteral("Light Mix %1").arg(i));
    }
    driver.view()->setSearchText(QStringLiteral("light"));
    WindowApp::waitFor([&] { return driver.view()->debouncedSearchText() == QLatin1String("light"); });
    shoot(QStringLiteral("21a-minimum-size-search-collections"));
    driver.view()->clearSearchField();
    driver.view()->selectSidebarKey(QStringLiteral("__tags__"));
    shoot(QStringLiteral("21b-minimum-size-tags"));
    driver.player()->setPlayerCollapsed(false);
    driver.window()->resize(1100, 720);

    // The in-window folder dialog (no desktop folder chooser here), opened in ~/Music.
    qputenv("HOME", work.path().toLocal8Bit());
    driver.chooser()->setPortalBus(std::nullopt);
    driver.chooser()->setAutomaticAnswer(std::nullopt);
    driver.view()->requestLibraryFolder();
    shoot(QStringLiteral("22-folder-dialog"));
    driver.click(QStringLiteral("folderRow_The Birch Trio"));
    shoot(QStringLiteral("23-folder-dialog-picked"));
    driver.chooser()->finish(QString());

    // The album editor's Choose Image in the window's own dialog, opened in ~/Pictures, a picture picked.
    QDir().mkpath(work.path() + QStringLiteral("/Pictures/Holiday"));
    for (const char* name : {"cover front.png", "scan #2.jpg"}) {
        QImage picture(32, 32, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        picture.save(work.path() + QStringLiteral("/Pictures/") + QLatin1String(name));
    }
    if (auto* images = driver.view()->findChild<ImageFileChooser*>()) {
        images->setPortalBus(std::nullopt);
        if (auto* panels = driver.view()->findChild<PanelsController*>()) {
            for (const ArtistGroup& group : driver.browsing()->groupedTracks()) {
                if (group.key == QLatin1String("alder") && !group.albums.isEmpty())
                    panels->albumEditor()->open(group.key, group.artist, group.albums.first());
            }
            settle(400);
            panels->albumEditor()->chooseImage();
            settle();
            driver.click(QStringLiteral("imageRow_cover front.png"));
            shoot(QStringLiteral("23a-image-dialog"));
            images->finish(QString());
            driver.view()->closeSidePanel();
            settle(400);
        }
    }


    // A track that cannot be played: the bar says why, at the usual and the smallest size.
    const QString broken = work.path() + QStringLiteral("/Broken Song.mp3");
    QFile garbage(broken);
    if (garbage.open(QIODevice::WriteOnly))
        garbage.write(QByteArray("this is not audio at all\n").repeated(64));
    garbage.close();
    LocalTrack bad;
    bad.url = broken;
    bad.title = QStringLiteral("Broken Song");
    bad.artist = QStringLiteral("Alder");
    bad.album = QStringLiteral("First Light");
    bad.fileExtension = QStringLiteral("MP3");
    driver.player()->playQueue({bad}, 0);
    WindowApp::waitFor([&] { return !driver.player()->errorMessage().isEmpty(); }, 15000);
    shoot(QStringLiteral("24-now-playing-failed"));
    const QSize usual = driver.window()->size();
    driver.window()->resize(740, 560);
    shoot(QStringLiteral("25-now-playing-failed-smallest"));
    driver.window()->resize(usual);
    driver.player()->pause();

    // A rescan whose web look-ups wait for their answers: the library stays usable under the strip.
    answers->setOpen(false);
    driver.library()->startScan(music, false, true);
    WindowApp::waitFor([&] { return driver.library()->isLookingUp() && !driver.library()->isScanning(); }, 20000);
    waitState("browser");
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    shoot(QStringLiteral("26-lookup-strip"), true, progress(3, 8, "Checking iTunes artwork"));
    progress(0, 0, "Enriching new music")();
    waitForSpinner(QStringLiteral("lookupSpinner"));
    shoot(QStringLiteral("27-lookup-strip-no-total"), false, progress(0, 0, "Enriching new music"));
    answers->open();
    WindowApp::waitFor([&] { return !driver.library()->isLookingUp(); });

    // Preferences: the mini player's position list open, the pointer on an option.
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), true);
    driver.view()->setActivePanelName(QStringLiteral("settings"));
    settle(400);
    if (QQuickItem* scroller = driver.item(QStringLiteral("preferencesScroller")))
        scroller->setProperty("contentY", std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height()));
    settle();
    if (QQuickItem* picker = driver.item(QStringLiteral("miniPlayerPosition"))) {
        auto* popup = picker->property("popup").value<QObject*>();
        QMetaObject::invokeMethod(popup, "open");
        settle();
        if (QQuickItem* option = driver.item(QStringLiteral("positionOption_bottom_left")))
            QTest::mouseMove(driver.window(), option->mapToScene(QPointF(option->width() / 2, option->height() / 2)).toPoint());
        shoot(QStringLiteral("28-preferences-position-list"));
        QMetaObject::invokeMethod(popup, "close");
    }
    driver.view()->closeSidePanel();
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
    settle(400);

    // The application menu.
    if (auto* appMenu = driver.window()->findChild<QObject*>(QStringLiteral("applicationMenu"))) {
        QMetaObject::invokeMethod(appMenu, "open");
        shoot(QStringLiteral("29-application-menu"));
        QMetaObject::invokeMethod(appMenu, "close");
    }

    // The dashboard at the smallest width; a Discover card under the pointer at the shelf's end.
    driver.window()->resize(740, 560);
    driver.view()->selectSidebarKey(QStringLiteral("__home__"));
    shoot(QStringLiteral("30-minimum-size-home"));
    driver.window()->resize(1100, 720);
    driver.view()->selectSidebarKey(QStringLiteral("__discover__"));
    settle();
    if (QQuickItem* shelf = driver.item(QStringLiteral("discoverShelfRow"))) {
        QQuickItem* last = nullptr;
        for (QQuickItem* child : shelf->property("contentItem").value<QQuickItem*>()->childItems()) {
            if (child->isVisible() && child->objectName().startsWith(QLatin1String("discoverCard_")) && (!last || child->x() > last->x()))
                last = child;
        }
        if (last)
            QTest::mouseMove(driver.window(), last->mapToScene(QPointF(last->width() / 2, last->height() / 2)).toPoint());
        shoot(QStringLiteral("31-discover-card-hover"));
        QTest::mouseMove(driver.window(), QPoint(5, 5));
    }

    // An album editor with a long album name in its field.
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    settle();
    for (const LocalTrack& t : driver.library()->tracks()) {
        if (t.title == QLatin1String("Hall")) {
            driver.view()->openTrackEditorRequested(t.url);
            break;
        }
    }
    settle(400);
    if (QQuickItem* field = driver.item(QStringLiteral("field:Album")))
        field->setProperty("text", QStringLiteral("Two Rooms and a Very Long Subtitle That Does Not Fit"));
    shoot(QStringLiteral("32-editor-long-field"));
    driver.view()->closeSidePanel();
    settle(400);

    // The smallest window with the dock, every list scrolled to its end: the last rows stand
    // clear of the dock.
    driver.view()->selectArtistRow(QStringLiteral("birch trio"));
    driver.view()->playArtistPageAlbum(QStringLiteral("two rooms"));
    WindowApp::waitFor([&] { return driver.view()->hasCurrentTrack(); }, 5000);
    driver.player()->pause();
    driver.player()->setPlayerCollapsed(false);
    driver.window()->resize(740, 560);
    const auto scrollToEnd = [&](const char* name) {
        for (int i = 0; i < 4; ++i) {
            settle();
            QQuickItem* list = driver.item(QString::fromLatin1(name));
            if (!list)
                return;
            const auto number = [&](const char* p) { return list->property(p).toDouble(); };
            list->setProperty("contentY", std::max(number("originY"), number("originY") + number("contentHeight")
                                                                          + number("bottomMargin") - list->height()));
        }
    };
    const struct {
        const char* key;
        const char* page;
        const char* scene;
    } ends[] = {
        {"__all_artists__", "artistPage", "33-minimum-size-end-of-all-artists"},
        {"__discover__", "discoverPage", "34-minimum-size-end-of-discover"},
        {"__home__", "homeDashboard", "35-minimum-size-end-of-home"},
    };
    for (const auto& end : ends) {
        driver.view()->selectSidebarKey(QString::fromLatin1(end.key));
        scrollToEnd(end.page);
        scrollToEnd("sidebarList");
        shoot(QString::fromLatin1(end.scene));
    }
    driver.window()->resize(1100, 720);

    // Names in right-to-left scripts beside their pictures, the window left to right.
    const QString scripts = work.path() + QStringLiteral("/Scripts");
    {
        const QString hebrewArtist = QString::fromUtf8("\u05E0\u05E2\u05DE\u05D4 \u05DC\u05D5\u05D9");
        const QString arabicAlbum = QString::fromUtf8("\u0627\u0644\u0644\u064A\u0644");
        const QStringList titles{QString::fromUtf8("\u05E9\u05D9\u05E8 \u05D1\u05D5\u05E7\u05E8"),
                                 QString::fromUtf8("\u0623\u063A\u0646\u064A\u0629"), QStringLiteral("Evening")};
        for (int i = 0; i < titles.size(); ++i) {
            const QString path = scripts + QStringLiteral("/A/%1.mp3").arg(i + 1);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QProcess::execute(QStringLiteral("ffmpeg"),
                              {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a",
                               "libmp3lame", "-metadata", "artist=" + hebrewArtist, "-metadata", "album=" + arabicAlbum,
                               "-metadata", "title=" + titles[i], "-metadata", QStringLiteral("track=%1").arg(i + 1), path});
        }
        QProcess::execute(QStringLiteral("ffmpeg"),
                          {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a",
                           "libmp3lame", "-metadata", "artist=Cedar", "-metadata", "album=Scripts", "-metadata",
                           "title=Morning", "-metadata", "track=1", scripts + QStringLiteral("/Cedar.mp3")});
        const qint64 scansBefore = driver.library()->finishedScanID();
        driver.library()->startScan(scripts, false, true);
        // Its look-ups are over and the polish offer made: the library page stands alone.
        WindowApp::waitFor([&] { return !driver.library()->isScanning() && !driver.library()->isLookingUp()
                                        && driver.view()->contentState() == QLatin1String("browser")
                                        && driver.library()->tracks().size() == 4; }, 60000);
        driver.waitForWholeScan(scansBefore + 1);
        driver.dismissPolishOffer();
        for (const ArtistGroup& group : driver.browsing()->groupedTracks()) {
            if (group.artist == hebrewArtist && !group.albums.isEmpty()) {
                driver.view()->selectArtistRow(group.key);
                driver.view()->playArtistPageAlbum(group.albums.first().key);
                WindowApp::waitFor([&] { return driver.view()->hasCurrentTrack(); }, 5000);
                driver.player()->pause();
            }
        }
        shoot(QStringLiteral("36-right-to-left-names"));
    }

    // The License window.
    driver.shell->showLicensePanel();
    QQuickWindow* license = nullptr;
    WindowApp::waitFor([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->objectName() == QLatin1String("VireoLicenseWindow") && w->isExposed())
                license = qobject_cast<QQuickWindow*>(w);
        }
        return license != nullptr;
    }, 10000);
    if (license) {
        test::settledPicture([&] { return license->grabWindow(); });
        license->grabWindow().save(outDir + QStringLiteral("/37-license-") + suffix + QStringLiteral(".png"));
        license->close();
    }
    app = nullptr;
    return 0;
}
