// Regroup cost for a generated library of 50,000 tracks in 2,000 albums, against the floor of
// a plain stable sort of the same tracks by the same collation keys. One run prints all.
#include "BenchArguments.h"
#include "browse/BrowseGrouping.h"
#include "browse/BrowsingModel.h"
#include "browse/Collation.h"
#include "browse/BrowseGroupingEngine.h"
#include "browse/DashboardFigures.h"
#include "browse/Discovery.h"
#include "browse/PlayQueues.h"
#include "library/scan/LibraryOrder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

using namespace vireo;

namespace {

// 400 artists * 5 albums * 25 tracks give the 50,000 tracks in 2,000 albums that the printed texts
// and goals speak of.
constexpr int kArtists = 400;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 25;

// Builds the same library on every run, with no random input, so that figures from different runs
// can be compared. The result is in library order, and both the floor and the regrouping start
// from it.
QList<LocalTrack> makeLibrary()
{
    static const char* words[] = {"Blue", "River", "Night", "Golden", "Echo", "Silver", "Wild", "Quiet", "Paper", "Stone"};
    QList<LocalTrack> tracks;
    tracks.reserve(kArtists * kAlbumsPerArtist * kTracksPerAlbum);
    for (int a = 0; a < kArtists; ++a) {
        // The number at the end keeps artists distinct although the words repeat. Every seventh
        // name gets a leading article: a = 21 gives "The River Night 21".
        const QString artist = (a % 7 == 0 ? QStringLiteral("The ") : QString()) + QLatin1String(words[a % 10]) + QLatin1Char(' ')
            + QLatin1String(words[(a / 10) % 10]) + QStringLiteral(" %1").arg(a);
        for (int b = 0; b < kAlbumsPerArtist; ++b) {
            // For a = 21 and b = 3 this gives "Echo Sessions 3 (Deluxe Edition)". The album number
            // keeps the five albums of an artist apart.
            const QString album = QLatin1String(words[(a + b) % 10]) + QStringLiteral(" Sessions ") + QString::number(b)
                + (b == 3 ? QStringLiteral(" (Deluxe Edition)") : QString());
            for (int t = 1; t <= kTracksPerAlbum; ++t) {
                LocalTrack track;
                track.artist = artist;
                track.album = album;
                // Titles are mostly distinct, as in a real library.
                track.title = QLatin1String(words[(a + b + t) % 10]) + QStringLiteral(" Song %1.%2").arg(a * kAlbumsPerArtist + b).arg(t);
                track.trackNumber = t;
                // Years run from 1960 to 2019 and then wrap round; a = 21 and b = 3 give 1984.
                track.albumYear = 1960 + (a + b) % 60;
                track.durationSeconds = 180 + t;
                track.folder = artist + QLatin1Char('/') + album;
                track.fileExtension = QStringLiteral("FLAC");
                track.url = QStringLiteral("/music/") + track.folder + QStringLiteral("/%1.flac").arg(t, 2, 10, QLatin1Char('0'));
                // Tracks 3, 6 and so on up to 24 carry artwork, 8 of the 25, and all of them share
                // the one key of their album.
                if (t % 3 == 0)
                    track.albumArtURL = QStringLiteral("cache:art-%1-%2").arg(a).arg(b);
                tracks.append(track);
            }
        }
    }
    sortTracksInLibraryOrder(tracks);
    return tracks;
}

// Median milliseconds of `runs` timed calls; `prepare` runs untimed before each.
double medianMs(int runs, const std::function<void()>& prepare, const std::function<void()>& body)
{
    // runs must be at least 1, because the median is read without a check for an empty list. With
    // an even count it is the upper middle value.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (prepare)
            prepare();
        QElapsedTimer timer;
        timer.start();
        body();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_browse", "regrouping 50,000 tracks against a plain stable sort of them; no options")
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch;
    // Set before the application object and the models exist, so that folders looked up through
    // XDG lie in the scratch folder and not in the user's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    // Code that asks for the default locale gets US English, whatever the machine is set to.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    const QList<LocalTrack> tracks = makeLibrary();
    std::printf("library: %lld tracks, %d albums, %d artists\n", qlonglong(tracks.size()), kArtists * kAlbumsPerArtist, kArtists);

    // Floor: collation keys of artist, album and title (each distinct text once) and one
    // stable sort by them, then disc and track number.
    const double floorMs = medianMs(7, nullptr, [&] {
        // The memo lives inside the timed body, so each run computes its keys anew and none
        // profits from the one before.
        QHash<QString, QByteArray> keys;
        auto key = [&](const QString& text) -> QByteArray {
            auto it = keys.constFind(text);
            if (it == keys.constEnd())
                it = keys.insert(text, localizedCaseInsensitiveSortKey(text));
            return *it;
        };
        struct Row {
            QByteArray artist; // shared with the key memo, so copying is cheap
            QByteArray album;
            QByteArray title;
            qint64 track;
        };
        std::vector<Row> rows;
        rows.reserve(tracks.size());
        for (const LocalTrack& t : tracks)
            rows.push_back({key(t.artist), key(t.album), key(t.title), t.trackNumber.value_or(0)});
        // Sorts row numbers instead of rows, which moves one integer per step rather than three
        // byte arrays and a number.
        std::vector<qsizetype> order(rows.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
            const Row& a = rows[x];
            const Row& b = rows[y];
            // Artist comes first, then album, then track number. The title is compared only when
            // all three are equal.
            if (const int c = a.artist.compare(b.artist))
                return c < 0;
            if (const int c = a.album.compare(b.album))
                return c < 0;
            if (a.track != b.track)
                return a.track < b.track;
            return a.title < b.title;
        });
    });

    // Full regroup: a fresh model (no remembered keys), grouping, all-artists group, sidebar
    // sections, signatures and discovery shelves.
    std::unique_ptr<BrowsingModel> fresh;
    // Making the model, destroying the previous one and handing over the tracks all happen in the
    // untimed step. The timed part is refreshLibraryCaches on a model that has not grouped
    // anything yet.
    const double fullColdMs = medianMs(5, [&] {
        fresh = std::make_unique<BrowsingModel>();
        fresh->replaceTracks(tracks);
    }, [&] { fresh->refreshLibraryCaches(); });

    // The same with the model's key memo warm (a rescan of a known library).
    BrowsingModel model;
    model.replaceTracks(tracks);
    // An untimed first pass, so that the model has met every text before the warm runs begin.
    model.refreshLibraryCaches();
    QList<LocalTrack> current = tracks;
    // Empties the model and refreshes it before each run, so the timed call again goes from no
    // tracks to all of them, as in the fresh case, but on a model object that is kept.
    const double fullWarmMs = medianMs(5, [&] {
        model.replaceTracks({});
        model.refreshLibraryCaches();
        model.replaceTracks(current);
    }, [&] { model.refreshLibraryCaches(); });

    // One track changes (its title) and the library is published again.
    int edit = 0;
    // VIREO_BENCH_ONE_TRACK_RUNS raises the number of one-track runs (for profiling).
    const int oneTrackRuns = qMax(21, qEnvironmentVariableIntValue("VIREO_BENCH_ONE_TRACK_RUNS"));
    const double oneTrackMs = medianMs(oneTrackRuns, [&] {
        // 7919 shares no factor with 50,000, so successive edits hit different tracks until all
        // have had a turn: edit 1 takes index 7919 and edit 7 takes 55433 % 50000 = 5433. Edits
        // stay in current, so each publication differs from the last by one title, while tracks
        // itself is unchanged.
        const qsizetype index = (qsizetype(edit) * 7919) % current.size();
        current[index].title = current[index].title + QStringLiteral(" (edit %1)").arg(edit);
        ++edit;
        model.replaceTracks(current);
    }, [&] { model.refreshLibraryCaches(); });

    const double dashboardMs = medianMs(5, nullptr, [&] { (void)computeDashboardStats(tracks); });
    const double pathMapMs = medianMs(5, nullptr, [&] { (void)makeTracksByPath(tracks); });

    std::printf("floor (stable sort by collation keys):   %8.2f ms\n", floorMs);
    std::printf("full regroup, fresh model:               %8.2f ms  (%.2fx floor, goal <= 3x)\n", fullColdMs, fullColdMs / floorMs);
    std::printf("full regroup, remembered keys:           %8.2f ms  (%.2fx floor)\n", fullWarmMs, fullWarmMs / floorMs);
    std::printf("regroup after a one-track change:        %8.2f ms  (%.3f of a full regroup, goal <= 0.1)\n",
                oneTrackMs, oneTrackMs / fullColdMs);
    std::printf("dashboard figures (worker thread):       %8.2f ms\n", dashboardMs);
    std::printf("path map rebuild on publication:         %8.2f ms\n", pathMapMs);
    // Where a fresh full regroup spends its time.
    {
        BrowseKeyCache cache;
        QList<ArtistGroup> groups;
        // Timed once only, since this call fills the cache and a second one would already find the
        // keys there. The next line measures that warm case, and the groups it leaves are the
        // input of the steps after it.
        const double groupMs = medianMs(1, nullptr, [&] { groups = groupTracksForBrowser(tracks, QString(), &cache); });
        const double groupWarmMs = medianMs(3, nullptr, [&] { groups = groupTracksForBrowser(tracks, QString(), &cache); });
        const double sigMs = medianMs(3, nullptr, [&] { (void)groupingSignature(groups); });
        const double allMs = medianMs(3, nullptr, [&] { (void)makeAllArtistsGroup(groups); });
        const double sectionsMs = medianMs(3, nullptr, [&] { (void)buildArtistSidebarSections(groups, &cache); });
        const double shelvesMs = medianMs(3, nullptr, [&] { (void)computeDiscoverShelves(groups, {}, &cache); });
        std::printf("  grouping %.2f (remembered keys %.2f), signatures %.2f, all-artists %.2f, sections %.2f, shelves %.2f ms\n",
                    groupMs, groupWarmMs, sigMs, allMs, sectionsMs, shelvesMs);
    }
    // Both goals are relative, so they do not hang on the speed of the machine. A floor of 60 ms
    // allows 180 ms for the fresh regroup, and a fresh regroup of 180 ms allows 18 ms for the
    // one-track change. The verdict is printed and does not affect the exit code.
    const bool ok = fullColdMs <= 3 * floorMs && oneTrackMs <= 0.1 * fullColdMs;
    std::printf("%s\n", ok ? "goals met" : "GOALS NOT MET");
    return 0;
}
