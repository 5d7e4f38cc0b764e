// Drives the real application shell through the scenes of tools/screenshots.sh and writes one
// PNG of the whole (Xvfb) screen per scene. Usage: vireo-scenes <music folder> <output folder>
// Later surfaces add their scenes to the list in main().
#include "app/AppShell.h"
#include "app/TrayController.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "playback/DesktopPlaybackController.h"
#include "playback/MiniPlayerOverlayManager.h"
#include "platform/AppPaths.h"
#include "platform/AppSettingsKeys.h"
#include "platform/UserDefaults.h"
#include "SettledPicture.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <functional>

using namespace vireo;

namespace {

QString g_out;

void settle(int ms = 700)
{
    QTest::qWait(ms);
}

bool shoot(const QString& name)
{
    settle(200);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = test::settledPicture([screen] { return screen->grabWindow(0); });
    const QString path = g_out + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool ok = picture.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

void setDefault(const char* key, const QVariant& value)
{
    UserDefaults::instance().setValue(QString::fromLatin1(key), value);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vireo-scenes <music folder> <output folder>\n");
        return 2;
    }
    const QString music = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    g_out = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    AppPaths::ensureAppDataDir();
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    AppShell::Options options;
    options.serverOptions.preferredPort = 0;
    options.mpris = false;
    AppShell shell(options);
    if (!shell.start())
        return 1;
    QQuickWindow* window = shell.mainWindow();
    window->setPosition(40, 40);
    window->resize(900, 640);
    QCursor::setPos(1270, 790);

    // Scan the demo folder the way the user would.
    LibraryScannerViewModel* library = shell.library();
    QTest::qWaitFor([&] { return !library->isLoadingLibrary(); }, 30000);
    // The polish offer has scenes of its own: here it would cover the window.
    setDefault("mac.libraryPolishWizardShownFolderPath", music);
    const qint64 scanBefore = library->shownScanID();
    library->startScan(music, false, false);
    if (!QTest::qWaitFor([&] { return library->shownScanID() > scanBefore && !library->isScanning(); }, 240000)) {
        std::fprintf(stderr, "the demo scan did not finish\n");
        return 1;
    }
    std::printf("scanned %lld tracks\n", qint64(library->tracks().size()));
    // The queue: the first album that has artwork.
    QList<LocalTrack> queue;
    for (const LocalTrack& t : library->tracks()) {
        if (t.albumArtURL && !t.albumArtURL->isEmpty()) {
            for (const LocalTrack& u : library->tracks())
                if (u.album == t.album && u.artist == t.artist)
                    queue.append(u);
            break;
        }
    }
    if (queue.isEmpty())
        queue = library->tracks();

    DesktopPlaybackController* player = shell.player();
    MiniPlayerOverlayManager* mini = shell.miniPlayer();

    for (const bool dark : {true, false}) {
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        setDefault(AppSettingsKey::PrefersDarkMode, dark);
        setDefault(AppSettingsKey::EnableMiniPlayer, false);
        shell.showMainWindow(true);
        player->pause();
        player->playQueue({}, 0);
        shoot(QStringLiteral("main-window-%1").arg(look));

        player->playQueue(queue, qMin(1, int(queue.size()) - 1));
        QTest::qWait(1600);
        shoot(QStringLiteral("main-window-playing-%1").arg(look));

        player->setPlayerCollapsed(true);
        shoot(QStringLiteral("main-window-collapsed-%1").arg(look));
        player->setPlayerCollapsed(false);

        if (TrayController* tray = shell.tray()) {
            tray->showTrayWindow();
            shoot(QStringLiteral("tray-window-%1").arg(look));
            tray->dismiss();
        }

        shell.showAboutPanel();
        shoot(QStringLiteral("about-%1").arg(look));
        window->requestActivate();
        QList<QQuickWindow*> abouts = window->parent() ? QList<QQuickWindow*>() : QList<QQuickWindow*>();
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == QLatin1String("VireoAboutWindow"))
                w->hide();

        shell.showLicensePanel();
        shoot(QStringLiteral("license-%1").arg(look));
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == QLatin1String("VireoLicenseWindow")) {
                // Made small, the notice scrolls above OK.
                const QSize opened = w->size();
                w->resize(w->minimumSize());
                shoot(QStringLiteral("license-smallest-%1").arg(look));
                // The window is kept for the next appearance: it opens there at its own size again.
                w->resize(opened);
                w->hide();
            }
        window->requestActivate();

        // The smallest window with a song loaded: the bar over the foot of the page.
        window->resize(window->minimumSize());
        QTest::qWait(600);
        shoot(QStringLiteral("main-window-smallest-playing-%1").arg(look));

        // A song with a right-to-left title that cannot be played: the bar says why, the
        // sentence reading from its start beside the warning mark; then the tray window.
        LocalTrack broken;
        broken.url = QDir(g_out).filePath(QStringLiteral(".broken-song.mp3"));
        {
            QFile garbage(broken.url);
            if (garbage.open(QIODevice::WriteOnly))
                garbage.write(QByteArray("this is not audio at all\n").repeated(64));
        }
        broken.title = QString::fromUtf8("\u05e9\u05d9\u05e8 \u05d0\u05d4\u05d1\u05d4 1");
        broken.artist = QString::fromUtf8("\u0627\u0644\u0642\u0627\u0647\u0631\u0629");
        broken.album = QString::fromUtf8("Live 2019 & \u0646\u0648\u0631");
        broken.fileExtension = QStringLiteral("MP3");
        player->playQueue({broken}, 0);
        (void)QTest::qWaitFor([&] { return !player->errorMessage().isEmpty(); }, 15000);
        shoot(QStringLiteral("main-window-smallest-failed-%1").arg(look));
        window->resize(900, 640);
        QTest::qWait(300);

        if (TrayController* tray = shell.tray()) {
            tray->showTrayWindow();
            shoot(QStringLiteral("tray-window-failed-%1").arg(look));
            tray->dismiss();
        }

        // The mini player says the same, under the pointer and away from it.
        setDefault(AppSettingsKey::EnableMiniPlayer, true);
        shell.hideMainWindow();
        setDefault(AppSettingsKey::MiniPlayerPosition, QStringLiteral("top_right"));
        mini->updatePanelVisibility();
        for (const bool hovered : {false, true}) {
            if (mini->panel())
                QCursor::setPos(hovered ? mini->panel()->geometry().center() : QPoint(640, 400));
            QTest::qWait(500);
            shoot(QStringLiteral("mini-player-failed-%1-%2").arg(hovered ? QStringLiteral("hovered") : QStringLiteral("resting"), look));
        }
        QCursor::setPos(1270, 790);
        setDefault(AppSettingsKey::EnableMiniPlayer, false);
        mini->updatePanelVisibility();
        shell.showMainWindow(true);
        QFile::remove(broken.url);
        player->playQueue(queue, qMin(1, int(queue.size()) - 1));
        QTest::qWait(1600);

        // The mini player: the main window away, a track loaded, the switch on.
        setDefault(AppSettingsKey::EnableMiniPlayer, true);
        shell.hideMainWindow();
        for (const auto& [corner, hovered] : {std::pair{QStringLiteral("top_right"), true},
                                              std::pair{QStringLiteral("bottom_left"), false}}) {
            setDefault(AppSettingsKey::MiniPlayerPosition, corner);
            mini->updatePanelVisibility();
            if (mini->panel()) {
                const QRect frame = mini->panel()->geometry();
                QCursor::setPos(hovered ? frame.center() : QPoint(640, 400));
            }
            QTest::qWait(500);
            shoot(QStringLiteral("mini-player-%1-%2").arg(corner, look));
        }
        QCursor::setPos(1270, 790);
        setDefault(AppSettingsKey::EnableMiniPlayer, false);
        mini->updatePanelVisibility();
    }
    return 0;
}
