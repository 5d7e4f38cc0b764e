#pragma once
#include "server/HttpTypes.h"

#include <QCoroTask>
#include <functional>
#include <optional>

namespace vireo {

// Serves the library routes. The server's router calls these after its own checks:
// the method checks of "/history" (GET or HEAD) and "/history/event" (POST), then the client
// token (request.authorised is true on every call). For "/track" the router has already noted
// the caller as an active listener. Device presence is recorded before routing.
// An exception thrown from a handler becomes "500 Internal Server Error" with
// {"error": <its description>} (VireoError::description(), else what()).
// Handlers run on the main thread; the request is passed by value so it outlives suspension.
class LibraryRouteHandler {
public:
    virtual ~LibraryRouteHandler() = default;

    virtual QCoro::Task<HttpResponse> library(HttpRequest request) = 0;         // "/library"
    virtual QCoro::Task<HttpResponse> libraryVersion(HttpRequest request) = 0;  // "/library/version"
    virtual QCoro::Task<HttpResponse> history(HttpRequest request) = 0;         // "/history"
    virtual QCoro::Task<HttpResponse> historyEvent(HttpRequest request) = 0;    // "/history/event"
    virtual QCoro::Task<HttpResponse> track(HttpRequest request) = 0;           // "/track"

    // "/track" answered on a connection's thread, without the main thread, when the handler can
    // (nullopt: route it the usual way). The function may outlive the handler and is called on
    // any thread; none by default.
    virtual std::function<std::optional<HttpResponse>(const HttpRequest&)> offThreadTrack() { return nullptr; }

    // The server is stopping: programs run for requests end now, and the requests awaiting them
    // are answered while the server can still send.
    virtual void stopPrograms() {}
};

} // namespace vireo
