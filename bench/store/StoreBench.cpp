// Saves and loads a generated library of 50,000 tracks with a few thousand override rows, and
// compares the snapshot load with a plain read of the same rows through the SQLite C API.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/LocalLibraryStore.h"
#include "library/store/NameKeys.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace vireo;

namespace {

// One fixture, shared by the whole process, holds the generated tracks in memory and a temporary
// SQLite library on disk. main stores the tracks, adds the override rows and warms up both readers
// before the registered benchmarks run, so these all work on the same filled database. Afterwards
// main times the snapshot load and the plain read once more by itself and prints their ratio
// against the goal. The save benchmark writes the same tracks again, which leaves the later reads
// the same track set.
constexpr int kArtists = 1000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;  // 50,000 tracks

// Member order matters: members are destroyed in reverse, so the database is closed before the
// temporary directory beneath it is removed.
struct Fixture {
    QTemporaryDir dir;
    QString root;
    QString databasePath;
    QList<LocalTrack> tracks;
    std::unique_ptr<LibraryDatabase> db;

    // Creates the folders, opens the database and generates the tracks in memory; no track is
    // stored until main or the save benchmark does it.
    Fixture()
    {
        root = dir.filePath(QStringLiteral("Music"));
        QDir().mkpath(root);
        databasePath = dir.filePath(QStringLiteral("Library.sqlite"));
        QDir().mkpath(dir.filePath(QStringLiteral("MetadataBackups")));
        db = std::make_unique<LibraryDatabase>(databasePath, dir.filePath(QStringLiteral("MetadataBackups")));
        tracks = generateTracks();
    }

    QList<LocalTrack> generateTracks() const
    {
        QList<LocalTrack> out;
        out.reserve(kArtists * kAlbumsPerArtist * kTracksPerAlbum);
        for (int a = 0; a < kArtists; ++a) {
            // Multiples of 7 become "The Artist 0", "The Artist 7" and so on; the rest look like
            // "Artíst 1 feat. Guest". The article, the accent and the guest credit give the
            // name-key code varied input.
            const QString artist = (a % 7 == 0 ? QStringLiteral("The Artist %1") : QStringLiteral("Artíst %1 feat. Guest")).arg(a);
            for (int b = 0; b < kAlbumsPerArtist; ++b) {
                // Albums 0 and 3 of each artist carry the edition suffix, the other three do not.
                const QString album = (b % 3 == 0 ? QStringLiteral("Album %1 (Deluxe Edition)") : QStringLiteral("Album %1")).arg(b);
                const QString folder = QStringLiteral("%1/%2").arg(artist, album);
                for (int t = 0; t < kTracksPerAlbum; ++t) {
                    LocalTrack track;
                    // The number is padded to two digits, so the first path ends in "The Artist
                    // 0/Album 0 (Deluxe Edition)/01.flac". Artist, album and track number together
                    // make each path unique.
                    track.url = root + QStringLiteral("/%1/%2.flac").arg(folder).arg(t + 1, 2, 10, QLatin1Char('0'));
                    track.title = QStringLiteral("Song number %1 of %2").arg(t + 1).arg(album);
                    track.artist = artist;
                    track.album = album;
                    // Years stay within 1960 to 2019: artist 999 with album 4 gives 1960 + 1003 %
                    // 60 = 2003.
                    track.albumYear = 1960 + (a + b) % 60;
                    // Five tracks per disc, but the track number runs on, so disc 2 holds tracks 6
                    // to 10.
                    track.discNumber = t < 5 ? 1 : 2;
                    track.discTotal = 2;
                    track.trackNumber = t + 1;
                    track.folder = folder;
                    track.fileExtension = QStringLiteral("FLAC");
                    track.fileSize = 20000000 + t;
                    track.durationSeconds = 200 + t;
                    // Only every other track gets art, so readers meet rows both with and without
                    // it.
                    if (t % 2 == 0)
                        track.albumArtURL = QStringLiteral("cache:art-%1-%2").arg(a).arg(b);
                    out.append(track);
                }
            }
        }
        return out;
    }

    // 3,000 track rows, 1,000 album rows, 500 artist-name rows.
    void writeOverrides()
    {
        for (int i = 0; i < 3000; ++i) {
            TrackOverrideChange change;
            // The largest index is 2999 * 16 = 47,984, below 50,000, so the remainder never wraps
            // and 3,000 different tracks are edited.
            change.path = tracks[(i * 16) % tracks.size()].url;
            change.title = QStringLiteral("Edited title %1").arg(i);
            if (i % 3 == 0)
                change.artist = QStringLiteral("Edited Artist %1").arg(i % 50);
            // True for every fifth change, 600 in all, while the number itself is filled in each
            // time.
            change.trackNumberGiven = i % 5 == 0;
            change.trackNumber = 1;
            db->setTrackOverride(change);
        }
        for (int i = 0; i < 1000; ++i) {
            // An artist has 50 tracks, so a step of 50 lands on the first track of each artist's
            // first album: 1,000 different albums.
            const LocalTrack& t = tracks[(i * 50) % tracks.size()];
            AlbumOverrideChange change;
            change.artist = t.artist;
            change.album = t.album;
            change.albumName = QStringLiteral("Renamed %1").arg(t.album);
            change.yearGiven = true;
            change.year = 1999;
            db->setAlbumOverride(change);
        }
        // A step of 100 tracks skips every second artist, so 500 different artists are renamed.
        for (int i = 0; i < 500; ++i)
            db->setArtistNameOverride(tracks[(i * 100) % tracks.size()].artist, QStringLiteral("Display %1").arg(i));
    }
};

// Built on the first call and shared from then on. main makes that call only after the options are
// checked and the application object exists.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Owns copies of the column values, as a loader would have to. The optional fields keep NULL apart
// from zero or an empty string.
struct PlainRow {
    std::string path, title, artist, album, folder, extension;
    std::optional<std::string> art;
    std::optional<long long> year, disc, total, number, size, duration;
};

// The text is fetched before its length, the order SQLite advises, since fetching may convert the
// value. It is copied because the pointer does not outlive the next step; NULL becomes an empty
// string.
std::string text(sqlite3_stmt* s, int i)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, sqlite3_column_bytes(s, i)) : std::string();
}

// The type is checked first because sqlite3_column_int64 returns 0 for NULL.
std::optional<long long> integer(sqlite3_stmt* s, int i)
{
    if (sqlite3_column_type(s, i) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(s, i);
}

// The same rows as the snapshot load: the ordered track query and the three override tables.
size_t plainRead(const QString& databasePath)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // One transaction around all four queries, so they see the same state of the database.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<PlainRow> rows;
    rows.reserve(50000);
    sqlite3_stmt* s = nullptr;
    // The sort is part of the work compared. A missing disc number sorts as disc 1, a missing
    // track number goes last, and the path settles remaining ties.
    sqlite3_prepare_v2(db,
                       "SELECT path, title, artist, album, album_year, disc_number, disc_total, track_number, folder, "
                       "file_extension, file_size, duration_seconds, album_art_url\nFROM tracks\n"
                       "ORDER BY artist COLLATE NOCASE ASC,\n         album COLLATE NOCASE ASC,\n"
                       "         COALESCE(disc_number, 1) ASC,\n         COALESCE(track_number, 2147483647) ASC,\n"
                       "         title COLLATE NOCASE ASC,\n         path ASC",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        PlainRow r;
        r.path = text(s, 0);
        r.title = text(s, 1);
        r.artist = text(s, 2);
        r.album = text(s, 3);
        r.year = integer(s, 4);
        r.disc = integer(s, 5);
        r.total = integer(s, 6);
        r.number = integer(s, 7);
        r.folder = text(s, 8);
        r.extension = text(s, 9);
        r.size = integer(s, 10);
        r.duration = integer(s, 11);
        if (sqlite3_column_type(s, 12) != SQLITE_NULL)
            r.art = text(s, 12);
        rows.push_back(std::move(r));
    }
    // The statement is released before the variable is reused; sqlite3_close would also refuse to
    // close with a statement still open.
    sqlite3_finalize(s);
    // Adding up the text lengths makes sure each override cell is really fetched; NULL cells add 0
    // and numbers are read as text.
    size_t overrideCells = 0;
    for (const char* sql : {"SELECT path, artist_override, album_override, title_override, track_number_override FROM track_overrides",
                            "SELECT artist_key, artist_name_override FROM artist_name_overrides",
                            "SELECT artist_key, album_key, album_name_override, album_year_override, album_art_url_override FROM album_overrides"}) {
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i)
                overrideCells += text(s, i).size();
        }
        sqlite3_finalize(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The result depends on both the track rows and the override cells, so the caller can keep all
    // of the reading from being optimised away.
    return rows.size() + overrideCells;
}

void BM_SaveScannedTracks(benchmark::State& state)
{
    Fixture& f = fixture();
    // Stores the same tracks under the same root each time, so after main's first save this
    // measures replacing an existing library, not filling an empty one.
    for (auto _ : state)
        f.db->replaceScannedTracks(f.root, f.tracks);
    state.SetItemsProcessed(state.iterations() * f.tracks.size());
}

void BM_LoadLibrarySnapshot(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // The snapshot is destroyed at the end of each iteration, so freeing its tracks counts
        // towards the time.
        LibrarySnapshot s = f.db->loadLibrarySnapshot();
        benchmark::DoNotOptimize(s.tracks.size());
    }
    state.SetItemsProcessed(state.iterations() * f.tracks.size());
}

void BM_LoadThroughStore(benchmark::State& state)
{
    Fixture& f = fixture();
    // The store is opened on the fixture's file before the timed loop, so only the loads are
    // measured.
    auto store = LocalLibraryStore::openBlocking(f.databasePath);
    for (auto _ : state) {
        // Blocks in a nested event loop until the coroutine finishes, so this time includes the
        // asynchronous path around the load.
        LibrarySnapshot s = QCoro::waitFor(store->loadLibrarySnapshot());
        benchmark::DoNotOptimize(s.tracks.size());
    }
    state.SetItemsProcessed(state.iterations() * f.tracks.size());
}

void BM_PlainSQLiteRead(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(plainRead(f.databasePath));
    state.SetItemsProcessed(state.iterations() * f.tracks.size());
}

// A fixed three iterations stop Google Benchmark from repeating this save of 50,000 tracks until
// its time target is met.
BENCHMARK(BM_SaveScannedTracks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLibrarySnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadThroughStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSQLiteRead)->Unit(benchmark::kMillisecond);

using bench::medianMs;

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_store", "saving and loading 50,000 tracks with override rows, and the snapshot load\n"
                                                          "against a plain SQLite read of the same rows")
                              .passOn("--benchmark_", "Google Benchmark's options (--benchmark_filter=REGEX, ...)")
                              .parse(argc, argv))
        return *exit;
    // Google Benchmark's own options are checked before the fixture is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    QCoreApplication app(argc, argv);
    Fixture& f = fixture();
    // Fills the database before any benchmark runs; a filter may leave out the save benchmark, and
    // the readers still need the rows.
    f.db->replaceScannedTracks(f.root, f.tracks);
    f.writeOverrides();
    // The first reads after the writes pay for the file cache settling; keep that out of both.
    for (int i = 0; i < 2; ++i) {
        plainRead(f.databasePath);
        f.db->loadLibrarySnapshot();
    }

    // A filter option affects only this call; the comparison below runs regardless.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The median of seven runs keeps a single slow one from deciding the ratio. Both sides are
    // timed the same way.
    const double load = medianMs(7, [&] { benchmark::DoNotOptimize(f.db->loadLibrarySnapshot().tracks.size()); });
    const double plain = medianMs(7, [&] { benchmark::DoNotOptimize(plainRead(f.databasePath)); });
    std::printf("\n%d tracks, 3000 track / 1000 album / 500 artist-name override rows\n", int(f.tracks.size()));
    std::printf("snapshot load (overrides applied): %.1f ms\n", load);
    std::printf("plain SQLite C API read:           %.1f ms\n", plain);
    // With a load of 150 ms against a plain read of 80 ms the ratio is 1.88 and prints OK. A miss
    // is only printed; the exit code stays 0.
    std::printf("ratio: %.2f (goal: at most 2.00) %s\n", load / plain, load <= 2 * plain ? "OK" : "OVER GOAL");
    return 0;
}

namespace {
// Key computation as the browsing model and the server use it: once per track, no cache.
void BM_NameKeysPerTrack(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        size_t total = 0;
        for (const LocalTrack& t : f.tracks)
            total += normalizedArtistKey(t.artist).size() + normalizedAlbumKey(t.album).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * f.tracks.size());
}
// Registration happens during static initialisation, so this benchmark is known before main starts
// although it stands below it.
BENCHMARK(BM_NameKeysPerTrack)->Unit(benchmark::kMillisecond);
} // namespace
