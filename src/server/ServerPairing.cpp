// Pairing code, QR one-time token, pairing QR payload and the cloud settings of LocalHTTPServerService.
#include "server/LocalHTTPServerService.h"

#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/RandomIds.h"
#include "server/ServerDefaultsKeys.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>

namespace vireo {

namespace {
const QString kPairingCodeKey = QStringLiteral("mac.pairing.code");
const QString kPairingCodeExpiresAtKey = QStringLiteral("mac.pairing.codeExpiresAt");
// One day; ensurePairingCredentials replaces the token during its last minute.
constexpr qint64 kQRTokenLifetimeSeconds = 86400;
} // namespace

// Sets the token and its expiry before either signal, so a slot that rebuilds the QR payload sees
// the new pair. It does not tell the relay: each caller here follows it with startRegistration.
void LocalHTTPServerService::renewQRToken()
{
    m_cloudQRToken = randomUuidHexUpper().toLower();
    m_cloudQRTokenExpiry = QDateTime::currentDateTimeUtc().addSecs(kQRTokenLifetimeSeconds);
    emit cloudQRTokenChanged();
    emit pairingQRPayloadChanged();
}

// The zero timer runs the registration from the event loop, after the caller has finished changing
// members, so it reads their final values. With streaming off or no base URL,
// registerAndConnectCloud returns without sending anything.
void LocalHTTPServerService::startRegistration()
{
    if (isCloudHeldBack())
        return;
    // A new main-thread task; earlier registrations are left to finish.
    QTimer::singleShot(0, this, [this] { QCoro::connect(registerAndConnectCloud(), this, [] {}); });
}

// The code has no real expiry, only a distant date, because registration refuses to run without
// one. The QR token is replaced along with the code.
void LocalHTTPServerService::regeneratePairingCode()
{
    m_pairingCode = makePairingCode();
    m_pairingCodeExpiry = distantFutureDate();
    persistPairingCode();
    emit pairingCodeChanged();
    renewQRToken();
    emit pairingQRPayloadChanged();
    startRegistration();
}

// A blank code removes both keys, so the next loadPairingCode finds no code instead of an empty
// one.
void LocalHTTPServerService::persistPairingCode()
{
    UserDefaults& store = defaults();
    const QString code = m_pairingCode.value_or(QString()).trimmed();
    if (!code.isEmpty()) {
        store.setValue(kPairingCodeKey, code);
        store.setValue(kPairingCodeExpiresAtKey, isoDateText(distantFutureDate()));
    } else {
        store.remove(kPairingCodeKey);
        store.remove(kPairingCodeExpiresAtKey);
    }
}

// Code and expiry are set or cleared together. The stored expiry is not read back; the distant
// date is set afresh.
void LocalHTTPServerService::loadPairingCode()
{
    const QString code = defaults().string(kPairingCodeKey).value_or(QString()).trimmed();
    if (!code.isEmpty()) {
        m_pairingCode = code;
        m_pairingCodeExpiry = distantFutureDate();
    } else {
        m_pairingCode.reset();
        m_pairingCodeExpiry.reset();
    }
}

void LocalHTTPServerService::ensurePairingCredentials(bool force)
{
    // Making a new code also renews the token and starts registration, which opens the tunnel once
    // it succeeds, so nothing below is needed.
    if (m_pairingCode.value_or(QString()).trimmed().isEmpty()) {
        regeneratePairingCode();
        return;
    }
    if (!isCloudStreamingEnabled())
        return;
    // A missing expiry counts as no time left and forces a renewal.
    const qint64 remaining = m_cloudQRTokenExpiry
        ? QDateTime::currentDateTimeUtc().msecsTo(*m_cloudQRTokenExpiry)
        : 0;
    // With 45 s left (45000 <= 60000) the token is replaced; with 61 s left it stays unless
    // forced.
    if (force || m_cloudQRToken.value_or(QString()).isEmpty() || remaining <= 60000) {
        renewQRToken();
        startRegistration();
    }
    // While a reconnect is pending this tries at once; connectCloudTunnel stops the waiting timer.
    if (m_tunnelStatus != CloudTunnelStatus::connected && m_tunnelStatus != CloudTunnelStatus::connecting)
        connectCloudTunnel();
}

void LocalHTTPServerService::applyCloudStreamingSetting()
{
    // The payload has different fields with streaming on and off, so it changes even if the token
    // does not.
    emit pairingQRPayloadChanged();
    if (isCloudStreamingEnabled()) {
        // Only a token that is missing or already past its expiry is replaced here; one with 30 s
        // left is kept.
        const bool expired = !m_cloudQRToken || !m_cloudQRTokenExpiry
            || QDateTime::currentDateTimeUtc().msecsTo(*m_cloudQRTokenExpiry) <= 0;
        if (expired)
            renewQRToken();
        startRegistration();
        // Does not wait for the registration. When that succeeds later, its own connect call
        // returns early if a tunnel exists.
        connectCloudTunnel();
    } else {
        disconnectCloudTunnel();
    }
}

void LocalHTTPServerService::setLibraryName(const QString& name)
{
    QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        trimmed = QStringLiteral("My Library");
    // Compared after trimming and the fallback, so an unchanged name causes no write, signal or
    // registration.
    if (trimmed == m_libraryName)
        return;
    m_libraryName = trimmed;
    defaults().setValue(serverkeys::kLibraryName, trimmed);
    emit libraryNameChanged();
    emit pairingQRPayloadChanged();
    startRegistration();
}

// On unless explicitly switched off: an unset key or unknown text such as "0" counts as on, while
// " False " counts as off.
bool LocalHTTPServerService::isCloudStreamingEnabled() const
{
    const QVariant value = defaults().value(serverkeys::kStreamingEnabled);
    if (!value.isValid())
        return true;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The defaults file keeps Booleans as text.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return true;
}

QString LocalHTTPServerService::cloudBaseURL(const UserDefaults& store)
{
    const QString stored = store.string(serverkeys::kCloudBaseURL).value_or(QString()).trimmed();
    return stored.isEmpty() ? ServiceEndpoints::current().cloudRelay : stored;
}

// With streaming off the payload holds only the address and code. With it on, a missing token
// gives no payload at all, not the shorter form.
std::optional<QString> LocalHTTPServerService::pairingQRPayload() const
{
    if (m_baseURL.isEmpty() || !m_pairingCode)
        return std::nullopt;
    const QString base = m_baseURL.toString(QUrl::FullyEncoded);
    if (base.isEmpty() || m_pairingCode->isEmpty())
        return std::nullopt;

    QJsonObject payload{
        {QStringLiteral("url"), base},
        {QStringLiteral("code"), *m_pairingCode},
    };
    if (isCloudStreamingEnabled()) {
        if (!m_cloudQRToken)
            return std::nullopt;
        payload.insert(QStringLiteral("v"), QStringLiteral("2"));
        payload.insert(QStringLiteral("sourceId"), m_cloudSourceID);
        payload.insert(QStringLiteral("oneTimePairingToken"), *m_cloudQRToken);
        payload.insert(QStringLiteral("lanHint"), base);
        payload.insert(QStringLiteral("cloudBaseURL"), cloudBaseURL(defaults()));
    }
    // Compact, keys sorted, "/" written as "\/" as clients have always read it.
    QByteArray text = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Slashes occur only inside JSON strings, where "\/" decodes to "/", so the text stays valid
    // JSON.
    text.replace("/", "\\/");
    return QString::fromUtf8(text);
}

std::optional<QUrl> LocalHTTPServerService::cloudQuickLinkURL() const
{
    if (!isCloudStreamingEnabled())
        return std::nullopt;
    QUrl url(cloudBaseURL(defaults()).trimmed());
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // "connect.example.com" and "web.example.com" both give "cloud.example.com";
    // "relay.example.com" gives "cloud.relay.example.com". Scheme and port stay those of the relay
    // address.
    QString host = url.host();
    if (host.startsWith(QLatin1String("connect.")))
        host = QStringLiteral("cloud.") + host.mid(8);
    else if (host.startsWith(QLatin1String("web.")))
        host = QStringLiteral("cloud.") + host.mid(4);
    else
        host = QStringLiteral("cloud.") + host;
    url.setHost(host);
    url.setPath(QStringLiteral("/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sourceId"), m_cloudSourceID);
    // Without a code the link is still made, carrying only the source id.
    const QString code = m_pairingCode.value_or(QString()).trimmed();
    if (!code.isEmpty())
        query.addQueryItem(QStringLiteral("code"), code);
    url.setQuery(query);
    url.setFragment(QString());
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace vireo
