#include "ScanLookupsFixture.h"

// The web look-ups that follow a scan's shown library: what they owe is kept in the store, so
// look-ups cut short in any way are taken up later and end as an uninterrupted run would; their
// save stands behind a backup of its own and writes nothing once cancelled or overtaken.

TEST_F(ScanLookupsTest, LookupsCutShortAnyWayEndAsAnUninterruptedRunAfterTheNextLaunch)
{
    // The uninterrupted run on the same answers.
    freshStart();
    gate->setOpen(true);
    makeModel();
    model->startScan(music, false, false);
    waitIdle();
    ASSERT_EQ(model->errorMessageText(), QString());
    const QList<LocalTrack> expected = savedTracks();
    ASSERT_EQ(expected.size(), 3);
    // The web's answers made it into the library: the per-track title and year, the album artwork.
    EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    EXPECT_TRUE(savedTrack("Dusk").albumArtURL.value_or(QString()).startsWith("cache:art-itunes-"));
    EXPECT_TRUE(pendingTracks().isEmpty());

    enum class Stop { Cancel, Edit, Restore, Rescan, Quit, Kill, Unreachable };
    const struct {
        const char* name;
        Stop stop;
    } cases[] = {
        {"cancel", Stop::Cancel},   {"edit", Stop::Edit}, {"restore", Stop::Restore},
        {"rescan", Stop::Rescan},   {"quit", Stop::Quit}, {"kill -9", Stop::Kill},
        {"unreachable host", Stop::Unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        if (c.stop == Stop::Unreachable) {
            ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
            gate->setOpen(true);
        }
        makeModel();
        QList<LocalTrack> want = expected;
        if (c.stop == Stop::Unreachable) {
            // The look-ups end without any answer: the library stays as the scan read it, and
            // the tracks are still owed.
            model->startScan(music, false, false);
            waitIdle();
            EXPECT_EQ(savedTrack("Dawn Noon").url, QString());
            EXPECT_EQ(pendingTracks().size(), 3);
            server.pointWebServicesHere();
        } else {
            ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
            EXPECT_EQ(pendingTracks().size(), 3);
        }
        QString killedCopy;
        switch (c.stop) {
        case Stop::Cancel:
            model->cancelScan();
            break;
        case Stop::Edit: {
            // A title edit during the look-ups; it stays over what they find.
            const LocalTrack hall = savedTrack("Hall");
            QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
            for (LocalTrack& t : want) {
                if (t.url == hall.url)
                    t.title = QStringLiteral("Main Hall");
            }
            break;
        }
        case Stop::Restore: {
            // An edit and the restore that undoes it.
            const LocalTrack hall = savedTrack("Hall");
            QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
            QCoro::waitFor(model->restoreLatestMetadataBackup());
            EXPECT_EQ(savedTrack("Hall").url, hall.url);
            break;
        }
        case Stop::Rescan:
            model->startScan(music, false, true);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
            break;
        case Stop::Quit:
            break;
        case Stop::Kill: {
            // The look-ups reach their save; the file as it is there is what a kill leaves.
            ASSERT_NO_FATAL_FAILURE(answerUntilASaveIsHeld());
            killedCopy = test::makeTempDir(QStringLiteral("killed")) + QStringLiteral("/Library.sqlite");
            ASSERT_TRUE(QFile::copy(databasePath(), killedCopy));
            model->cancelScan();
            hold->release();
            break;
        }
        case Stop::Unreachable:
            break;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
        closeModel(); // quit, with look-ups still waiting for answers in most cases
        if (!killedCopy.isEmpty()) {
            ASSERT_TRUE(QFile::remove(databasePath()));
            ASSERT_TRUE(QFile::copy(killedCopy, databasePath()));
        }
        EXPECT_FALSE(pendingTracks().isEmpty());

        // Launch again, with the web answering.
        gate->setOpen(true);
        makeModel();
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_EQ(described(savedTracks()), described(want));
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_EQ(model->tracks().size(), 3);
    }
}

// The look-ups' own save fails its check: the backup it took right before is restored, so the
// library shown before the look-ups stays, with an edit and a collection change made meanwhile.
TEST_F(ScanLookupsTest, AFailedLookupSaveKeepsTheShownLibraryAndTheEditsMadeMeanwhile)
{
    freshStart();
    const QString collections = AppPaths::appDataPath(QStringLiteral("Collections.json"));
    ASSERT_TRUE(test::writeFile(collections, R"({"tags":[],"playlists":[],"note":"before the scan"})"));
    makeModel();
    ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
    const QList<LocalTrack> shownBefore = model->tracks();
    ASSERT_EQ(shownBefore.size(), 3);

    const LocalTrack hall = savedTrack("Hall");
    QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
    const QByteArray changed = R"({"tags":[],"playlists":[],"note":"during the look-ups"})";
    ASSERT_TRUE(test::writeFile(collections, changed));
    const QList<LocalTrack> savedBefore = savedTracks();

    *failingCheck = [] {
        throw LocalLibraryStoreError(LocalLibraryStoreError::IntegrityCheckFailed,
                                     QStringLiteral("Metadata integrity check failed: made to fail"));
    };
    gate->setOpen(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->errorMessageText().isEmpty(); }, 60000));
    waitIdle();
    EXPECT_TRUE(model->errorMessageText().startsWith("Metadata integrity check failed: made to fail\n\n"))
        << model->errorMessageText().toStdString();
    EXPECT_TRUE(model->lastScanFailed());
    EXPECT_EQ(described(savedTracks()), described(savedBefore));
    EXPECT_EQ(savedTrack("Main Hall").url, hall.url);
    QFile file(collections);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), changed);
    // The look-ups took a backup of their own right before their write.
    EXPECT_EQ(backupReasons().last(), "auto-enrichment");
    // Nothing was lost: the tracks are still owed to the next scan or launch.
    EXPECT_EQ(pendingTracks().size(), 3);
    // Shown: the saved library with the edit (the window's own per-album look-ups may add
    // artwork on screen, as at every launch, but no per-track result was kept).
    QStringList shownTitles;
    for (const LocalTrack& t : model->tracks())
        shownTitles << t.title;
    shownTitles.sort();
    EXPECT_EQ(shownTitles, (QStringList{"Dusk", "Main Hall", "dawn noon"}));
}

// A cancel, or a newer job, that comes while the look-ups' save waits for the store: nothing is
// saved, no backup taken and nothing published by the look-ups.
TEST_F(ScanLookupsTest, ACancelOrNewerJobWhileTheLookupSaveWaitsSavesAndPublishesNothing)
{
    for (const bool newerJob : {false, true}) {
        SCOPED_TRACE(newerJob ? "newer job" : "cancel");
        freshStart();
        makeModel();
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        const QList<LocalTrack> saved = savedTracks();
        ASSERT_NO_FATAL_FAILURE(answerUntilASaveIsHeld());
        QSignalSpy published(model.get(), &LibraryScannerViewModel::tracksChanged);
        if (newerJob)
            model->startScan(music, false, true);
        else
            model->cancelScan();
        hold->release();
        // The held save has run its course on the store's thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return hold->ended >= 1; }, 30000));
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        if (newerJob) {
            // The newer scan saves and looks up in its own turn; the first look-ups saved nothing.
            EXPECT_EQ(backupReasons(), (QStringList{"incremental-rescan", "incremental-rescan", "auto-enrichment"}));
            EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
        } else {
            EXPECT_EQ(backupReasons(), QStringList{"incremental-rescan"});
            EXPECT_EQ(described(savedTracks()), described(saved));
            EXPECT_EQ(published.count(), 0);
            EXPECT_EQ(pendingTracks().size(), 3);
        }
    }
}

// The polish wizard's cue: a scan has ended as a whole once its look-ups end or are cut short.
TEST_F(ScanLookupsTest, AScanEndsAsAWholeWhenItsLookupsEndOrAreCutShort)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cut short" : "answered");
        freshStart();
        makeModel();
        LibraryLog log;
        QSignalSpy finished(model.get(), &LibraryScannerViewModel::finishedScanIDChanged);
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        EXPECT_EQ(model->shownScanID(), 1); // the library is shown...
        EXPECT_EQ(model->finishedScanID(), 0);  // ...but the scan is not over
        EXPECT_TRUE(model->isFinishingScan());
        if (cancel)
            model->cancelScan();
        else
            gate->setOpen(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->finishedScanID() == 1; }, 60000));
        EXPECT_FALSE(model->isFinishingScan());
        EXPECT_EQ(finished.count(), 1);
        // The tracks the window counts at that moment are the looked-up ones when answered.
        bool found = false;
        for (const LocalTrack& t : model->tracks())
            found = found || t.title == "Dawn Noon";
        EXPECT_EQ(found, !cancel);
        // The scan's record ends in the log either way, also when the look-ups changed the library.
        EXPECT_EQ(log.lines(QStringLiteral("Scan completed")),
                  QStringList{cancel ? QStringLiteral("Scan completed with its web look-ups cut short (they are taken "
                                                      "up again later): 3 track(s)")
                                     : QStringLiteral("Scan completed: 3 track(s)")});
        gate->setOpen(true);
        waitIdle();
    }
}

// Look-ups that end on a failure of their own still end: the strip goes, the progress is idle.
TEST_F(ScanLookupsTest, LookupsThatFailToReadTheStoreStillEnd)
{
    freshStart();
    gate->setOpen(true);
    makeModel();
    model->startScan(music, false, false);
    waitIdle();
    closeModel();
    {
        // What the look-ups read first is gone: they fail as they begin.
        SQLite::Database db(databasePath().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE pending_lookups");
    }
    makeModel();
    EXPECT_EQ(model->tracks().size(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLookingUp(); }, 30000));
    EXPECT_EQ(model->scanProgressMessage(), QString::fromLatin1(LibraryScannerViewModel::kIdleProgressMessage));
}

// Look-ups cut short are taken up by the next job that looks up anyway: a refresh of another
// album, or the polish, saves them with its own result.
TEST_F(ScanLookupsTest, ARefreshOrThePolishTakesUpTheLookupsAScanStillOwes)
{
    for (const bool polish : {false, true}) {
        SCOPED_TRACE(polish ? "polish" : "refresh");
        freshStart();
        makeModel();
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        model->cancelScan();
        ASSERT_EQ(pendingTracks().size(), 3);
        gate->setOpen(true);
        if (polish) {
            model->startFirstRunPolish();
        } else {
            const LocalTrack hall = savedTrack("Hall");
            model->refreshAlbumMetadata({hall.url});
        }
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
        EXPECT_TRUE(savedTrack("Dusk").albumArtURL.value_or(QString()).startsWith("cache:art-itunes-"));
        EXPECT_EQ(backupReasons().last(), polish ? "first-run-polish" : "refresh-artwork-album");
    }
}

// A web service that fails for a moment (busy, failing, too slow, cut off) loses no look-up: the
// tracks stay owed, no failed answer is taken for "nothing found", the service is left alone for
// as long as it asks, and the next launch with the service working ends as the uninterrupted run.
TEST_F(ScanLookupsTest, AServiceThatFailsForAMomentLosesNoLookups)
{
    const QList<LocalTrack> expected = uninterruptedRun();
    ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    const struct {
        const char* name;
        test::FakeResponse failure;
        bool asksForRest;
    } cases[] = {
        {"503", test::FakeResponse::statusOnly(503), false},
        {"429 with Retry-After", withRetryAfter(test::FakeResponse::statusOnly(429), "120"), true},
        {"time-out", test::FakeResponse::json(R"({"recordings":[]})").delayed(60000), false},
        {"reset connection", resetConnection(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        serviceBackoff().reset(); // a new launch
        const test::FakeResponse failure = c.failure;
        server.setHandler([failure](const test::RecordedRequest&) { return failure; });
        makeModel();
        model->startScan(music, false, false);
        // The look-ups wait for the service; cancelled there, they stay owed.
        ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_GT(server.requestCount(), 0);
        EXPECT_EQ(pendingTracks().size(), 3);
        EXPECT_EQ(savedTrack("Dawn Noon").url, QString());
        if (c.asksForRest) {
            // A rescan in the rest it asked for takes the look-ups up without asking it again.
            const int asked = server.requestCount();
            model->startScan(music, false, true);
            ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
            EXPECT_EQ(server.requestCount(), asked);
            EXPECT_EQ(pendingTracks().size(), 3);
        }
        closeModel();

        // The next launch, with the service answering.
        serviceBackoff().reset();
        gate->setOpen(true);
        server.setHandler(answers(gate, server.baseUrl()));
        makeModel();
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_EQ(described(savedTracks()), described(expected));
        EXPECT_TRUE(pendingTracks().isEmpty());
    }
}

// Look-ups taken up again after an edit or a restore (their service still failing) change
// nothing: no backup of theirs, no save, and the last scan's time stays the scan's.
TEST_F(ScanLookupsTest, LookupsThatChangeNothingAfterAnEditOrARestoreSaveNothing)
{
    freshStart();
    server.setHandler([](const test::RecordedRequest&) { return test::FakeResponse::statusOnly(503); });
    makeModel();
    model->startScan(music, false, false);
    ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
    ASSERT_EQ(pendingTracks().size(), 3);
    const std::optional<QDateTime> scannedAt = model->lastScanCompletedAt();
    ASSERT_TRUE(scannedAt.has_value());
    ASSERT_EQ(backupReasons(), QStringList{"incremental-rescan"});
    // No album was helped: none is saved again.
    EXPECT_EQ(hold->saves.load(), 0);

    const LocalTrack hall = savedTrack("Hall");
    QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
    ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(backupReasons(), (QStringList{"incremental-rescan", "track-override", "track-override-saved"}));
    EXPECT_EQ(savedTrack("Main Hall").url, hall.url);

    // The restore lands on the state before the edit.
    QCoro::waitFor(model->restoreLatestMetadataBackup());
    ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(savedTrack("Hall").url, hall.url);
    EXPECT_EQ(backupReasons(),
              (QStringList{"incremental-rescan", "track-override", "track-override-saved", "pre-restore-safety"}));

    LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
    EXPECT_EQ(db.loadLibrarySnapshot().lastScanCompletedAt, scannedAt);
    EXPECT_EQ(model->lastScanCompletedAt(), scannedAt);
    EXPECT_EQ(pendingTracks().size(), 3);
}

// The look-ups save album by album: an edit that cuts them short keeps the albums already
// looked up, and the next job goes on from there to the uninterrupted run's result.
TEST_F(ScanLookupsTest, LookupsSaveAlbumByAlbumSoAnEditKeepsWhatTheyFound)
{
    freshStart();
    gate->setOpen(true);
    makeModel();
    model->startScan(music, false, false);
    waitIdle();
    QList<LocalTrack> want = savedTracks();

    freshStart();
    makeModel();
    {
        std::lock_guard lock(hold->mutex);
        hold->armed = true;
    }
    ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
    gate->setOpen(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold->isHolding(); }, 30000));
    gate->setOpen(false); // the next album's look-ups wait
    hold->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold->ended >= 1; }, 30000));
    // The first album is saved with what the web knows of it; the second is still owed.
    EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    EXPECT_EQ(pendingTracks().size(), 1);
    EXPECT_TRUE(model->isLookingUp());

    const LocalTrack hall = savedTrack("Hall");
    ASSERT_FALSE(hall.url.isEmpty());
    QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
    for (LocalTrack& t : want) {
        if (t.url == hall.url)
            t.title = QStringLiteral("Main Hall");
    }
    EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    EXPECT_EQ(pendingTracks().size(), 1);
    closeModel();

    gate->setOpen(true);
    makeModel();
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(described(savedTracks()), described(want));
    EXPECT_TRUE(pendingTracks().isEmpty());
}

// A restore, or an album edit, made while the look-ups run, at each point of their job: before
// their first save, between two albums, and while a save of theirs waits for the store. What the
// restore or the edit wrote stands, in the store, after the look-ups taken up again and after a
// relaunch; and what the restore brought back is owed again, so every album ends looked up as in
// an uninterrupted run.
TEST_F(ScanLookupsTest, ARestoreOrAnAlbumEditDuringTheLookupsStandsAndEveryAlbumEndsLookedUp)
{
    const QList<LocalTrack> expected = uninterruptedRun();
    ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    ASSERT_EQ(savedTrack("Hall").albumYear, 2005);

    enum class Point { BeforeFirstSave, BetweenAlbums, SaveWaits };
    const struct {
        const char* name;
        bool restore;
        Point point;
        const char* hallTitle; // what the restore brings back (the job's own backup once it took one)
    } cases[] = {
        {"restore before the first save", true, Point::BeforeFirstSave, "Hall"},
        {"restore between two albums", true, Point::BetweenAlbums, "Main Hall"},
        {"restore while a save waits", true, Point::SaveWaits, "Hall"},
        {"album edit before the first save", false, Point::BeforeFirstSave, "Hall"},
        {"album edit between two albums", false, Point::BetweenAlbums, "Hall"},
        {"album edit while a save waits", false, Point::SaveWaits, "Hall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeModel();
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        const LocalTrack hall = savedTrack("Hall");
        ASSERT_FALSE(hall.url.isEmpty());
        LibraryScannerViewModel::AlbumOverrideEdit edit;
        edit.artist = "Birch";
        edit.album = "Rooms";
        edit.artistKey = "birch";
        edit.albumKey = "rooms";
        edit.trackPaths = {hall.url};
        // What the look-ups then start from: a title edit the restore takes back, or an album
        // year the album edit clears again.
        if (c.restore) {
            QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
        } else {
            edit.releaseYear = QStringLiteral("1977");
            QCoro::waitFor(model->saveAlbumOverride(edit));
            edit.releaseYear = QString();
        }
        ASSERT_EQ(model->errorMessageText(), QString());
        ASSERT_TRUE(model->isLookingUp());

        auto act = [&] { return c.restore ? model->restoreLatestMetadataBackup() : model->saveAlbumOverride(edit); };
        switch (c.point) {
        case Point::BeforeFirstSave:
            QCoro::waitFor(act());
            break;
        case Point::BetweenAlbums:
            ASSERT_NO_FATAL_FAILURE(answerUntilASaveIsHeld());
            gate->setOpen(false); // the next album's look-ups wait
            hold->release();
            ASSERT_TRUE(QTest::qWaitFor([&] { return hold->ended >= 1; }, 30000));
            ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999); // the first album is saved
            QCoro::waitFor(act());
            break;
        case Point::SaveWaits: {
            ASSERT_NO_FATAL_FAILURE(answerUntilASaveIsHeld());
            auto acting = act();
            hold->release();
            QCoro::waitFor(std::move(acting));
            break;
        }
        }
        ASSERT_EQ(model->errorMessageText(), QString());
        auto stands = [&](const char* when) {
            SCOPED_TRACE(when);
            const LocalTrack now = [&] {
                for (const LocalTrack& t : savedTracks()) {
                    if (t.url == hall.url)
                        return t;
                }
                return LocalTrack();
            }();
            EXPECT_EQ(now.title, QString::fromUtf8(c.hallTitle));
            EXPECT_EQ(now.albumYear, 2005);
        };
        stands("right after it");

        gate->setOpen(true);
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        stands("after the look-ups taken up again");
        closeModel();
        makeModel();
        waitIdle();
        stands("after a relaunch");
        QList<LocalTrack> want = expected;
        for (LocalTrack& t : want) {
            if (t.url == hall.url)
                t.title = QString::fromUtf8(c.hallTitle);
        }
        EXPECT_EQ(described(savedTracks()), described(want));
        EXPECT_TRUE(pendingTracks().isEmpty());
    }
}

// A restore that finds nothing to restore (the first scan's backups hold no songs) and an edit
// both stop the look-ups and take them up again: the strip never goes away meanwhile, and the
// look-ups end as an uninterrupted run.
TEST_F(ScanLookupsTest, LookupsStoppedForARestoreThatRestoresNothingOrAnEditGoOnWithTheirStripShown)
{
    const QList<LocalTrack> expected = uninterruptedRun();
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore that restores nothing" : "track edit");
        freshStart();
        makeModel();
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        bool stripLeft = false;
        QObject::connect(model.get(), &LibraryScannerViewModel::isLookingUpChanged, model.get(),
                         [&] { stripLeft = stripLeft || !model->isLookingUp(); });
        if (restore) {
            QCoro::waitFor(model->restoreLatestMetadataBackup());
            EXPECT_TRUE(model->errorMessageText().contains(QStringLiteral("nothing was restored")))
                << model->errorMessageText().toStdString();
            model->clearErrorMessage();
        } else {
            // The title the look-ups give it anyway, so the end state is the uninterrupted run's.
            const LocalTrack hall = savedTrack("Hall");
            QString title;
            for (const LocalTrack& t : expected) {
                if (t.url == hall.url)
                    title = t.title;
            }
            ASSERT_FALSE(title.isEmpty());
            QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, title, std::nullopt));
            ASSERT_EQ(model->errorMessageText(), QString());
        }
        EXPECT_TRUE(model->isLookingUp());
        EXPECT_FALSE(stripLeft);
        gate->setOpen(true);
        waitIdle();
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_EQ(described(savedTracks()), described(expected));
    }
}

// Look-ups that save what they found leave the last scan's time and the folder's modification
// time as the scan stored them: a folder added while they run is new to the next scan, which
// walks the folder and finds it.
TEST_F(ScanLookupsTest, LookupsThatSaveLeaveTheScanTimesSoAFolderAddedMeanwhileIsFound)
{
    freshStart();
    makeModel();
    ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
    const LibrarySnapshot scanned = [&] {
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadLibrarySnapshot();
    }();
    ASSERT_TRUE(scanned.lastScanCompletedAt.has_value());
    ASSERT_TRUE(scanned.lastScanRootMTime.has_value());

    // A new album while the look-ups wait for the web; the folder's time moves on.
    QTest::qWait(20);
    copyFolder(lookupSamples() + QStringLiteral("/Birch - Rooms"), music + QStringLiteral("/Cedar - Rooms"));
    gate->setOpen(true);
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999); // the look-ups saved
    EXPECT_EQ(backupReasons().last(), "auto-enrichment");
    // Their backup, read only once they have something to write, is the library before that
    // write ("Dawn Noon" and 1999 are what they found).
    QStringList backedUp;
    for (const QJsonValue& row : newestBackupTracks())
        backedUp << row.toObject().value(QStringLiteral("title")).toString() + QLatin1Char(' ')
                + QString::number(row.toObject().value(QStringLiteral("album_year")).toInt());
    backedUp.sort();
    EXPECT_EQ(backedUp, (QStringList{"Dusk 2001", "Hall 2005", "dawn noon 2001"}));
    {
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        const LibrarySnapshot after = db.loadLibrarySnapshot();
        EXPECT_EQ(after.lastScanCompletedAt, scanned.lastScanCompletedAt);
        EXPECT_EQ(after.lastScanRootMTime, scanned.lastScanRootMTime);
    }
    EXPECT_EQ(model->lastScanCompletedAt(), scanned.lastScanCompletedAt);

    // Chosen again, not forced: the folder counts as changed and is walked.
    model->startScan(music, false, false);
    waitIdle();
    EXPECT_EQ(savedTracks().size(), 4);
}

// A service that fails for a moment (busy, failing, cut off, or failing one request in three)
// does not end the look-ups: the job waits out its rest, saying which service is not answering
// and when it is asked again, then goes on in the same run to the uninterrupted run's result.
// Until then neither the look-ups nor the scan are complete.
TEST_F(ScanLookupsTest, ALookupsJobWaitsOutAServiceRestAndGoesOnInTheSameRun)
{
    const QList<LocalTrack> expected = uninterruptedRun();
    ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    const struct {
        const char* name;
        test::FakeResponse failure;
        int firstFailures; // the first MusicBrainz requests that fail; 0: every third, for good
    } cases[] = {
        {"503", test::FakeResponse::statusOnly(503), 2},
        {"429 with Retry-After", withRetryAfter(test::FakeResponse::statusOnly(429), "1"), 2},
        {"reset connection", resetConnection(), 4}, // the network sends a GET whose connection was reset once more
        {"one in three fails", test::FakeResponse::statusOnly(503), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        serviceBackoff().reset(); // a new launch
        serviceBackoff().setRests(std::chrono::milliseconds(300), std::chrono::milliseconds(1200));
        auto asked = std::make_shared<std::atomic<int>>(0);
        const test::FakeResponse failure = c.failure;
        const int firstFailures = c.firstFailures;
        server.setHandler([asked, failure, firstFailures, healthy = answers(gate, server.baseUrl())](
                              const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
            if (r.path.startsWith("/ws/2/")) {
                const int n = (*asked)++;
                if (firstFailures == 0 ? n % 3 == 0 : n < firstFailures)
                    return failure;
            }
            return healthy(r);
        });
        gate->setOpen(true);
        makeModel();
        LibraryLog log;
        struct Seen {
            QString message;
            bool finishingScan;
            qint64 finishedScans;
        };
        QList<Seen> seen;
        QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(), [&] {
            seen.append({model->scanProgressMessage(), model->isFinishingScan(), model->finishedScanID()});
        });
        model->startScan(music, false, false);
        waitIdle();
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_EQ(described(savedTracks()), described(expected));
        EXPECT_EQ(model->finishedScanID(), 1);
        EXPECT_EQ(log.lines(QStringLiteral("Scan completed")), QStringList{QStringLiteral("Scan completed: 3 track(s)")});

        // While the service rested the strip said so, and the scan was not over.
        QStringList restingTexts;
        for (const Seen& s : std::as_const(seen)) {
            if (!s.message.contains(QStringLiteral(" not answering; ")))
                continue;
            restingTexts << s.message;
            EXPECT_TRUE(s.finishingScan) << s.message.toStdString();
            EXPECT_EQ(s.finishedScans, 0) << s.message.toStdString();
        }
        ASSERT_FALSE(restingTexts.isEmpty());
        // The rest is shortened here to a second or two.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^MusicBrainz is not answering; asking again in [12] s$"))
                        .match(restingTexts.first())
                        .hasMatch())
            << restingTexts.first().toStdString();
    }
}

// Cancel stops look-ups that wait out a rest at once, and so does quitting; either way the tracks
// stay owed, and the service is not asked meanwhile.
TEST_F(ScanLookupsTest, LookupsWaitingOutARestStopAtOnceOnCancelOrQuit)
{
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "cancel");
        freshStart();
        serviceBackoff().reset();
        serviceBackoff().setRests(std::chrono::seconds(600), std::chrono::seconds(600));
        restTimeAtMost = std::chrono::hours(1); // the job waits out such a rest
        server.setHandler([](const test::RecordedRequest&) { return test::FakeResponse::statusOnly(503); });
        makeModel();
        LibraryLog log;
        model->startScan(music, false, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return resting(); }, 60000)) << model->scanProgressMessage().toStdString();
        EXPECT_TRUE(model->scanProgressMessage().endsWith(QStringLiteral(" not answering; asking again in 10 min")))
            << model->scanProgressMessage().toStdString();
        EXPECT_TRUE(model->isFinishingScan());
        const int asked = server.requestCount();
        if (quit) {
            closeModel();
        } else {
            model->cancelScan();
            // Long before the rest would be over.
            ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 30000));
            EXPECT_EQ(model->finishedScanID(), 1);
            EXPECT_EQ(log.lines(QStringLiteral("Scan completed")),
                      QStringList{QStringLiteral("Scan completed with its web look-ups cut short (they are taken up "
                                                 "again later): 3 track(s)")});
        }
        EXPECT_EQ(server.requestCount(), asked);
        EXPECT_EQ(pendingTracks().size(), 3);
    }
}

// The searches are answered but every picture download fails, so the tracks stay owed while what
// the searches found is saved. A later job that finds nothing (no service reachable) writes
// nothing: what was saved stays, also under an album edit (whose name stays an edit: the stored
// row keeps the file's album).
TEST_F(ScanLookupsTest, ALaterJobThatFindsNothingKeepsWhatAnEarlierOneSaved)
{
    for (const bool albumEdit : {false, true}) {
        SCOPED_TRACE(albumEdit ? "album edit in place" : "no edit");
        ASSERT_NO_FATAL_FAILURE(earlierScanSavedTitlesAndYears());
        const LocalTrack dawn = savedTrack("Dawn Noon");
        if (albumEdit) {
            ASSERT_NO_FATAL_FAILURE(renameDawnAlbum());
            ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
        }
        const QList<LocalTrack> before = savedTracks();
        closeModel();

        // Launched again with no service reachable.
        ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
        serviceBackoff().reset();
        makeModel();
        waitIdle();
        EXPECT_EQ(described(savedTracks()), described(before));
        EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
        EXPECT_FALSE(pendingTracks().isEmpty());
        // The stored rows as such: the web's title, the file's album.
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        const LocalTrack row = db.loadTrackRows().value(dawn.url);
        EXPECT_EQ(row.title, "Dawn Noon");
        EXPECT_EQ(row.album, "Dawn");
        ServiceEndpoints::reset();
        server.pointWebServicesHere();
    }
}

// A service that keeps failing (always busy, or accepting and never answering) gets a few rests,
// then the job ends by itself and says so: the scan ends, the tracks stay owed, and the services
// it could not reach are named. The next launch takes them up.
TEST_F(ScanLookupsTest, AServiceThatKeepsFailingGetsAFewRestsThenItsLookupsArePutOff)
{
    const QList<LocalTrack> expected = uninterruptedRun();
    const struct {
        const char* name;
        test::FakeResponse failure;
        int restsAtMost;
    } cases[] = {
        {"503 always", test::FakeResponse::statusOnly(503), 3},
        {"never answers", test::FakeResponse::json(R"({"recordings":[]})").delayed(3600000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        serviceBackoff().reset();
        serviceBackoff().setRests(std::chrono::milliseconds(20), std::chrono::milliseconds(40));
        restsAtMost = c.restsAtMost;
        const test::FakeResponse failure = c.failure;
        server.setHandler([failure](const test::RecordedRequest&) { return failure; });
        makeModel();
        LibraryLog log;
        const std::shared_ptr<int> rests = countRests();
        model->startScan(music, false, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 600000));
        EXPECT_EQ(model->errorMessageText(), QString());
        EXPECT_EQ(*rests, c.restsAtMost);
        EXPECT_EQ(model->finishedScanID(), 1);
        EXPECT_EQ(pendingTracks().size(), 3);
        ASSERT_TRUE(model->lookupsPutOff().has_value());
        EXPECT_TRUE(model->lookupsPutOff()->services.contains("MusicBrainz"));
        EXPECT_EQ(model->lookupsPutOff()->owedTracks, 3);
        const QStringList putOff = log.lines(QStringLiteral("Web look-ups put off: "));
        ASSERT_EQ(putOff.size(), 1);
        EXPECT_TRUE(putOff.first().endsWith("; 3 track(s) are looked up again at the next launch or scan"))
            << putOff.first().toStdString();
        closeModel();

        // The next launch, with the services answering.
        serviceBackoff().reset();
        gate->setOpen(true);
        server.setHandler(answers(gate, server.baseUrl()));
        makeModel();
        waitIdle();
        EXPECT_EQ(described(savedTracks()), described(expected));
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_FALSE(model->lookupsPutOff().has_value());
    }
}

// With no service reachable, the scan ends at once and names what it could not reach.
TEST_F(ScanLookupsTest, LookupsThatReachNoServiceNameThemAndKeepTheTracksOwed)
{
    freshStart();
    ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
    makeModel();
    LibraryLog log;
    model->startScan(music, false, false);
    waitIdle();
    EXPECT_EQ(model->finishedScanID(), 1);
    EXPECT_EQ(pendingTracks().size(), 3);
    ASSERT_TRUE(model->lookupsPutOff().has_value());
    EXPECT_TRUE(model->lookupsPutOff()->services.contains("MusicBrainz"));
    EXPECT_EQ(model->lookupsPutOff()->owedTracks, 3);
    EXPECT_EQ(log.lines(QStringLiteral("Web look-ups put off: ")).size(), 1);
}

// An edit or a restore during a scan's look-ups takes them up again: the scan ends once, when
// those end, with the counts after them. A restore that restores nothing stops nothing.
TEST_F(ScanLookupsTest, AScanEndsOnceWhenTheLookupsAnEditOrARestoreTookUpAgainEnd)
{
    enum class Act { Edit, Restore, RestoreNothing };
    const struct {
        const char* name;
        Act act;
    } cases[] = {
        {"track edit", Act::Edit},
        {"edit and restore", Act::Restore},
        {"restore that restores nothing", Act::RestoreNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeModel();
        LibraryLog log;
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        const LocalTrack hall = savedTrack("Hall");
        if (c.act != Act::RestoreNothing)
            QCoro::waitFor(model->saveTrackOverride(hall, std::nullopt, std::nullopt, QStringLiteral("Main Hall"), std::nullopt));
        if (c.act != Act::Edit)
            QCoro::waitFor(model->restoreLatestMetadataBackup());
        if (c.act == Act::RestoreNothing) {
            EXPECT_TRUE(model->errorMessageText().contains("nothing was restored")) << model->errorMessageText().toStdString();
            model->clearErrorMessage();
            // The look-ups were left alone: none was stopped, so none logged its requests (the
            // scan's first request went out before the restore, and waits for its answer).
            EXPECT_EQ(log.lines(QStringLiteral("Web requests of ")), QStringList());
        } else {
            ASSERT_EQ(model->errorMessageText(), QString());
        }
        EXPECT_TRUE(model->isLookingUp());
        EXPECT_TRUE(model->isFinishingScan());
        EXPECT_EQ(model->finishedScanID(), 0);
        EXPECT_EQ(log.lines(QStringLiteral("Scan completed")), QStringList());

        gate->setOpen(true);
        waitIdle();
        if (c.act == Act::RestoreNothing) {
            // Left alone, the look-ups asked nothing twice (the restore was refused while their
            // first question waited for its answer).
            EXPECT_EQ(askedAgain(), QStringList());
        }
        EXPECT_EQ(model->finishedScanID(), 1);
        EXPECT_EQ(log.lines(QStringLiteral("Scan completed")), QStringList{QStringLiteral("Scan completed: 3 track(s)")});
        EXPECT_TRUE(pendingTracks().isEmpty());
        EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    }
}

// The rest bounds a model has unless told otherwise: four rests, and no rest that would take the
// job's rests past three minutes. Told by the rests begun, not by time: a rest a second within
// the time bound begins (and is cancelled there), one a second past it does not.
TEST_F(ScanLookupsTest, WithTheDefaultBoundsAServiceThatKeepsFailingGetsFourRestsWithinThreeMinutes)
{
    const LibraryScannerViewModel::Options defaults;
    restsAtMost = defaults.lookupRestsAtMost;
    restTimeAtMost = defaults.lookupRestTimeAtMost;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const milliseconds timeBound = std::chrono::minutes(3);
    const struct {
        const char* name;
        milliseconds rest;
        int rests;         // begun
        bool endsByItself; // else it is cancelled in its rest, which is not waited out
    } cases[] = {
        {"short rests", milliseconds(20), 4, true},
        {"a rest just within the time bound", timeBound - seconds(1), 1, false},
        {"a rest just past the time bound", timeBound + seconds(1), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        serviceBackoff().reset();
        serviceBackoff().setRests(c.rest, c.rest);
        server.setHandler([](const test::RecordedRequest&) { return test::FakeResponse::statusOnly(503); });
        makeModel();
        const std::shared_ptr<int> rests = countRests();
        model->startScan(music, false, false);
        const bool longRests = c.rest >= seconds(1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle() || (longRests && resting()); }, 120000));
        const bool endedByItself = idle();
        if (!endedByItself)
            model->cancelScan();
        waitIdle();
        EXPECT_EQ(*rests, c.rests);
        EXPECT_EQ(endedByItself, c.endsByItself);
        EXPECT_EQ(model->lookupsPutOff().has_value(), c.endsByItself);
        EXPECT_EQ(pendingTracks().size(), 3);
    }
}

// The look-ups' save sets what they found against the row as they read it: a value another
// writer gave the row meanwhile stands (whichever field), the rest of what they found is saved,
// and a row removed meanwhile is not brought back.
TEST_F(ScanLookupsTest, ALookupSaveKeepsAValueTheRowGotMeanwhile)
{
    using Row = std::optional<LocalTrack>;
    auto pictureSaved = [](const Row& row) {
        EXPECT_TRUE(row->albumArtURL.value_or(QString()).startsWith("cache:")) << row->albumArtURL.value_or("-").toStdString();
    };
    const struct {
        const char* name;
        const char* write; // on the track's row, as the look-ups' first save begins
        std::function<void(const Row&)> expect;
    } cases[] = {
        {"a year they found too", "UPDATE tracks SET album_year = 2020 WHERE path = ?",
         [&](const Row& row) {
             ASSERT_TRUE(row);
             EXPECT_EQ(row->albumYear, 2020);
             EXPECT_EQ(row->title, "Dawn Noon");
             pictureSaved(row);
         }},
        {"a title they found too", "UPDATE tracks SET title = 'Dawn At Noon' WHERE path = ?",
         [&](const Row& row) {
             ASSERT_TRUE(row);
             EXPECT_EQ(row->title, "Dawn At Noon");
             EXPECT_EQ(row->albumYear, 1999);
             pictureSaved(row);
         }},
        {"the row removed", "DELETE FROM tracks WHERE path = ?", [](const Row& row) { EXPECT_FALSE(row); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeModel();
        ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
        const LocalTrack dawn = savedTrack("dawn noon");
        ASSERT_EQ(dawn.albumYear, 2001);
        const QString database = databasePath();
        auto written = std::make_shared<std::atomic<bool>>(false);
        *saveStarting = [written, database, path = dawn.url, write = std::string(c.write)] {
            if (written->exchange(true))
                return;
            SQLite::Database other(database.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement statement(other, write);
            statement.bind(1, path.toStdString());
            statement.exec();
        };
        gate->setOpen(true);
        waitIdle();
        *saveStarting = nullptr;
        ASSERT_TRUE(written->load());
        EXPECT_EQ(model->errorMessageText(), QString());
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        const QHash<QString, LocalTrack> rows = db.loadTrackRows();
        c.expect(rows.contains(dawn.url) ? Row(rows.value(dawn.url)) : std::nullopt);
        // The album's other track is saved as they found it.
        pictureSaved(rows.value(savedTrack("Dusk").url));
    }
}

// The per-album look-ups after a launch save what they find before it is shown; when that save
// fails (a full disk), the window keeps showing what the store holds, and says why.
TEST_F(ScanLookupsTest, ALaunchShowsOnlyWhatItsLookupsSaved)
{
    freshStart();
    gate->setOpen(true);
    // The first scan finds no artwork anywhere: nothing is owed after it.
    server.setHandler([healthy = answers(gate, server.baseUrl())](const test::RecordedRequest& r) {
        if (r.path == "/search")
            return std::optional<test::FakeResponse>(test::FakeResponse::json(R"({"resultCount":0,"results":[]})"));
        return healthy(r);
    });
    makeModel();
    model->startScan(music, false, false);
    waitIdle();
    ASSERT_TRUE(pendingTracks().isEmpty());
    ASSERT_FALSE(savedTrack("Dusk").albumArtURL.has_value());
    closeModel();

    // The next launch's look-ups find Alder's artwork, but their save fails.
    server.setHandler(answers(gate, server.baseUrl()));
    *failingCheck = [] {
        throw LocalLibraryStoreError(LocalLibraryStoreError::IntegrityCheckFailed,
                                     QStringLiteral("database or disk is full"));
    };
    makeModel();
    waitIdle();
    EXPECT_TRUE(model->errorMessageText().startsWith("database or disk is full")) << model->errorMessageText().toStdString();
    EXPECT_FALSE(savedTrack("Dusk").albumArtURL.has_value());
    for (const LocalTrack& t : model->tracks())
        EXPECT_FALSE(t.albumArtURL.has_value()) << t.url.toStdString() << " shows what the store does not hold";
    closeModel();

    // With room again, the next launch saves the artwork and shows it.
    *failingCheck = {};
    makeModel();
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_TRUE(savedTrack("Dusk").albumArtURL.has_value());
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Dawn")
            EXPECT_EQ(t.albumArtURL, savedTrack("Dusk").albumArtURL) << t.url.toStdString();
    }
}
