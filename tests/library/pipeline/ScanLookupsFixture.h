/*
 * Runs the real scanner model against a local fake web server and a fresh data home, so that a
 * test can stop the web look-ups at a chosen point and then read the store directly. The gate
 * delays the web's answers, and SaveHold blocks the store's thread as a save begins. A test calls
 * freshStart, then makeModel, then starts a scan: makeModel's hooks capture the hold that
 * freshStart has just replaced. Both objects are shared pointers, so handlers and hooks from an
 * earlier run keep their own.
 */
#pragma once
#include "PipelineTestPrinting.h"
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "fakeweb/HeldAnswers.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/StoreErrors.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "metadata/RequestPacer.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"

#include <QDir>
#include <SQLiteCpp/Database.h>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

using namespace vireo;

// The fixture of the look-up tests: a fake web, sample music, a model made with seams.

namespace {

// Three tagged songs without artwork; the web knows "dawn noon" as "Dawn Noon" from 1999.
inline QString lookupSamples()
{
    // Made once per test process and shared by the tests after that, so nothing may change this
    // folder; SetUp gives each test its own copy.
    static const QString folder = [] {
        const QString dir = test::makeTempDir(QStringLiteral("lookup-samples"));
        struct Song {
            const char* file;
            const char* title;
            const char* artist;
            const char* album;
            const char* track;
            const char* year;
        } songs[] = {
            {"Alder - Dawn/01 dawn noon.mp3", "dawn noon", "Alder", "Dawn", "1", "2001"},
            {"Alder - Dawn/02 Dusk.mp3", "Dusk", "Alder", "Dawn", "2", "2001"},
            {"Birch - Rooms/01 Hall.mp3", "Hall", "Birch", "Rooms", "1", "2005"},
        };
        for (const Song& s : songs) {
            const QStringList args{"-metadata", QStringLiteral("title=%1").arg(s.title),
                                   "-metadata", QStringLiteral("artist=%1").arg(s.artist),
                                   "-metadata", QStringLiteral("album=%1").arg(s.album),
                                   "-metadata", QStringLiteral("track=%1").arg(s.track),
                                   "-metadata", QStringLiteral("date=%1").arg(s.year)};
            test::makeTone(dir + QLatin1Char('/') + QString::fromUtf8(s.file), args, 0.2);
        }
        return dir;
    }();
    return folder;
}

// Goes down into subfolders by calling itself. QFile::copy does not overwrite, so a file already
// at the target stays as it is.
inline void copyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    const QDir dir(from);
    for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        copyFolder(dir.filePath(sub), to + QLatin1Char('/') + sub);
    for (const QString& name : dir.entryList(QDir::Files))
        QFile::copy(dir.filePath(name), to + QLatin1Char('/') + name);
}

using Gate = test::AnswerGate;

// The handler copies the gate pointer, so it stays on this gate even after freshStart makes
// another. The base address goes into the artwork link, which brings the picture download back to
// the fake server.
inline test::FakeWebServer::Handler answers(std::shared_ptr<Gate> gate, QString base)
{
    return [gate, base](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
        // Pictures are answered before the gate, so a closed gate holds back the searches but no
        // download already under way.
        if (r.path.startsWith("/img/"))
            return test::FakeResponse::bytes(test::pngAnswerBytes(), "image/png");
        gate->wait();
        if (r.path == "/ws/2/recording") {
            if (r.queryValue("query").contains("dawn noon", Qt::CaseInsensitive))
                return test::FakeResponse::json(
                    R"({"recordings":[{"title":"Dawn Noon","artist-credit":[{"name":"Alder"}],)"
                    R"("releases":[{"id":"r1","title":"Dawn","date":"1999-05-01"}]}]})");
            // An empty list with a good status means "nothing found", which is a real answer and
            // not a failure.
            return test::FakeResponse::json(R"({"recordings":[]})");
        }
        // Both songs of "Dawn" get artwork here, since their artist is Alder; a search for Birch
        // falls through to the empty result below.
        if (r.path == "/search" && r.queryValue("term").contains("Alder")) {
            const QByteArray body = R"({"resultCount":1,"results":[{"artistName":"Alder","collectionName":"Dawn",)"
                                    R"("artworkUrl100":")" + base.toUtf8() + R"(/img/100x100bb.jpg"}]})";
            return test::FakeResponse::json(body);
        }
        if (r.path == "/search")
            return test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path == "/ws/2/release")
            return test::FakeResponse::json(R"({"releases":[]})");
        return test::FakeResponse::statusOnly(404);
    };
}

inline test::FakeResponse withRetryAfter(test::FakeResponse r, QByteArray value)
{
    r.headers << test::HeaderPair("Retry-After", value);
    return r;
}

inline test::FakeResponse resetConnection()
{
    test::FakeResponse reset;
    reset.dropConnection = true;
    return reset;
}

// Every field of every track, for comparisons that show what differs.
inline QStringList described(const QList<LocalTrack>& tracks)
{
    // A missing number becomes "-", so it differs from a stored 0.
    auto num = [](const std::optional<qint64>& v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    QStringList out;
    // The lines keep the order of the list, so the same tracks in another order compare as
    // different.
    for (const LocalTrack& t : tracks)
        out << QStringList{t.url, t.title, t.artist, t.album, num(t.albumYear), num(t.discNumber), num(t.discTotal),
                           num(t.trackNumber), t.folder, t.fileExtension, num(t.fileSize), num(t.durationSeconds),
                           t.albumArtURL.value_or(QStringLiteral("-"))}
                   .join(QLatin1Char('|'));
    return out;
}

// Holds the look-ups' store write on the store's thread until released.
struct SaveHold {
    // Guards the three flags, which the test's thread and the store's thread share. The two
    // counters are atomic because they are read and raised without it.
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    // Nothing sets this back to false, so once released this object holds no further save, even if
    // armed again; freshStart makes a new one.
    bool released = false;
    // Counts the saves that began, held or not.
    std::atomic<int> saves{0};
    std::atomic<int> ended{0};
    // Called on the store's thread as a save begins. Unless armed it only counts; otherwise it
    // blocks that thread until release is called.
    void arrive()
    {
        ++saves;
        std::unique_lock lock(mutex);
        if (!armed)
            return;
        // Arming catches just the next save; those after it pass straight through.
        armed = false;
        holding = true;
        changed.notify_all();
        // The limit lets the store's thread go on by itself if a failed test never gets to its
        // release.
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        holding = false;
    }
    bool isHolding()
    {
        std::lock_guard lock(mutex);
        return holding;
    }
    void release()
    {
        {
            // Set under the lock so that the waiting thread cannot check the flag, miss the
            // notification and then sleep on.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// The library log's lines while it lives (from any thread).
using LibraryLog = test::LogLines;

class ScanLookupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lookupSamples();
        // lookupSamples returns a value, so a fatal assertion cannot stand in it; failures
        // recorded while it made the music are caught here instead.
        ASSERT_FALSE(HasFailure()) << "the sample music could not be made";
        ASSERT_TRUE(server.start());
        musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));
        serviceBackoff().reset();
        music = test::makeTempDir(QStringLiteral("music"));
        copyFolder(lookupSamples(), music);
    }

    void TearDown() override
    {
        // Whatever waits at the gate or in a held save is let go before the model is destroyed; a
        // held save could otherwise block the store's thread for up to 60 seconds.
        gate->setOpen(true);
        hold->release();
        closeModel();
        ServiceEndpoints::reset();
        serviceBackoff().reset(); // no rest asked here reaches the next test
    }

    void freshStart()
    {
        // The old model goes first, so it is not still running when the data home, gate and hold
        // change under it.
        closeModel();
        test::freshDataHome();
        // New objects, because the last run may have left the gate open and the hold released. A
        // test that wants answers at once opens the new gate itself.
        gate = std::make_shared<Gate>();
        hold = std::make_shared<SaveHold>();
        // Comes after the new gate is made, since the handler copies the pointer. It also replaces
        // any handler a test had set, so a test installs its own after freshStart.
        server.setHandler(answers(gate, server.baseUrl()));
        server.pointWebServicesHere();
        server.clearRequests(); // so a wait for requests waits for this run's
    }

    // Reads the limits from the fixture's fields, so a test sets those before calling this. The
    // hooks can still be changed afterwards through their shared pointers.
    void makeModel()
    {
        LibraryScannerViewModel::Options options;
        options.session = &session;
        // No program stands at this path, so results do not depend on whether the machine has
        // fpcalc installed.
        options.metadataService = MusicBrainzMetadataService(&session, std::make_shared<AlbumArtCacheService>(&session), {})
                                      .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
        options.folderRescanDebounceMs = rescanDebounceMs;
        options.enrichmentTimeLimitMs = enrichmentTimeLimitMs;
        options.lookupRestsAtMost = restsAtMost;
        options.lookupRestTimeAtMost = restTimeAtMost;
        // The hook holds its own pointer, so this model's saves are counted on the hold it was
        // made with, not on one from a later freshStart.
        std::shared_ptr<SaveHold> h = hold;
        std::shared_ptr<std::function<void()>> starting = saveStarting;
        options.lookupSaveHooks.starting = [h, starting] {
            // Calling an empty std::function throws, hence the test. It runs before arrive, so its
            // work is done by the time a save is seen to be held.
            if (*starting)
                (*starting)();
            h->arrive();
        };
        options.lookupSaveHooks.finished = [h] { ++h->ended; };
        std::shared_ptr<std::function<void()>> check = failingCheck;
        // A test makes a save fail by storing a function here that throws; an empty one lets the
        // check pass.
        options.lookupSaveHooks.check = [check] {
            if (*check)
                (*check)();
        };
        model = std::make_unique<LibraryScannerViewModel>(options);
        // Tests read the model's tracks right after this, so the stored library must have finished
        // loading.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingLibrary(); }, 10000));
    }

    void closeModel()
    {
        // May be called again after a test has closed the model itself, as TearDown does.
        if (!model)
            return;
        model.reset();
        QTest::qWait(50); // whatever the model left queued finds it gone
    }

    // Both flags are needed: isScanning turns false once the library is shown, while the look-ups
    // go on.
    bool idle() const { return !model->isScanning() && !model->isLookingUp(); }
    // A failed ASSERT leaves only this helper, so a caller that must stop too wraps the call in
    // ASSERT_NO_FATAL_FAILURE or checks the state itself.
    void waitIdle() { ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 60000)); }

    // The saved library after a scan whose look-ups all web answers reached.
    QList<LocalTrack> uninterruptedRun()
    {
        freshStart();
        gate->setOpen(true);
        makeModel();
        model->startScan(music, false, false);
        waitIdle();
        return savedTracks();
    }

    // The look-ups wait for a failing service to be asked again (the strip says so).
    bool resting() const { return model->isLookingUp() && model->scanProgressMessage().contains(" not answering; "); }
    // Counts the rests the look-ups begin (each time the strip starts saying a service rests).
    std::shared_ptr<int> countRests()
    {
        // Shared with the caller, so the count can still be read after the model and its
        // connection are gone. Call countRests after makeModel and before the scan.
        auto rests = std::make_shared<int>(0);
        auto wasResting = std::make_shared<bool>(false);
        QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(),
                         [this, rests, wasResting] {
                             // Only the change into resting counts: "asking again in 2 s" followed
                             // by "asking again in 1 s" is one rest, and a second counts only
                             // after some other message came between.
                             const bool now = resting();
                             *rests += now && !*wasResting;
                             *wasResting = now;
                         });
        return rests;
    }
    // ... and the user cancels them there.
    void cancelWhenResting()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return resting(); }, 60000)) << model->scanProgressMessage().toStdString();
        model->cancelScan();
        waitIdle();
    }

    // The scan has shown and saved its library; its look-ups wait for their first answer.
    void scanUntilLookupsWait()
    {
        // Needs the gate still closed; if it were open, the look-ups could be over before they are
        // checked below.
        model->startScan(music, false, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
        ASSERT_TRUE(model->isLookingUp());
        ASSERT_TRUE(server.waitForRequests(1, 10000));
    }

    // The web answers; the look-ups' next save is held on the store's thread as it begins.
    void answerUntilASaveIsHeld()
    {
        {
            // Armed before the gate opens, or the first save could slip past. The caller must
            // release the hold afterwards.
            std::lock_guard lock(hold->mutex);
            hold->armed = true;
        }
        gate->setOpen(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return hold->isHolding(); }, 30000));
    }

    // The web questions (picture downloads aside) the fake server got more than once. One look-up
    // job asks each question once; a job stopped and taken up again asks again what it had asked.
    QStringList askedAgain() const
    {
        QHash<QByteArray, int> times;
        for (const test::RecordedRequest& r : server.requests()) {
            // The target, not just the path, is the key, so two searches on "/search" with
            // different terms are two questions.
            if (!r.path.startsWith("/img/"))
                ++times[r.target];
        }
        QStringList again;
        for (auto it = times.cbegin(); it != times.cend(); ++it) {
            if (it.value() > 1)
                again << QString::fromUtf8(it.key());
        }
        return again;
    }

    // An earlier scan saved the web's title and year of "dawn noon"; the pictures are still owed
    // (every picture download failed, and the scan was cancelled in its rest).
    void earlierScanSavedTitlesAndYears()
    {
        freshStart();
        gate->setOpen(true);
        server.setHandler([healthy = answers(gate, server.baseUrl())](const test::RecordedRequest& r) {
            // The lambda's return type is deduced, so this return names std::optional to match
            // what the healthy handler returns.
            if (r.path.startsWith("/img/"))
                return std::optional<test::FakeResponse>(test::FakeResponse::statusOnly(503));
            return healthy(r);
        });
        makeModel();
        model->startScan(music, false, false);
        ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
        ASSERT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
        ASSERT_FALSE(pendingTracks().isEmpty());
    }

    // The user names the album "Dawn" "Daybreak": an album edit over the tracks saved in it.
    void renameDawnAlbum()
    {
        LibraryScannerViewModel::AlbumOverrideEdit edit;
        edit.artist = "Alder";
        edit.album = "Dawn";
        edit.artistKey = "alder";
        edit.albumKey = "dawn";
        // The paths come from the store, so the edit covers the tracks as they are saved at this
        // moment.
        for (const LocalTrack& t : savedTracks()) {
            if (t.album == "Dawn")
                edit.trackPaths << t.url;
        }
        edit.albumName = QStringLiteral("Daybreak");
        // waitFor runs an event loop until the coroutine ends, so the model's signals and timers
        // go on meanwhile.
        QCoro::waitFor(model->saveAlbumOverride(edit));
        ASSERT_EQ(model->errorMessageText(), QString());
    }

    QString databasePath() const { return AppPaths::appDataPath(QStringLiteral("Library.sqlite")); }

    QList<LocalTrack> savedTracks() const
    {
        // Opens the database separately from the model, so this shows what is stored, not what is
        // on screen, and works with the model closed.
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadLibrarySnapshot().tracks;
    }

    // The tracks whose look-ups are still owed, read from the store in the same way.
    QList<LocalTrack> pendingTracks() const
    {
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadPendingLookups();
    }

    // The backups, in the order they were written.
    QList<QJsonObject> backups() const
    {
        QDir dir(AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        QStringList names = dir.entryList({QStringLiteral("metadata-backup-*.json")}, QDir::Files);
        // Drops the first three dash-separated parts, so "metadata-backup-a-b-c.json" is sorted by
        // "b-c.json" and the third part does not decide the order.
        auto stamp = [](const QString& name) { return name.section(QLatin1Char('-'), 3); };
        std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return stamp(a) < stamp(b); });
        QList<QJsonObject> read;
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::ReadOnly);
            // A file that does not parse gives an empty object and keeps its place, so it shows up
            // as an empty reason.
            read << QJsonDocument::fromJson(f.readAll()).object();
        }
        return read;
    }

    // The newest backup's "tracks".
    QJsonArray newestBackupTracks() const
    {
        const QList<QJsonObject> all = backups();
        // last() must not be called on an empty list; without backups the result is an empty
        // array.
        return all.isEmpty() ? QJsonArray() : all.last().value(QStringLiteral("tracks")).toArray();
    }

    QStringList backupReasons() const
    {
        QStringList reasons;
        for (const QJsonObject& backup : backups())
            reasons << backup.value(QStringLiteral("reason")).toString();
        return reasons;
    }

    // Gives the first track with exactly this title, case included: "dawn noon" is the scanned
    // song and "Dawn Noon" the looked-up one. With no match the track is empty, so tests check for
    // an empty url.
    LocalTrack savedTrack(const QString& title) const
    {
        for (const LocalTrack& t : savedTracks()) {
            if (t.title == title)
                return t;
        }
        return {};
    }

    test::FakeWebServer server;
    // Declared before the model, which holds a pointer to it: members are destroyed in reverse
    // order, so the session outlives the model.
    QNetworkAccessManager session;
    QString music;
    // Made here as well as in freshStart, because TearDown uses the gate and the hold even when a
    // test never got that far.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<SaveHold> hold = std::make_shared<SaveHold>();
    std::shared_ptr<std::function<void()>> failingCheck = std::make_shared<std::function<void()>>();
    // Runs on the store's thread as each look-up save begins.
    std::shared_ptr<std::function<void()>> saveStarting = std::make_shared<std::function<void()>>();
    std::unique_ptr<LibraryScannerViewModel> model;
    // GoogleTest builds a new fixture for each test, so changes to these limits end with the test;
    // within it they last across freshStart.
    int restsAtMost = 4;
    // Ten minutes, so that a change in the music folder does not set off a rescan of its own
    // during a test.
    int rescanDebounceMs = 600000;
    int enrichmentTimeLimitMs = 20000;
    std::chrono::milliseconds restTimeAtMost = std::chrono::minutes(3);
};

} // namespace
