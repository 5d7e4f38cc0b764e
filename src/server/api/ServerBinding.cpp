/*
 * Connects the library route handler to a server. attach() fills a context with callbacks that ask
 * the server for its current values on each call, then registers the handler built from it. The
 * callbacks share a QPointer that turns null once the server is destroyed, so each tests it before
 * use and then throws or falls back to a default.
 */
#include "LibraryApiHandler.h"

#include "server/LocalHTTPServerService.h"

#include "library/store/LocalLibraryStore.h"

#include "platform/UserDefaults.h"

#include <QCoroTask>
#include <QPointer>

namespace vireo {

namespace {
// The pointer is taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<LibrarySnapshot> snapshotOf(QPointer<LocalHTTPServerService> server)
{
    if (!server)
        throw VireoError(QStringLiteral("The local server has stopped."));
    // The store stays alive while its snapshot is read, even if the server lets go of it.
    const std::shared_ptr<LocalLibraryStore> store = co_await server->libraryStore();
    co_return co_await store->loadLibrarySnapshot();
}

QCoro::Task<LibraryChangeMarker> changeMarkerOf(QPointer<LocalHTTPServerService> server)
{
    if (!server)
        throw VireoError(QStringLiteral("The local server has stopped."));
    // A store put in place later has another connection number, so its marker never matches.
    const std::shared_ptr<LocalLibraryStore> store = co_await server->libraryStore();
    co_return co_await store->changeMarker();
}
} // namespace

LibraryApiHandler* LibraryApiHandler::attach(LocalHTTPServerService& server, bool probeToolchain)
{
    QPointer<LocalHTTPServerService> guard(&server);
    LibraryApiContext context;
    context.loadSnapshot = [guard]() { return snapshotOf(guard); };
    context.changeMarker = [guard]() { return changeMarkerOf(guard); };
    context.baseURL = [guard]() -> std::optional<QUrl> {
        // An empty URL is reported as no URL, the same as a server that is gone.
        if (!guard || guard->baseURL().isEmpty())
            return std::nullopt;
        return guard->baseURL();
    };
    context.libraryName = [guard]() { return guard ? guard->libraryName() : QString(); };
    context.defaults = [guard]() -> UserDefaults& { return guard ? guard->defaults() : UserDefaults::instance(); };
    // Unlike the callbacks, this is read once, at attach time.
    context.transcodeCacheRoot = server.transcodeCacheRoot();
    auto* handler = new LibraryApiHandler(std::move(context), TranscodeTools::standard(), &server);
    server.setLibraryRouteHandler(handler);
    if (probeToolchain)
        QCoro::connect(handler->transcoder().probeTranscodeToolchain(), handler, [] {});
    return handler;
}

} // namespace vireo
