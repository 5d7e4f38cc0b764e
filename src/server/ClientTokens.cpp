/*
 * Issues client tokens, keeps their SHA-256 digests in the user defaults, and checks presented
 * tokens against them. m_entries is the working copy of the stored list: load() fills it, rotate()
 * changes it and writes it back through persist(), and isValid() hashes the presented token and
 * compares digests. Call load() first, because rotate() saves whatever is in memory and would
 * overwrite a stored list that had not been read.
 */
#include "server/ClientTokens.h"

#include "platform/Logging.h"
#include "platform/UserDefaults.h"
#include "server/RandomIds.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace vireo {

namespace {
const QString kActiveTokenKey = QStringLiteral("mac.server.auth.activeToken");
// No value is read from this key; persist() just removes it, so a leftover goes away with the next
// save.
const QString kPreviousTokenKey = QStringLiteral("mac.server.auth.previousToken");

// Tells a stored digest from a stored token: what rotate() returns is 32 upper-case characters, so
// it fails on both length and case.
bool isDigest(const QString& value)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    return digest.match(value).hasMatch();
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Gathers differing bits from all positions instead of returning at the first mismatch, which
    // would reveal how much of the digest was right.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<TokenState> decodeState(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonValue inner = value.toObject().value(QStringLiteral("value"));
    if (!inner.isString())
        return std::nullopt;
    return TokenState{inner.toString()};
}
} // namespace

QString tokenDigest(const QString& token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void ClientTokenStore::load()
{
    UserDefaults& defaults = UserDefaults::instance();
    const QVariant stored = defaults.value(kActiveTokenKey);
    const QByteArray data = stored.typeId() == QMetaType::QByteArray ? stored.toByteArray() : stored.toString().toUtf8();

    QList<TokenState> loaded;
    bool decoded = false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error == QJsonParseError::NoError && document.isArray()) {
        decoded = true;
        for (const QJsonValue& entry : document.array()) {
            const auto state = decodeState(entry);
            if (!state) {
                // One bad entry rejects the whole list, including entries already read, and the
                // stored value is removed below.
                decoded = false;
                break;
            }
            loaded.append(*state);
        }
    }
    if (!decoded && error.error == QJsonParseError::NoError && document.isObject()) {
        if (const auto state = decodeState(document.object())) {
            loaded = {*state};
            decoded = true;
        }
    }
    if (!decoded) {
        m_entries.clear();
        defaults.remove(kActiveTokenKey);
        return;
    }

    // Earlier versions kept the tokens themselves; keep only their digests from now on.
    bool converted = false;
    // Entries that are digests already must be skipped: hashed twice, they would match no token
    // again.
    for (TokenState& state : loaded) {
        if (!isDigest(state.value)) {
            state.value = tokenDigest(state.value);
            converted = true;
        }
    }
    m_entries = loaded;
    if (converted)
        persist();
}

void ClientTokenStore::persist() const
{
    UserDefaults& defaults = UserDefaults::instance();
    if (m_entries.isEmpty()) {
        defaults.remove(kActiveTokenKey);
    } else {
        QJsonArray array;
        for (const TokenState& state : m_entries)
            array.append(QJsonObject{{QStringLiteral("value"), state.value}});
        defaults.setValue(kActiveTokenKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
    }
    defaults.remove(kPreviousTokenKey);
}

QString ClientTokenStore::rotate()
{
    const QString token = randomUuidHexUpper();
    const QString digest = tokenDigest(token);
    // A digest already present moves to the newest place instead of being listed twice.
    m_entries.removeIf([&](const TokenState& state) { return state.value == digest; });
    m_entries.append(TokenState{digest});
    // A loop, since load() does not trim and may have brought in more than kLimit entries.
    while (m_entries.size() > kLimit)
        m_entries.removeFirst();
    persist();
    qCInfo(lcServer, "Auth token rotated");
    return token;
}

bool ClientTokenStore::isValid(const std::optional<QString>& token) const
{
    if (!token || token->isEmpty())
        return false;
    const QByteArray digest = tokenDigest(*token).toLatin1();
    bool found = false;
    // Every entry is compared in full, so the time taken says nothing about which one matched.
    for (const TokenState& state : m_entries)
        found |= constantTimeEqual(state.value.toLatin1(), digest);
    return found;
}

} // namespace vireo
