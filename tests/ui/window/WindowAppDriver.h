#pragma once
#include "app/AppShell.h"
#include "app/TestDriver.h"
#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "playback/DesktopPlaybackController.h"
#include "ui/window/ContentView.h"
#include "ui/window/QuickFolderChooser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <functional>
#include <memory>

namespace vireo::test {

// The first item under root with that object name, shown or not.
inline QQuickItem* findNamed(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findNamed(child, name))
            return hit;
    }
    return nullptr;
}

// The real application object (server on a free loopback port, no MPRIS, no tray) with its main
// window, driven by object names.
class WindowApp {
public:
    bool start()
    {
        AppShell::Options options;
        options.serverOptions.preferredPort = 0;
        options.serverOptions.listenAddress = QHostAddress::LocalHost;
        options.mpris = false;
        options.tray = false;
        shell = std::make_unique<AppShell>(options);
        if (!shell->start())
            return false;
        return view() && window();
    }

    ContentView* view() const { return shell->contentView(); }
    QQuickWindow* window() const { return shell->mainWindow(); }
    LibraryScannerViewModel* library() const { return shell->library(); }
    BrowsingModel* browsing() const { return shell->browsing(); }
    DesktopPlaybackController* player() const { return shell->player(); }
    QuickFolderChooser* chooser() const { return view()->findChild<QuickFolderChooser*>(); }

    // The first item with that object name that can be seen and pressed.
    QQuickItem* item(const QString& name) const
    {
        return TestDriver::findShown(window()->contentItem(), name);
    }
    // The first item with that object name, shown or not.
    QQuickItem* anyItem(const QString& name) const
    {
        return findNamed(window()->contentItem(), name);
    }

    bool click(const QString& name, Qt::MouseButton button = Qt::LeftButton) const
    {
        // Aimed where the item is drawn: the window first lays out what changed (a sheet's row of
        // buttons stands at one place until then, the last one on top).
        QQuickItem* target = TestDriver::findClickable(window(), name);
        if (!target)
            return false;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), button, Qt::NoModifier, centre.toPoint());
        return true;
    }

    static bool waitFor(const std::function<bool()>& condition, int ms = 20000)
    {
        return QTest::qWaitFor(condition, ms);
    }

    // The file of the library's track with this title; empty when there is none.
    QString trackUrl(const QString& title) const
    {
        for (const LocalTrack& t : library()->tracks()) {
            if (t.title == title)
                return t.url;
        }
        return {};
    }

    // The library's page as the user gets it: chosen, built and shown. It is built a few items at
    // a time, so on a busy machine it is whole some frames after the state turns to it.
    bool waitForLibraryPage(int timeout = 60000) const
    {
        return waitFor([&] {
            return view()->contentState() == QLatin1String("browser") && item(QStringLiteral("mainSplitView")) != nullptr;
        }, timeout);
    }

    // The scan and its web look-ups are over: the first scan's polish offer, when there is one,
    // is up by then (on a busy machine that can be long after the library shows).
    bool waitForWholeScan(qint64 scans = 1) const
    {
        return waitFor([&] {
            return library()->finishedScanID() >= scans && !library()->isLookingUp()
                && !view()->isPreparingLibraryPolishSummary();
        }, 60000);
    }

    // Closes the polish offer the last whole scan made, if it made one (by Escape, or by the
    // sheet's own dismissal). Once the whole scan is over the offer is decided, so this waits on
    // that decision, never on a guess of how soon the sheet shows.
    bool dismissPolishOffer(bool byEscape = false) const
    {
        if (view()->libraryPolishSummary()) {
            if (!waitFor([&] { return item(QStringLiteral("polishDismissButton")) != nullptr; }))
                return false;
            if (byEscape)
                QTest::keyClick(window(), Qt::Key_Escape);
            else
                view()->polishWizardDismiss();
        }
        return waitFor([&] { return item(QStringLiteral("polishWizardSheet")) == nullptr; });
    }

    std::unique_ptr<AppShell> shell;
};

// A demo music folder made with ffmpeg: an artist over two discs, two more artists, one album
// with a cover, and a loose untagged file.
inline bool makeDemoMusic(const QString& dir, double seconds = 1.2)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return false;
    struct Song {
        const char* path;
        const char* artist;
        const char* album;
        const char* title;
        const char* track;
        const char* disc;
        const char* year;
    };
    const Song songs[] = {
        {"Alder/First Light/01 Dawn.mp3", "Alder", "First Light", "Dawn", "1", "", "2001"},
        {"Alder/First Light/02 Noon.mp3", "Alder", "First Light", "Noon", "2", "", "2001"},
        {"Alder/First Light/03 Dusk.mp3", "Alder", "First Light", "Dusk", "3", "", "2001"},
        {"The Birch Trio/Two Rooms/CD1/01 Hall.mp3", "The Birch Trio", "Two Rooms", "Hall", "1", "1/2", "1999"},
        {"The Birch Trio/Two Rooms/CD1/02 Stair.mp3", "The Birch Trio", "Two Rooms", "Stair", "2", "1/2", "1999"},
        {"The Birch Trio/Two Rooms/CD2/01 Attic.mp3", "The Birch Trio", "Two Rooms", "Attic", "1", "2/2", "1999"},
        {"The Birch Trio/Two Rooms/CD2/02 Cellar.mp3", "The Birch Trio", "Two Rooms", "Cellar", "2", "2/2", "1999"},
        {"42 Nights/Late/01 Moon.mp3", "42 Nights", "Late", "Moon", "1", "", "2010"},
        {"42 Nights/Late/02 Stars.mp3", "42 Nights", "Late", "Stars", "2", "", "2010"},
    };
    const QString cover = dir + QStringLiteral("/cover.png");
    QDir().mkpath(dir);
    QProcess::execute(ffmpeg, {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x1fb3a5:s=64x64", "-frames:v", "1", cover});
    for (const Song& s : songs) {
        const QString path = dir + QLatin1Char('/') + QString::fromUtf8(s.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QStringList args{"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)};
        const bool withCover = QString::fromUtf8(s.artist) == QLatin1String("Alder");
        if (withCover)
            args << "-i" << cover << "-map" << "0" << "-map" << "1" << "-c:v" << "copy" << "-id3v2_version" << "3"
                 << "-metadata:s:v" << "comment=Cover (front)";
        args << "-c:a" << "libmp3lame"
             << "-metadata" << QStringLiteral("artist=") + QString::fromUtf8(s.artist)
             << "-metadata" << QStringLiteral("album=") + QString::fromUtf8(s.album)
             << "-metadata" << QStringLiteral("title=") + QString::fromUtf8(s.title)
             << "-metadata" << QStringLiteral("track=") + QString::fromUtf8(s.track)
             << "-metadata" << QStringLiteral("date=") + QString::fromUtf8(s.year);
        if (*s.disc)
            args << "-metadata" << QStringLiteral("disc=") + QString::fromUtf8(s.disc);
        args << path;
        if (QProcess::execute(ffmpeg, args) != 0)
            return false;
    }
    QFile::remove(cover);
    return true;
}

} // namespace vireo::test
