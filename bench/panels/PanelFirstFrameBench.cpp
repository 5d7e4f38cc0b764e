// Each panel's first frame in the real window content (ContentView.qml with the panels module):
// the time from setting the ContentView field that opens it (the draft, then the panel; or the
// selected sidebar key for the tag and playlist pages) to the window's next frameSwapped, with
// a saved library of 50,000 tracks against an empty one. Goal: 50k <= 2 x empty, one run each.
// Each library size runs in its own child process (fresh data folder); without DISPLAY the
// children run under `xvfb-run -a` (frameSwapped needs a real GL window).
#include "BenchArguments.h"
#include "ContentViewWindow.h"
#include "SyntheticTracks.h"
#include "browse/BrowsingModel.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LocalLibraryStore.h"
#include "platform/AppPaths.h"
#include "ui/panels/PanelsController.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <functional>

// The three panels, window and playback modules are imported along with the theme by naming their
// plugin classes: a plugin linked in statically is left out by the linker when nothing refers to
// it, and the engine could then not create the module's types.
Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)

using namespace vireo;
using vireo::bench::syntheticTrack;

namespace {

// Keeps events, timers and rendering going for at least this many milliseconds, which a plain
// sleep would hold up. Each pass handles what is pending for up to 5 ms, then looks at the clock
// again, so one slow event can make the wait longer than asked.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One library size: prints "FRAME <panel> <ms>" per panel ("FRAME <panel> -1" when it did not open).
int runChild(int trackCount)
{
    // Declared before the application object, so it is destroyed after it and the folder outlives
    // everything that keeps files there. The two variables have to be set before any code asks for
    // a data or config path, or the run would use the user's own library.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
    // QApplication keeps references to argc and argv, so both are locals that live as long as it
    // does. The parent's "--child" arguments are not passed on to Qt.
    int argc = 1;
    char name[] = "bench_panel_first_frame";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));

    const QString music = home.path() + "/music";
    QDir().mkpath(music);
    {
        // The library is saved straight into the store rather than scanned. With a count of 0 the
        // list is empty and the same calls save a library without tracks, so both sizes take the
        // same path.
        QList<LocalTrack> tracks;
        tracks.reserve(trackCount);
        for (int i = 0; i < trackCount; ++i)
            tracks.append(syntheticTrack(music, i));
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        vireo::bench::writeSyntheticFiles(tracks);
        // Blocks until the save has ended, running an event loop meanwhile. The model below reads
        // this database, so it must not be created before the tracks are in it.
        QCoro::waitFor(store->replaceScannedTracks(music, tracks));
    }

    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options;
    options.session = &session;
    LibraryScannerViewModel library(options);
    // The model loads the saved library by itself while events run. After five minutes the loop
    // gives up without failing; the count and the loading flag printed next show whether the load
    // was complete. They go to stderr because the parent parses stdout.
    QElapsedTimer loading;
    loading.start();
    while (library.isLoadingLibrary() && loading.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::fprintf(stderr, "loaded %lld tracks (loading %d, folder %s) from %s\n", qlonglong(library.tracks().size()),
                 int(library.isLoadingLibrary()), qPrintable(library.selectedFolderPath()),
                 qPrintable(AppPaths::appDataPath(QStringLiteral("Library.sqlite"))));
    BrowsingModel browsing;
    ContentView::Services services;
    services.library = &library;
    services.browsing = &browsing;
    ContentView view(services);
    view.handleMainWindowAppear();
    // The browsing model is given the loaded tracks by hand, and before the refresh, so that its
    // caches are built from this library and not from an empty list.
    browsing.replaceTracks(library.tracks());
    browsing.refreshLibraryCaches();
    auto* panels = new PanelsController(&view, nullptr, &view);
    (void)panels;

    QQmlApplicationEngine engine;
    // Without a window the child ends before printing a line, so the parent gets an empty map and
    // shows -1 for the panels of this size.
    QQuickWindow* window = bench::loadContentViewWindow(engine, &view);
    if (!window)
        return 2;
    // Counts swaps from here to the end of the run. The measurements compare two readings of it,
    // so its absolute value does not matter.
    qint64 frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QElapsedTimer settle;
    settle.start();
    // Waits for the window's first frame, at most 20 s, then gives the start-up one more second,
    // so that late frames of the first layout are not taken for a panel's.
    while (frames == 0 && settle.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    spin(1000);
    // The parent reads the number after TRACKS; its pattern has no end anchor, so the frame count
    // behind it does no harm.
    std::printf("TRACKS %lld FRAMES_BEFORE %lld\n", qlonglong(library.tracks().size()), frames);

    // Read before anything is opened, so that the page measurements can go back to the page the
    // window started with.
    const QString homeKey = view.selectedArtistKey();
    // Times one panel. The clock starts before open(), so the work done inside the setters counts
    // as well as the drawing. Whichever frame comes next ends the timing, hence the 300 ms of
    // quiet before it: a leftover frame from the panel before would give a figure that is too
    // small. With no new frame in 10 s the result is -1, and close() still runs so that the next
    // panel starts from the same state.
    auto measure = [&](const char* panel, const std::function<void()>& open, const std::function<void()>& close) {
        spin(300);
        const qint64 before = frames;
        QElapsedTimer t;
        t.start();
        open();
        while (frames == before && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double ms = frames == before ? -1 : t.nsecsElapsed() / 1e6;
        std::printf("FRAME %s %.1f\n", panel, ms);
        // Stdout is a pipe here and therefore buffered; flushing after each panel lets the parent
        // keep the earlier figures if a later panel ends the process.
        std::fflush(stdout);
        close();
        spin(400); // the side panel's 200 ms slide out
    };
    auto closePanel = [&] { view.closeSidePanel(); };

    // Drafts from the library's first album when there is one, else a stand-in album.
    const QList<LocalTrack> tracks = library.tracks();
    // An empty library still needs something to edit, so track 0 of the synthetic series stands in
    // and the editors can be measured at both sizes.
    const LocalTrack first = tracks.isEmpty() ? syntheticTrack(music, 0) : tracks.first();
    QStringList albumPaths;
    // This walk over up to 50,000 tracks happens before the first measurement, so it is not part
    // of a panel's time.
    for (const LocalTrack& t : tracks)
        if (t.artist == first.artist && t.album == first.album)
            albumPaths.append(t.url);
    if (albumPaths.isEmpty())
        albumPaths.append(first.url);
    const QString artistKey = first.artist.toLower();

    measure("preferences", [&] { view.setActivePanelName(QStringLiteral("settings")); }, closePanel);
    // Each value is stored with an equal original, so the draft opens as unedited. The draft is
    // set before the panel name, so the panel finds its data when it is created.
    measure("track_editor", [&] {
        TrackEditDraft d;
        d.track = first;
        d.artist = d.originalArtist = first.artist;
        d.album = d.originalAlbum = first.album;
        d.title = d.originalTitle = first.title;
        d.trackNumber = d.originalTrackNumber = QString::number(first.trackNumber.value_or(1));
        view.setTrackEditDraft(d);
        view.setActivePanelName(QStringLiteral("editTrack"));
    }, closePanel);
    measure("album_editor", [&] {
        AlbumEditDraft d;
        d.artistKey = artistKey;
        d.albumKey = first.album.toLower();
        d.artist = first.artist;
        d.album = d.albumName = d.originalAlbumName = first.album;
        d.releaseYear = d.originalReleaseYear = QString::number(first.albumYear.value_or(2000));
        d.trackPaths = albumPaths;
        d.currentAlbumArtURL = first.albumArtURL;
        view.setAlbumEditDraft(d);
        view.setActivePanelName(QStringLiteral("editAlbum"));
    }, closePanel);
    measure("artwork_fixer", [&] {
        ArtworkFixDraft d;
        d.artistKey = artistKey;
        d.albumKey = first.album.toLower();
        d.artist = first.artist;
        d.album = first.album;
        d.trackPaths = albumPaths;
        d.currentAlbumArtURL = first.albumArtURL;
        view.setArtworkFixDraft(d);
        view.setActivePanelName(QStringLiteral("fixArtwork"));
    }, closePanel);
    measure("artist_editor", [&] {
        ArtistEditDraft d;
        d.artistKey = artistKey;
        d.artistName = d.originalArtistName = first.artist;
        d.trackPaths = albumPaths;
        view.setArtistEditDraft(d);
        view.setActivePanelName(QStringLiteral("editArtist"));
    }, closePanel);
    // A single call opens this one; no draft or panel name is set here.
    measure("collection_creator", [&] { view.beginNewCollectionDraft(QStringLiteral("playlist")); }, closePanel);

    // Collection pages: the sidebar key selects them.
    UserCollectionsStore* collections = browsing.collections();
    // Both are created outside the measurements, so writing them is not timed. If one cannot be
    // created its ID is empty, and the key used below is then just the prefix.
    const QString tagID = collections->createAlbumTag(QStringLiteral("Bench Tag")).value_or(QString());
    const QString playlistID = collections->createPlaylist(QStringLiteral("Bench Mix"), first.url).value_or(QString());
    auto backHome = [&] { view.setSelectedArtistKey(homeKey); };
    // The overviews have fixed keys, while a single page's key is a prefix followed by its ID.
    // Going back home after each makes the next selection a real change.
    measure("tags_overview", [&] { view.setSelectedArtistKey(QStringLiteral("__tags__")); }, backHome);
    measure("playlists_overview", [&] { view.setSelectedArtistKey(QStringLiteral("__playlists__")); }, backHome);
    measure("tag_page", [&] { view.setSelectedArtistKey(QStringLiteral("__tag__") + tagID); }, backHome);
    measure("playlist_page", [&] { view.setSelectedArtistKey(QStringLiteral("__playlist__") + playlistID); }, backHome);

    // The polish sheet opens for a library with tracks only.
    if (!tracks.isEmpty() && library.selectedFolder()) {
        // The call may decide not to open the sheet; if no frame follows, the line says -1. For
        // the empty library no line is printed at all, so the table shows no ratio.
        measure("polish_wizard", [&] { view.presentLibraryPolishWizardIfNeeded(); }, [&] { view.polishWizardDismiss(); });
    }

    // The items go first, while the view they are bound to is still there. Clearing the property
    // before that would make live bindings run against null.
    qDeleteAll(engine.rootObjects());
    engine.rootContext()->setContextProperty(QStringLiteral("contentView"), nullptr);
    return 0;
}

// Runs one child and turns its stdout into panel name and milliseconds: "FRAME track_editor 41.3"
// becomes 41.3 under "track_editor". loadedTracks is written only when a TRACKS line is found, so
// callers set their own "unknown" value first. Stderr goes straight through to the terminal.
QMap<QString, double> runSize(const QString& self, int trackCount, qint64* loadedTracks)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList childArgs{QStringLiteral("--child"), QString::number(trackCount)};
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        child.start(QStringLiteral("xvfb-run"), QStringList{QStringLiteral("-a"), self} + childArgs);
    else
        child.start(self, childArgs);
    // After ten minutes the wait ends, and whatever the child has printed by then is still used.
    child.waitForFinished(600000);
    QMap<QString, double> result;
    const QRegularExpression frame(QStringLiteral("^FRAME (\\S+) (-?[0-9.]+)$"));
    const QRegularExpression count(QStringLiteral("^TRACKS (\\d+)"));
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (const auto m = frame.match(text); m.hasMatch())
            result.insert(m.captured(1), m.captured(2).toDouble());
        if (const auto m = count.match(text); m.hasMatch())
            *loadedTracks = m.captured(1).toLongLong();
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int childTracks = -1;
    if (const auto exit = vireo::bench::Arguments("bench_panel_first_frame",
                                                  "each panel's first frame in the real window content with 50,000 saved tracks\n"
                                                  "against an empty library; no options (without DISPLAY under xvfb-run -a)")
                              .number("--child", &childTracks, nullptr)
                              .parse(argc, argv))
        return *exit;
    // The check is >= 0 because 0 is the empty library's child; -1 means the option was not given.
    // It comes before the application object below, as runChild makes its own and a process may
    // have only one.
    if (childTracks >= 0)
        return runChild(childTracks);

    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    qint64 emptyTracks = -1, fullTracks = -1;
    // The children run one after the other, so they do not compete for the processor.
    const QMap<QString, double> empty = runSize(self, 0, &emptyTracks);
    const QMap<QString, double> full = runSize(self, 50000, &fullTracks);
    std::printf("panel first frame (set the field -> next frameSwapped), %s, one run each\n",
                qEnvironmentVariableIsEmpty("DISPLAY") ? "under xvfb-run -a" : "on $DISPLAY");
    std::printf("library loaded: empty run %lld tracks, full run %lld tracks\n", emptyTracks, fullTracks);
    std::printf("%-20s %12s %12s %8s  goal\n", "panel", "empty ms", "50k ms", "ratio");
    // Panels of the full run come first, in the map's alphabetical order, then those that only the
    // empty run reported, so a panel missing on one side still gets a row.
    QStringList names = full.keys();
    for (const QString& n : empty.keys())
        if (!names.contains(n))
            names.append(n);
    for (const QString& n : names) {
        const double e = empty.value(n, -1);
        const double f = full.value(n, -1);
        // A ratio needs two real times: 20 ms empty and 35 ms full give 1.75 (met), 45 ms full
        // gives 2.25 (not met). Otherwise the reason is chosen by the empty run first, also when
        // both are missing.
        if (e > 0 && f > 0)
            std::printf("%-20s %12.1f %12.1f %8.2f  <= 2.00 %s\n", qPrintable(n), e, f, f / e, f <= 2 * e ? "(met)" : "(NOT met)");
        else
            std::printf("%-20s %12.1f %12.1f %8s  <= 2.00 (no ratio: %s)\n", qPrintable(n), e, f, "-",
                        e <= 0 ? "does not open with an empty library" : "did not open");
    }
    return 0;
}
