/*
 * Lets a bench supply a single coroutine, answer(), that serves as the reply of all five library
 * routes; the request is dropped on the way, so an answer cannot depend on path, headers or token.
 */
#pragma once
#include "server/LibraryRouteHandler.h"

namespace vireo::bench {

// Every library route gets the same answer, from answer().
class OneAnswerHandler : public LibraryRouteHandler {
public:
    virtual QCoro::Task<HttpResponse> answer() = 0;
    QCoro::Task<HttpResponse> library(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> history(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> historyEvent(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> track(HttpRequest) override { return answer(); }
};

} // namespace vireo::bench
