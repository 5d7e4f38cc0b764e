#pragma once
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"

#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryApiHandler.h"
#include "ui/window/ContentView.h"
#include "ui/window/WindowModels.h"
#include "ui/window/WindowPlayer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTest>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>

namespace vireo::test {

// Records what the window asks of the player.
class RecordingPlayer : public WindowPlayer {
public:
    struct Call {
        QString name;
        QStringList paths;
        int index = 0;
        double seconds = 0;
    };
    QList<Call> calls;
    QList<LocalTrack> m_queue;
    int m_index = 0;
    bool m_playing = false;
    bool m_collapsed = false;
    double m_duration = 0;
    std::optional<LocalTrack> m_current;
    StreamURLProvider provider;

    void playQueue(const QList<LocalTrack>& tracks, int startIndex) override
    {
        QStringList paths;
        for (const LocalTrack& t : tracks)
            paths << t.path();
        calls.append({QStringLiteral("playQueue"), paths, startIndex});
        if (startIndex < 0 || startIndex >= tracks.size()) {
            m_current.reset();
            return;
        }
        m_queue = tracks;
        m_index = startIndex;
        m_current = tracks.at(startIndex);
        m_playing = true;
        m_collapsed = false;
    }
    void playIndex(int index) override
    {
        calls.append({QStringLiteral("playIndex"), {}, index});
        m_index = index;
        m_current = m_queue.value(m_index);
        m_playing = true;
    }
    void previousTrack() override { calls.append({QStringLiteral("previousTrack")}); }
    void pause() override { calls.append({QStringLiteral("pause")}); m_playing = false; }
    void resume() override { calls.append({QStringLiteral("resume")}); m_playing = true; }
    void seekToSeconds(double seconds) override { calls.append({QStringLiteral("seek"), {}, 0, seconds}); }
    void setStreamURLProvider(StreamURLProvider p) override { provider = std::move(p); }
    bool isPlaying() const override { return m_playing; }
    QList<LocalTrack> queue() const override { return m_queue; }
    int currentIndex() const override { return m_index; }
    double totalDurationSeconds() const override { return m_duration; }
    std::optional<LocalTrack> currentTrack() const override { return m_current; }
    bool isPlayerCollapsed() const override { return m_collapsed; }
    void setPlayerCollapsed(bool collapsed) override { m_collapsed = collapsed; }

    QStringList names() const
    {
        QStringList out;
        for (const Call& c : calls)
            out << c.name;
        return out;
    }
};

// A small tagged music folder, made once per run: two artists' albums (one over two discs),
// and a third artist whose name starts with a digit.
inline QString sampleMusic()
{
    static const QString folder = [] {
        const QString dir = makeTempDir(QStringLiteral("window-music"));
        struct Song {
            const char* path;
            const char* artist;
            const char* album;
            const char* title;
            const char* track;
            const char* disc;
            const char* year;
        };
        const Song songs[] = {
            {"Alder/First Light/01 Dawn.mp3", "Alder", "First Light", "Dawn", "1", "", "2001"},
            {"Alder/First Light/02 Noon.mp3", "Alder", "First Light", "Noon", "2", "", "2001"},
            {"The Birch Trio/Two Rooms/CD1/01 Hall.mp3", "The Birch Trio", "Two Rooms", "Hall", "1", "1/2", "1999"},
            {"The Birch Trio/Two Rooms/CD1/02 Stair.mp3", "The Birch Trio", "Two Rooms", "Stair", "2", "1/2", "1999"},
            {"The Birch Trio/Two Rooms/CD2/01 Attic.mp3", "The Birch Trio", "Two Rooms", "Attic", "1", "2/2", "1999"},
            {"42 Nights/Late/01 Moon.mp3", "42 Nights", "Late", "Moon", "1", "", "2010"},
        };
        for (const Song& s : songs) {
            const QString path = dir + QLatin1Char('/') + QString::fromUtf8(s.path);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QStringList args{"-c:a", "libmp3lame", "-metadata", QStringLiteral("artist=") + QString::fromUtf8(s.artist),
                             "-metadata", QStringLiteral("album=") + QString::fromUtf8(s.album),
                             "-metadata", QStringLiteral("title=") + QString::fromUtf8(s.title),
                             "-metadata", QStringLiteral("track=") + QString::fromUtf8(s.track),
                             "-metadata", QStringLiteral("date=") + QString::fromUtf8(s.year)};
            if (*s.disc)
                args << "-metadata" << QStringLiteral("disc=") + QString::fromUtf8(s.disc);
            makeTone(path, args, 1.2);
        }
        return dir;
    }();
    return folder;
}

class ChooserStub : public FolderChooser {
public:
    std::optional<QString> answer;
    int shown = 0;
    void chooseFolder(const Request&, Completion done) override
    {
        ++shown;
        done(answer);
    }
};

// The window over real parts: the library model and its Library.sqlite, the browsing model with
// Collections.json, the local server on a free port with ListeningHistory.json, all in a fresh
// data folder; web look-ups answer "nothing found" from a local fake.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sampleMusic();
        dataHome = freshDataHome();
        ASSERT_TRUE(web.start());
        web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
            if (r.path == "/search")
                return FakeResponse::json(R"({"resultCount":0,"results":[]})");
            if (r.path == "/ws/2/release" || r.path == "/ws/2/release-group")
                return FakeResponse::json(R"({"releases":[],"release-groups":[]})");
            if (r.path == "/ws/2/recording")
                return FakeResponse::json(R"({"recordings":[]})");
            return FakeResponse::statusOnly(404);
        });
        web.pointWebServicesHere();
        // The cloud relay is a closed local port: nothing leaves the machine.
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    }

    void TearDown() override
    {
        if (library)
            (void)QTest::qWaitFor([&] { return !library->isScanning(); }, 30000);
        view.reset();
        browsing.reset();
        library.reset();
        server.reset();
        ServiceEndpoints::reset();
    }

    void makeWindow(bool withServer = true)
    {
        LibraryScannerViewModel::Options options;
        options.session = &session;
        options.metadataService = MusicBrainzMetadataService(&session, std::make_shared<AlbumArtCacheService>(&session), {})
                                      .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
        library = std::make_unique<LibraryScannerViewModel>(options);
        library->setFolderChooser(&chooser);
        if (withServer) {
            LocalServerOptions serverOptions;
            serverOptions.preferredPort = 0;
            serverOptions.listenAddress = QHostAddress::LocalHost;
            server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, serverOptions);
            server->startOpeningLibraryStore();
            history = LibraryApiHandler::attach(*server);
        }
        browsing = std::make_unique<BrowsingModel>();
        ContentView::Services services;
        services.library = library.get();
        services.browsing = browsing.get();
        services.server = server.get();
        services.history = history;
        services.player = windowPlayer ? windowPlayer : &player;
        view = std::make_unique<ContentView>(services);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !library->isLoadingLibrary(); }, 10000));
    }

    // Chooses the sample folder (copied into the test's own folder) and waits for the groups.
    void scanSamples()
    {
        music = makeTempDir(QStringLiteral("music"));
        copyTree(sampleMusic(), music);
        chooser.answer = music;
        view->requestLibraryFolder();
        // The scan and the web look-ups after it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !library->isScanning() && !library->isLookingUp() && !library->tracks().isEmpty(); }, 60000));
        // On a busy machine a read held up past the others is shown with the names from its
        // path and read again in the background: every sample reads whole in the end.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QList<LocalTrack> tracks = library->tracks();
            return std::all_of(tracks.cbegin(), tracks.cend(), [](const LocalTrack& t) { return t.durationSeconds.has_value(); });
        }, 120000)) << "a sample was never read whole";
        waitForGroups();
    }

    // Three artists, and the groups caught up with the library: a held read joins through a
    // regroup of its own, which would otherwise land in the middle of a test.
    void waitForGroups()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QList<ArtistGroup> groups = browsing->groupedTracks();
            if (groups.size() != 3)
                return false;
            qsizetype shown = 0;
            for (const ArtistGroup& artist : groups) {
                for (const AlbumGroup& album : artist.albums) {
                    shown += album.tracks.size();
                    for (const LocalTrack& t : album.tracks) {
                        if (!t.durationSeconds)
                            return false;
                    }
                }
            }
            return shown == library->tracks().size();
        }, 10000));
        // What the last regroup queued for the page is told before the test goes on.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    static void copyTree(const QString& from, const QString& to)
    {
        QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString target = to + file.mid(from.size());
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(file, target);
        }
    }

    // The samples' album, as its artist page shows it: its key and Hall, Stair, Attic, in the
    // order it plays them.
    struct TwoRooms {
        QString key, hall, stair, attic;
    };
    // The window on `player`, the samples scanned, and the album's artist page open.
    void openTwoRoomsWith(WindowPlayer* player, TwoRooms& album)
    {
        windowPlayer = player;
        makeWindow();
        view->handleMainWindowAppear();
        scanSamples();
        view->selectArtistRow(QStringLiteral("birch trio"));
        ArtistPageModel* page = view->artistPageModel();
        ASSERT_EQ(page->rowCount(), 1);
        album.key = page->data(page->index(0), ArtistPageModel::KeyRole).toString();
        const QString folder = music + QStringLiteral("/The Birch Trio/Two Rooms");
        album.hall = folder + QStringLiteral("/CD1/01 Hall.mp3");
        album.stair = folder + QStringLiteral("/CD1/02 Stair.mp3");
        album.attic = folder + QStringLiteral("/CD2/01 Attic.mp3");
    }

    QJsonArray historyEvents() const
    {
        QFile file(AppPaths::appDataPath(QStringLiteral("ListeningHistory.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        return doc.isArray() ? doc.array() : doc.object().value(QStringLiteral("events")).toArray();
    }

    QString dataHome;
    QString music;
    FakeWebServer web;
    QNetworkAccessManager session;
    ChooserStub chooser;
    RecordingPlayer player;
    WindowPlayer* windowPlayer = nullptr; // the player the window gets, when not the recorder
    std::unique_ptr<LocalHTTPServerService> server;
    LibraryApiHandler* history = nullptr;
    std::unique_ptr<LibraryScannerViewModel> library;
    std::unique_ptr<BrowsingModel> browsing;
    std::unique_ptr<ContentView> view;
};

} // namespace vireo::test
