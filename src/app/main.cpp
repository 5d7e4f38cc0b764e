#include "AppShell.h"
#include "SingleInstanceGuard.h"

#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"

#include <QApplication>
#include <QQuickStyle>
#include <cstdio>

int main(int argc, char** argv)
{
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

    try {
        const QString dataDir = vireo::AppPaths::ensureAppDataDir();
        qCInfo(lcLibrary, "Data folder: %s", qUtf8Printable(dataDir));
    } catch (const vireo::VireoError& error) {
        std::fprintf(stderr, "vireo: %s\n", qUtf8Printable(error.description()));
        return 1;
    }

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    vireo::AppShell shell;
    QObject::connect(&guard, &vireo::SingleInstanceGuard::activationRequested, &shell,
                     [&shell] { shell.showMainWindow(true); });
    if (!shell.start())
        return 1;
    return app.exec();
}
