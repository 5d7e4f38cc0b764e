// libFuzzer entry point for the server's request framing and parsing, and the relay frames.
#include "server/CloudRelayProtocol.h"
#include "server/HttpRequestParser.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

using namespace vireo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Wraps the fuzzer's buffer without copying, so bytes must not outlive this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // Covers input that counts as complete although its head has not ended within the first
    // kMaxRequestBytes.
    if (isCompleteRequest(bytes) && !headHasEnded(bytes.left(kMaxRequestBytes)))
        (void)unfinishedHeadResponse(bytes.left(kMaxRequestBytes), false).toBytes();

    auto parsed = parseHttpRequest(bytes.left(kMaxRequestBytes));
    if (auto* request = std::get_if<HttpRequest>(&parsed)) {
        (void)extractAuthToken(request->queryItems, request->headers);
        (void)routeRequiresAuth(request->path);
        (void)request->queryValue(QStringLiteral("path"));
    } else {
        (void)std::get<HttpResponse>(parsed).toBytes();
    }

    // The relay decoder gets the whole input, uncut, whatever the HTTP parse gave; only a decoded
    // frame goes on to makeRelayedRequest.
    if (const auto frame = TunnelRelayRequest::decode(bytes)) {
        auto relayed = makeRelayedRequest(*frame);
        (void)relayed;
    }
    return 0;
}
