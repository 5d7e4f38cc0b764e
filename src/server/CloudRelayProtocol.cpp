#include "server/CloudRelayProtocol.h"

#include "server/HttpRequestParser.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace vireo {

namespace {
QByteArray jsonScalar(const QJsonValue& value)
{
    // Let QJsonDocument do the escaping of one value, then drop the surrounding brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}
} // namespace

QByteArray orderedJsonObject(const QList<QPair<QString, QJsonValue>>& members)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first)
            out += ',';
        first = false;
        out += jsonScalar(key) + ':' + jsonScalar(value);
    }
    out += '}';
    return out;
}

std::optional<TunnelRelayRequest> TunnelRelayRequest::decode(const QByteArray& frameText)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(frameText, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QStringLiteral("type"));
    const QJsonValue requestId = object.value(QStringLiteral("requestId"));
    const QJsonValue method = object.value(QStringLiteral("method"));
    const QJsonValue target = object.value(QStringLiteral("pathWithQuery"));
    const QJsonValue headers = object.value(QStringLiteral("headers"));
    const QJsonValue body = object.value(QStringLiteral("bodyBase64"));
    if (!type.isString() || !requestId.isString() || !method.isString() || !target.isString() || !headers.isObject())
        return std::nullopt;
    if (!body.isUndefined() && !body.isNull() && !body.isString())
        return std::nullopt;

    TunnelRelayRequest request;
    request.type = type.toString();
    request.requestId = requestId.toString();
    request.method = method.toString();
    request.pathWithQuery = target.toString();
    const QJsonObject headerObject = headers.toObject();
    for (auto it = headerObject.begin(); it != headerObject.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        request.headers.append({it.key(), it.value().toString()});
    }
    if (body.isString())
        request.bodyBase64 = body.toString();
    return request;
}

QByteArray TunnelRelayResponse::encode() const
{
    QJsonObject headerObject;
    for (const auto& [name, value] : headers)
        headerObject.insert(name, value);
    QList<QPair<QString, QJsonValue>> members{
        {QStringLiteral("type"), QStringLiteral("relay_response")},
        {QStringLiteral("requestId"), requestId},
        {QStringLiteral("status"), status},
        {QStringLiteral("headers"), headerObject},
        {QStringLiteral("bodyBase64"), QString::fromLatin1(body.toBase64())},
    };
    if (error)
        members.append({QStringLiteral("error"), *error});
    return orderedJsonObject(members);
}

TunnelRelayResponse TunnelRelayResponse::failure(const QString& requestId, int status, const QString& message)
{
    TunnelRelayResponse response;
    response.requestId = requestId;
    response.status = status;
    response.body = orderedJsonObject({{QStringLiteral("error"), message}});
    response.error = message;
    return response;
}

std::variant<HttpRequest, HttpResponse> makeRelayedRequest(const TunnelRelayRequest& frame)
{
    HttpRequest request;
    request.viaRelay = true;
    request.method = frame.method;
    request.target = frame.pathWithQuery;
    const bool singleSlash = request.target.startsWith(QLatin1Char('/'))
        && !request.target.startsWith(QStringLiteral("//")) && !request.target.startsWith(QStringLiteral("/\\"));
    if (!singleSlash || !parseRequestTarget(request))
        return HttpResponse::error(400, QStringLiteral("invalid target"));
    if (!isSupportedMethod(request.method))
        return HttpResponse::error(405, QStringLiteral("only GET/HEAD/POST are supported"));
    for (const auto& [name, value] : frame.headers)
        request.headers.insert(name.trimmed().toLower(), value.trimmed());
    if (frame.bodyBase64) {
        auto decoded = QByteArray::fromBase64Encoding(frame.bodyBase64->toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            request.body = *decoded;
    }
    return request;
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isAllowedRelayBase(const QUrl& base)
{
    if (!base.isValid() || base.host().isEmpty())
        return false;
    const QString scheme = base.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackHost(base.host());
}

QUrl registrationURL(const QUrl& base)
{
    QUrl url = base;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("v1/sources/register"));
    return url;
}

QUrl tunnelURL(const QUrl& base, const QString& sourceId)
{
    QUrl url = base;
    url.setPath(QStringLiteral("/v1/tunnel/connect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sourceId"), sourceId);
    url.setQuery(query);
    url.setFragment(QString());
    url.setScheme(base.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? QStringLiteral("wss")
                                                                                           : QStringLiteral("ws"));
    return url;
}

QByteArray CloudSourceRegisterPayload::encodeRequest(const QString& ownerSecret) const
{
    QList<QPair<QString, QJsonValue>> members{
        {QStringLiteral("sourceId"), sourceId},
        {QStringLiteral("ownerSecret"), ownerSecret},
        {QStringLiteral("sourceName"), sourceName},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("localBaseUrl"), localBaseUrl},
    };
    const auto optional = [&](const char* key, const std::optional<QString>& value) {
        if (value)
            members.append({QString::fromLatin1(key), *value});
    };
    optional("remoteBaseUrl", remoteBaseUrl);
    optional("currentPairingCode", currentPairingCode);
    optional("currentPairingCodeExpiresAt", currentPairingCodeExpiresAt);
    optional("qrOneTimePairingToken", qrOneTimePairingToken);
    optional("qrOneTimePairingTokenExpiresAt", qrOneTimePairingTokenExpiresAt);
    optional("metadataJson", metadataJson);
    return orderedJsonObject(members);
}

QString cloudSourceMetadataJson(const QString& libraryName)
{
    return QString::fromUtf8(orderedJsonObject({{QStringLiteral("libraryName"), libraryName}}));
}

} // namespace vireo
