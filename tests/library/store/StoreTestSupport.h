#pragma once
#include "TestSupport.h"
#include "library/store/LocalLibraryStore.h"

#include <QCoroTask>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

namespace vireo::test {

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
        store = await(LocalLibraryStore::open());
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

    LibrarySnapshot load() { return await(store->loadLibrarySnapshot()); }

    // Saves tracks under a real folder so the modification-time read succeeds.
    void saveTracks(const QList<LocalTrack>& tracks)
    {
        if (libraryRoot.isEmpty())
            libraryRoot = makeTempDir(QStringLiteral("music"));
        await(store->replaceScannedTracks(libraryRoot, tracks));
    }

    QString dataHome;
    QString libraryRoot;
    std::shared_ptr<LocalLibraryStore> store;
};

} // namespace vireo::test
