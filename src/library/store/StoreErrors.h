#pragma once
#include "platform/Errors.h"

namespace vireo {

// An SQLite failure, with SQLite's own message as the description.
class DatabaseError : public VireoError {
public:
    DatabaseError(const QString& description, int code, int extendedCode)
        : VireoError(description), m_code(code), m_extendedCode(extendedCode) {}
    int code() const noexcept { return m_code; }                  // primary SQLite result code
    int extendedCode() const noexcept { return m_extendedCode; }
    bool isBusy() const noexcept { return m_code == 5 /* SQLITE_BUSY */ || m_code == 6 /* SQLITE_LOCKED */; }

private:
    int m_code;
    int m_extendedCode;
};

// The store's own failures: domain "LocalLibraryStore".
class LocalLibraryStoreError : public VireoError {
public:
    enum Code { IntegrityCheckFailed = 1 };
    LocalLibraryStoreError(Code code, const QString& description) : VireoError(description), m_code(code) {}
    static QString domain() { return QStringLiteral("LocalLibraryStore"); }
    Code code() const noexcept { return m_code; }

private:
    Code m_code;
};

} // namespace vireo
