// Changes made to the music folder by other programs while Vireo runs, deep inside album folders,
// timed until the window shows them and /library (a fresh snapshot of the store) lists them:
// 3 files retagged and 1 deleted, then 20 renamed and 20 deleted, in a copy of a 1,000-file
// library (10 artists, 100 albums), with the folder watch's usual 1.5 s quiet time. No web
// service answers. Fixtures are made once under $VIREO_BENCH_CACHE (default bench-cache in the
// build folder).
#include "BenchLibraryOptions.h"
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/LocalLibraryStore.h"
#include "metadata/RequestPacer.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace vireo;

namespace {


QString song(const QString& root, int i)
{
    return root + QStringLiteral("/Artist %1/Album %2/%3 - Song %4.mp3")
                      .arg(i / 100)
                      .arg(i / 10)
                      .arg(i % 10 + 1, 2, 10, QLatin1Char('0'))
                      .arg(i);
}

bool runShell(const QString& script)
{
    QProcess shell;
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    return shell.waitForFinished(120000) && shell.exitCode() == 0;
}

QHash<QString, QString> titlesOf(const QList<LocalTrack>& tracks)
{
    QHash<QString, QString> titles;
    for (const LocalTrack& t : tracks)
        titles.insert(t.url, t.title);
    return titles;
}

QList<LocalTrack> served()
{
    LibraryDatabase db(defaultDatabaseURL(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
    return db.loadLibrarySnapshot().tracks;
}

// Runs the script, then the event loop until the window and /library hold `expected`.
void timeChange(const char* what, LibraryScannerViewModel& model, const QString& script,
                const QHash<QString, QString>& expected, int quietMs)
{
    if (!runShell(script)) {
        std::printf("%s: the change could not be made\n", what);
        return;
    }
    QElapsedTimer timer;
    timer.start();
    const bool shown = bench::waitInEventLoop([&] { return titlesOf(model.tracks()) == expected; }, 120000);
    const double shownMs = timer.nsecsElapsed() / 1e6;
    bench::waitInEventLoop([&] { return titlesOf(served()) == expected; }, 120000);
    const double servedMs = timer.nsecsElapsed() / 1e6;
    if (!shown) {
        std::printf("%s: never shown\n", what);
        return;
    }
    std::printf("%-48s shown after %7.0f ms (%5.0f ms after the quiet time), /library right after %7.0f ms\n", what,
                shownMs, shownMs - quietMs, servedMs);
    bench::waitInEventLoop([&] { return !model.isScanning() && !model.isLookingUp(); }, 120000);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_follow", "Copies a 1,000-file library, scans it, then changes files deep in its album folders from another process and prints the time until the window shows the change and /library lists it.").parse(argc, argv))
        return *exit;
    bench::LibraryBenchApp app(argc, argv, VIREO_TAGPROBE_DIR);
    UserDefaults::resetForTesting();

    const QString fixture = bench::taggedLibrary(
        bench::cacheDir(QStringLiteral("vireo-bench-pipeline")) + QStringLiteral("/music-1000"), {{"mp3", "libmp3lame"}});
    if (fixture.isEmpty()) {
        std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
        return 1;
    }
    const QString music = app.home() + QStringLiteral("/music");
    const QString aside = app.home() + QStringLiteral("/aside");
    QDir().mkpath(aside);
    if (!runShell(QStringLiteral("cp -r '%1' '%2'").arg(fixture, music)))
        return 1;

    // No web service answers (nothing listens there): the look-ups end at once.
    ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));

    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options = bench::localLibraryOptions(&session);
    options.folderRescanDebounceMs = 1500; // as in the app
    LibraryScannerViewModel model(options);
    if (!bench::waitInEventLoop([&] { return !model.isLoadingLibrary(); }, 30000))
        return 1;
    model.startScan(music, false, false);
    if (!bench::waitInEventLoop([&] { return !model.isScanning() && !model.isLookingUp(); }, 30 * 60 * 1000)
        || model.tracks().size() != 1000) {
        std::fprintf(stderr, "the first scan did not end with 1,000 tracks\n");
        return 1;
    }
    QHash<QString, QString> expected = titlesOf(model.tracks());

    // 3 retagged (new versions put in place, as a tag editor saving aside does) and 1 deleted,
    // in three album folders.
    QString script;
    for (int i : {5, 215, 517}) {
        const QString copy = aside + QStringLiteral("/%1.mp3").arg(i);
        if (!bench::taggedCopy(song(music, i), copy, {{QStringLiteral("TITLE"), QStringLiteral("Retagged %1").arg(i)}}))
            return 1;
        script += QStringLiteral("mv '%1' '%2' && ").arg(copy, song(music, i));
        expected.insert(song(music, i), QStringLiteral("Retagged %1").arg(i));
    }
    script += QStringLiteral("rm '%1'").arg(song(music, 733));
    expected.remove(song(music, 733));
    timeChange("3 files retagged and 1 deleted in album folders", model, script, expected,
               options.folderRescanDebounceMs);

    // 20 renamed and 20 deleted, in twenty album folders.
    script = QStringLiteral("true");
    for (int k = 0; k < 20; ++k) {
        const int renamed = k * 40 + 1;
        const int deleted = k * 40 + 22;
        const QString to = song(music, renamed) + QStringLiteral(".renamed.mp3");
        script += QStringLiteral(" && mv '%1' '%2' && rm '%3'").arg(song(music, renamed), to, song(music, deleted));
        expected.insert(to, expected.take(song(music, renamed)));
        expected.remove(song(music, deleted));
    }
    timeChange("20 files renamed and 20 deleted in album folders", model, script, expected,
               options.folderRescanDebounceMs);
    return 0;
}
