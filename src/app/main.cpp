#include "AppShell.h"
#include "SingleInstanceGuard.h"
#include "TestDriver.h"

#include "playback/MediaBackendWarmup.h"
#include "platform/AppPaths.h"
#include "platform/DescriptorLimit.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ThreadLatency.h"

#include <QApplication>
#include <QQuickStyle>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
    // Before anything is written: the library, history, caches and collections are the user's alone.
    vireo::AppPaths::restrictNewFilesToUser();
#if defined(__GLIBC__)
    // Each of the scan's reading threads would otherwise get a heap of its own that keeps the
    // cover bytes it freed: two shared heaps hold a large first scan's peak memory about a sixth
    // lower, at no cost in time.
    mallopt(M_ARENA_MAX, 2);
    // Fixed limits: by default each large block freed raises them, and the heaps then keep what
    // a library's passing copies took (about 10 MiB at 10,000 tracks) long after they are gone.
    // The heaps grow and shrink in steps of megabytes, not at every other free: each step is a
    // system call made with the heap's lock held, and on a busy machine a thread that waited in
    // it for the address space's lock and then for a core kept the window's thread, which
    // shares that heap, waiting for up to 130 ms. What stays at the heaps' tops goes back when
    // a scan is done.
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
    // The server's connections, the tunnel, the library and playback all need descriptors.
    vireo::raiseDescriptorLimit();
    // Threads other than this one run Qt's own event loop rather than GLib's. GLib's wakes the
    // loop with a write for every socket notifier switched on or off, and a phone's connection
    // switches several: the server's threads spent half again as much processor per request,
    // and a busy machine shares the processor between programs, so that was a third fewer
    // requests answered. This thread keeps GLib's, where the media backend listens to its players.
    if (qEnvironmentVariableIsEmpty("QT_NO_THREADED_GLIB"))
        qputenv("QT_NO_THREADED_GLIB", "1");
    // QML runs interpreted. Compiling a function, the JavaScript engine changes its code pages'
    // protection, which waits for the address space's lock; while a first scan's readers map and
    // unmap covers of megabytes, that held the window's thread for tens of milliseconds. The
    // window's bindings are compiled ahead of time, and scrolling the sidebar costs the same
    // either way.
    if (qEnvironmentVariableIsEmpty("QV4_FORCE_INTERPRETER"))
        qputenv("QV4_FORCE_INTERPRETER", "1");
    // This thread becomes the window's: on a busy machine it must get a core soon after it wakes.
    vireo::askForShortTurns();
    vireo::AppShell::markProcessStart();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setDesktopFileName(QStringLiteral("vireo"));
    // Closing the window only hides it; the server keeps serving phones.
    QApplication::setQuitOnLastWindowClosed(false);

    // One Vireo per user: a second launch shows the running one's window and ends.
    vireo::SingleInstanceGuard guard;
    if (guard.claim() == vireo::SingleInstanceGuard::Outcome::HandedOver)
        return 0;
    // The media backend's first start can take over a second; it runs beside the rest of the launch.
    vireo::MediaBackendWarmup::instance().start();

    try {
        const QString dataDir = vireo::AppPaths::prepareAppDataDir();
        qCInfo(lcLibrary, "Data folder: %s", qUtf8Printable(dataDir));
    } catch (const vireo::VireoError& error) {
        std::fprintf(stderr, "vireo: %s\n", qUtf8Printable(error.description()));
        return 1;
    }
    try {
        vireo::AppPaths::prepareConfigDir();
    } catch (const vireo::VireoError& error) {
        // Without it the settings are only not kept; the library still works.
        qCWarning(lcLibrary, "%s", qUtf8Printable(error.description()));
    }

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    vireo::AppShell shell;
    QObject::connect(&guard, &vireo::SingleInstanceGuard::activationRequested, &shell,
                     [&shell] { shell.showMainWindow(true); });
    if (!shell.start())
        return 1;
    // End-to-end tests drive the window through a local socket; off unless the environment names one.
    vireo::TestDriver::startFromEnvironment(&shell);
    return app.exec();
}
