#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace vireo {

// One issued client token as kept in the user defaults. `value` holds the token's SHA-256
// digest (64 lower-case hexadecimal characters), never the token itself.
struct TokenState {
    QString value;
    friend bool operator==(const TokenState&, const TokenState&) = default;
};

// Lower-case hexadecimal SHA-256 of the token's UTF-8 bytes.
QString tokenDigest(const QString& token);

// The client tokens the server issued, oldest first, at most kLimit. Persisted under
// "mac.server.auth.activeToken" as a compact JSON array of {"value": digest}. Main thread only.
class ClientTokenStore {
public:
    static constexpr int kLimit = 24;

    // Reads the stored list (an array, or a single object from earlier versions). Entries that
    // still hold a token in the clear are replaced by its digest and the list is saved again.
    void load();
    void persist() const;
    // Issues a new token (32 upper-case hexadecimal characters from the system's secure random
    // source), drops the oldest beyond kLimit, saves, and returns the token.
    QString rotate();
    // True when the token's digest equals a stored one (compared in constant time).
    bool isValid(const std::optional<QString>& token) const;
    const QList<TokenState>& entries() const { return m_entries; }

private:
    QList<TokenState> m_entries;
};

} // namespace vireo
