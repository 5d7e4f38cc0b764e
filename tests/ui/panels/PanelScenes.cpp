// Draws every panel and page of Vireo.Panels over a small demo library and writes one PNG per
// scene and appearance into the given folder. Run by tools/screenshots.sh under Xvfb with
// temporary data folders. Usage: panel_scenes <output folder>
#include "PanelScene.h"
#include "SettledPicture.h"
#include "browse/BrowsingModel.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LocalLibraryStore.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "ui/window/ContentView.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QQuickStyle>
#include <QTest>
#include <cstdio>

using namespace vireo;

namespace {

// A square filled with a, with a centred square of half its size in b. At size 120 the inner
// square starts at 30 and is 60 wide, so the two test colours stay visible when the cover is
// scaled down.
QByteArray pngOf(const QColor& a, const QColor& b, int size)
{
    QImage img(size, size, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(img.rect(), a);
    p.fillRect(QRect(size / 4, size / 4, size / 2, size / 2), b);
    // The painter is ended before the image is encoded, so that all drawing has reached it.
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes;
}

// Runs the event loop while waiting. Replies, timers and redraws go on, which a plain sleep on
// this thread would stop.
void wait(int ms) { QTest::qWait(ms); }

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded, which
    // happens when the scene is built further down.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: panel_scenes <output folder>\n");
        // Exit code 2 means wrong usage; 1 stands for a failed start or for no picture written.
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);

    // Web services and artwork previews from a local fake server.
    test::FakeWebServer web;
    if (!web.start())
        return 1;
    const QByteArray previewA = pngOf(QColor(20, 200, 180), QColor(30, 40, 60), 120);
    const QByteArray previewB = pngOf(QColor(230, 120, 60), QColor(250, 230, 200), 120);
    const QByteArray previewC = pngOf(QColor(90, 80, 200), QColor(240, 240, 250), 120);
    web.route("/a.png", test::FakeResponse::bytes(previewA, "image/png"));
    web.route("/b.png", test::FakeResponse::bytes(previewB, "image/png"));
    web.route("/c.png", test::FakeResponse::bytes(previewC, "image/png"));
    // One body with all the empty lists answers the different searches alike: each reader finds
    // its own key with nothing in it.
    web.setFallback(test::FakeResponse::json(R"({"resultCount":0,"results":[],"releases":[],"recordings":[]})"));
    web.pointWebServicesHere();

    // A saved library of two artists with artwork files on disk.
    const QString music = AppPaths::appDataPath(QStringLiteral("DemoMusic"));
    const QString art = AppPaths::appDataPath(QStringLiteral("DemoArt"));
    QDir().mkpath(music);
    QDir().mkpath(art);
    // Returns the full path for use as a cover. The file is closed, and so flushed, when f goes
    // out of scope.
    auto writeArt = [&](const QString& name, const QByteArray& bytes) {
        QFile f(art + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    const QString coverA = writeArt("a.png", previewA);
    const QString coverB = writeArt("b.png", previewB);
    auto song = [&](const QString& file, const QString& title, const QString& artist, const QString& album, int n,
                    int seconds, const QString& cover) {
        LocalTrack t;
        t.url = music + "/" + file;
        t.title = title;
        t.artist = artist;
        t.album = album;
        t.albumYear = 1998;
        t.trackNumber = n;
        t.durationSeconds = seconds;
        t.fileExtension = "MP3";
        // A song without a cover keeps the field unset instead of holding an empty path.
        if (!cover.isEmpty())
            t.albumArtURL = cover;
        return t;
    };
    // Three albums for three kinds of scene: two with a cover of their own and one without any.
    // Low Tide lasts 3725 seconds, which is 1 hour, 2 minutes and 5 seconds, so one row has a
    // length above an hour.
    QList<LocalTrack> tracks{
        song("1.mp3", "Morning Light", "The Lanterns", "Harbour Songs", 1, 214, coverA),
        song("2.mp3", "Salt and Rope", "The Lanterns", "Harbour Songs", 2, 187, coverA),
        song("3.mp3", "Low Tide", "The Lanterns", "Harbour Songs", 3, 3725, coverA),
        song("4.mp3", "Neon Rain", "Mira Vale", "City Nights", 1, 241, coverB),
        song("5.mp3", "Afterglow", "Mira Vale", "City Nights", 2, 199, coverB),
        song("6.mp3", "Untitled Demo", "Mira Vale", "Unknown Album", 1, 95, QString()),
    };
    {
        // The inner block lets go of the store before the library model below reads the saved
        // songs.
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath("Library.sqlite"));
        // Blocks until the coroutine has finished writing, while the event loop keeps running.
        QCoro::waitFor(store->replaceScannedTracks(music, tracks));
    }

    // Stored before the server and the view are created, so both start from these values.
    UserDefaults::instance().setValue("mac.cloud.streamingEnabled", true);
    // Names under .invalid are reserved and do not resolve, so the cloud scenes reach no real
    // host.
    UserDefaults::instance().setValue("mac.cloud.baseURL", "https://connect.vireo.invalid/");
    UserDefaults::instance().setValue("mac.library.name", "Living Room");
    LocalServerOptions serverOptions;
    // Port 0 lets the system pick a free port, so a run does not collide with another server; the
    // loopback address keeps it on this machine.
    serverOptions.preferredPort = 0;
    serverOptions.listenAddress = QHostAddress::LocalHost;
    LocalHTTPServerService server(nullptr, nullptr, serverOptions);

    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options;
    options.session = &session;
    options.followFolderAtLaunch = false; // the seeded songs name files that were never written
    LibraryScannerViewModel library(options);
    QElapsedTimer t;
    t.start();
    // Loading finishes on the event loop. The timer t is shared with the wait for the server
    // below: both have to end within 20 seconds of this start, and a load of 15 seconds leaves 5
    // for the server.
    while (library.isLoadingLibrary() && t.elapsed() < 20000)
        wait(50);
    BrowsingModel browsing;
    ContentView::Services services;
    // Services holds plain pointers to locals. The view is declared after them and is therefore
    // destroyed before them.
    services.library = &library;
    services.browsing = &browsing;
    services.server = &server;
    ContentView view(services);
    view.handleMainWindowAppear();
    // The groups are rebuilt here at once, because the album keys further down are read from
    // groupedTracks.
    browsing.replaceTracks(library.tracks());
    browsing.refreshLibraryCaches();
    PanelsController panels(&view);
    // The server reports an empty address until it is listening. When the time runs out the run
    // goes on without one.
    while (server.baseURL().isEmpty() && t.elapsed() < 20000)
        wait(50);
    server.ensurePairingCredentials(true);

    const QString base = web.baseUrl();
    // The ids are what selectOption is given later. Each option has a preview address and a
    // full-size one; the two differ in the query and name the same path.
    const QList<AlbumArtworkOption> threeOptions{{"itunes-1", QUrl(base + "/a.png"), QUrl(base + "/a.png?full"), "iTunes"},
                                                 {"mb-2", QUrl(base + "/b.png"), QUrl(base + "/b.png?full"), "MusicBrainz"},
                                                 {"mb-3", QUrl(base + "/c.png"), QUrl(base + "/c.png?full"), "MusicBrainz"}};
    bool withOptions = true;
    // The flag is captured by reference, so the loop below can switch between three options and
    // none without setting a new loader. The list is captured by value.
    panels.artworkOptions()->setLoader([&withOptions, threeOptions](QString, QString, CancelTokenPtr) -> QCoro::Task<QList<AlbumArtworkOption>> {
        const QList<AlbumArtworkOption> list = withOptions ? threeOptions : QList<AlbumArtworkOption>{};
        co_return list;
    });

    // Collections: a filled tag, an empty tag, a filled playlist and an empty one.
    UserCollectionsStore* store = browsing.collections();
    const QString lanternsID = "the lanterns|harbour songs";
    QString albumKeyA, albumKeyB;
    // Builds the composite keys, group key and album key joined by a bar, that tags store. The
    // albumGroupKey helper below returns the same two parts separately, as the editors take them.
    for (const ArtistGroup& g : browsing.groupedTracks())
        for (const AlbumGroup& a : g.albums) {
            if (a.album == "Harbour Songs")
                albumKeyA = g.key + "|" + a.key;
            if (a.album == "City Nights")
                albumKeyB = g.key + "|" + a.key;
        }
    const QString tagID = *store->createAlbumTag("Road Trip", albumKeyA);
    store->addAlbumToTag(albumKeyB, tagID);
    const QString emptyTagID = *store->createAlbumTag("Sunday Morning");
    const QString mixID = *store->createPlaylist("Evening Mix");
    // Puts all six songs into the playlist. The order editing scene drags the second one, so at
    // least two have to be there.
    for (const LocalTrack& track : library.tracks())
        store->appendTrackToPlaylist(track, mixID);
    const QString emptyMixID = *store->createPlaylist("Workout");
    Q_UNUSED(lanternsID);

    // Declared after panels, so the window and its bindings are gone before the controller is.
    test::PanelScene scene(&panels, 1000, 720);
    if (!scene.window)
        return 1;
    QTest::qWaitForWindowExposed(scene.window);

    int written = 0;
    // Draws the current state into a file such as panel-tag-page-dark.png. The short wait lets
    // bindings, Loaders and replies run before the first grab. The suffix is read from the view,
    // and a file counts as written when saving it succeeds.
    auto shoot = [&](const QString& name) {
        wait(100);
        const QImage image = test::settledPicture([&] { return scene.window->grabWindow(); });
        const QString dark = view.prefersDarkMode() ? "dark" : "light";
        if (image.save(out + "/panel-" + name + "-" + dark + ".png"))
            ++written;
    };
    // Gives the group key and the album key of the first album with this title, or two empty
    // strings when there is none.
    auto albumGroupKey = [&](const QString& title) -> std::pair<QString, QString> {
        for (const ArtistGroup& g : browsing.groupedTracks())
            for (const AlbumGroup& a : g.albums)
                if (a.album == title)
                    return {g.key, a.key};
        return {};
    };

    // Each scene is drawn in dark and then in light. The second round starts from what the first
    // one left, so each step undoes its changes: side panels are closed, cloud streaming is
    // switched on again and order editing is turned off.
    for (const bool dark : {true, false}) {
        view.setPrefersDarkMode(dark);
        scene.setMode("panel");

        view.handleOpenPreferences();
        shoot("preferences");
        // Closed first, so that the next call opens the preferences afresh with the QR code as its
        // target.
        view.closeSidePanel();
        view.handleOpenPreferencesShowQRCode();
        shoot("preferences-qr");
        view.setCloudStreamingEnabled(false);
        shoot("preferences-cloud-off");
        view.setCloudStreamingEnabled(true);
        view.closeSidePanel();

        panels.trackEditor()->open(library.tracks().first());
        shoot("track-editor");
        view.closeSidePanel();

        const auto harbour = albumGroupKey("Harbour Songs");
        // The loader reads the flag when it runs, so the flag is set before the editor is opened.
        withOptions = true;
        panels.openAlbumEditor(harbour.first, harbour.second);
        shoot("album-editor-options");
        panels.albumEditor()->selectOption("mb-2");
        shoot("album-editor-option-chosen");
        // Replaces the option chosen above with a file from disk. The extra 300 ms leave time for
        // the file to be read and shown.
        panels.albumEditor()->chooseFile(QUrl::fromLocalFile(coverB));
        wait(300);
        shoot("album-editor-staged");
        view.closeSidePanel();
        withOptions = false;
        // The album without a cover, opened with no options on offer, gives the emptiest state of
        // both the editor and the fixer.
        const auto demo = albumGroupKey("Unknown Album");
        panels.openAlbumEditor(demo.first, demo.second);
        shoot("album-editor-no-options");
        view.closeSidePanel();

        panels.openArtworkFix(demo.first, demo.second);
        shoot("artwork-fixer-empty");
        view.closeSidePanel();
        withOptions = true;
        panels.openArtworkFix(harbour.first, harbour.second);
        panels.artworkFixer()->selectOption("mb-3");
        shoot("artwork-fixer-chosen");
        view.closeSidePanel();

        view.openArtistEditor(harbour.first);
        shoot("artist-editor");
        view.closeSidePanel();

        view.startNewTagForAlbum(albumKeyA);
        panels.collectionCreator()->setName("Road Trip 2");
        shoot("collection-creator");
        view.closeSidePanel();
        // A draft that carries an existing playlist's id and current name, in contrast to the new
        // tag started above.
        view.beginCollectionDraft("playlist", mixID, "Evening Mix");
        shoot("collection-rename");
        view.closeSidePanel();

        scene.setMode("tag");
        panels.tagPage()->setTagID(tagID);
        shoot("tag-page");
        // The mode stays the same and the loaded page is pointed at another id, so this also draws
        // a page that changes its content in place.
        panels.tagPage()->setTagID(emptyTagID);
        shoot("tag-page-empty");

        scene.setMode("playlist");
        panels.playlistPage()->setPlaylistID(mixID);
        shoot("playlist-page");
        panels.playlistPage()->toggleOrderEditing();
        // The drag is started through the model, without a pointer, and held while the picture is
        // taken. The token it returns is what endDrag needs to finish this same drag.
        const int token = panels.playlistPage()->beginDrag(library.tracks().at(1).url);
        shoot("playlist-order-editing");
        panels.playlistPage()->endDrag(token);
        // A second toggle leaves editing mode before the page moves on to the empty playlist.
        panels.playlistPage()->toggleOrderEditing();
        panels.playlistPage()->setPlaylistID(emptyMixID);
        shoot("playlist-page-empty");

        scene.setMode("tags");
        shoot("tags-overview");
        scene.setMode("playlists");
        shoot("playlists-overview");

        scene.setMode("wizard");
        // Written again in each round, so that the second request for the wizard starts from the
        // same stored state as the first.
        UserDefaults::instance().setValue("mac.libraryPolishWizardShownFolderPath", "");
        view.presentLibraryPolishWizardIfNeeded();
        shoot("polish-wizard");
        view.polishWizardClosed();

        scene.setMode("cards");
        shoot("status-cards");
    }
    std::printf("%d pictures in %s\n", written, qPrintable(out));
    // One written picture is enough for success. A full run has 22 scenes in 2 appearances, which
    // makes 44, so the printed count shows whether some are missing.
    return written > 0 ? 0 : 1;
}
