#pragma once
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace SQLite { class Database; }

namespace vireo {

// Runs named migrations in registration order, each in its own transaction together with
// the insertion of its identifier into `schema_migrations`; applied ones are skipped.
class DatabaseMigrator {
public:
    struct Migration {
        QString identifier;
        std::function<void(SQLite::Database&)> apply;
    };

    void registerMigration(const QString& identifier, std::function<void(SQLite::Database&)> apply);
    const std::vector<Migration>& migrations() const { return m_migrations; }

    // Throws the failing migration's error; the migrations before it stay applied.
    void migrate(SQLite::Database& db) const;

    static QStringList appliedIdentifiers(SQLite::Database& db);

private:
    std::vector<Migration> m_migrations;
};

// The library's migrations, oldest first.
DatabaseMigrator makeLibraryMigrator();

// Names of a table's columns, in table order.
QStringList tableColumns(SQLite::Database& db, const QString& table);

} // namespace vireo
