#pragma once
#include "TestSupport.h"
#include "library/store/LocalLibraryStore.h"

#include <QCoroTask>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace vireo::test {

// QCoro::waitFor never returns when the task throws (its helper coroutine swallows the
// exception and never quits the loop), so tasks that may fail are awaited through this.
template <typename T>
T wait(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([&]() -> QCoro::Task<void> {
            try {
                co_await task;
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor([&]() -> QCoro::Task<void> {
            try {
                value.emplace(co_await task);
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

template <typename T>
T wait(QCoro::Task<T>& task)
{
    return wait(std::move(task));
}

inline LocalTrack makeTrack(const QString& path, const QString& title, const QString& artist = QStringLiteral("Artist"),
                            const QString& album = QStringLiteral("Album"))
{
    LocalTrack t;
    t.url = path;
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.folder = QString();
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

// A store on "Library.sqlite" in a fresh data folder.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dataHome = freshDataHome();
        store = wait(LocalLibraryStore::open());
    }

    // A second, plain connection on the same file for looking at and preparing raw rows.
    SQLite::Database raw() const
    {
        return SQLite::Database(store->databasePath().toStdString(), SQLite::OPEN_READWRITE);
    }

    QStringList column(const char* sql) const
    {
        SQLite::Database db = raw();
        SQLite::Statement q(db, sql);
        QStringList out;
        while (q.executeStep())
            out << (q.getColumn(0).isNull() ? QStringLiteral("NULL") : QString::fromUtf8(q.getColumn(0).getText()));
        return out;
    }

    void exec(const char* sql) const
    {
        SQLite::Database db = raw();
        db.exec(sql);
    }

    LibrarySnapshot load() { return wait(store->loadLibrarySnapshot()); }

    // Saves tracks under a real folder so the modification-time read succeeds.
    void saveTracks(const QList<LocalTrack>& tracks)
    {
        if (libraryRoot.isEmpty())
            libraryRoot = makeTempDir(QStringLiteral("music"));
        wait(store->replaceScannedTracks(libraryRoot, tracks));
    }

    QString dataHome;
    QString libraryRoot;
    std::shared_ptr<LocalLibraryStore> store;
};

} // namespace vireo::test
