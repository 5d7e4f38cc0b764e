#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryApiHandler.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    // Before anything is written: the library, history, caches and collections are the user's alone.
    vireo::AppPaths::restrictNewFilesToUser();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo"));
    // Closing the window only hides it; the server keeps serving phones.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        const QString dataDir = vireo::AppPaths::prepareAppDataDir();
        qCInfo(lcLibrary, "Data folder: %s", qUtf8Printable(dataDir));
    } catch (const vireo::VireoError& error) {
        std::fprintf(stderr, "vireo: %s\n", qUtf8Printable(error.description()));
        return 1;
    }

    // The server opens its own store and keeps it for the whole run; every library route awaits it.
    auto* server = new vireo::LocalHTTPServerService(nullptr, nullptr, {}, &app);
    server->startOpeningLibraryStore();
    vireo::LibraryApiHandler::attach(*server);

    // The library model opens the writing store and shows the saved library; no scan starts by itself.
    auto* library = new vireo::LibraryScannerViewModel(&app);
    auto* browsing = new vireo::BrowsingModel(nullptr, &app);
    QObject::connect(browsing, &vireo::BrowsingModel::dashboardCountersChanged, server,
                     &vireo::LocalHTTPServerService::updateDashboardCounters);
    QObject::connect(library, &vireo::LibraryScannerViewModel::tracksChanged, browsing,
                     [library, browsing] { browsing->handleTracksPublished(library->tracks()); });
    QObject::connect(&vireo::UserDefaults::instance(), &vireo::UserDefaults::changed, server,
                     [server](const QString& key) {
                         if (key == QLatin1String("mac.cloud.streamingEnabled"))
                             server->applyCloudStreamingSetting();
                     });
    return app.exec();
}
