// The real `vireo` executable under its own Xvfb and private D-Bus session, with temporary data
// folders and a demo music folder made by ffmpeg, driven through its test driver socket.
#include "PrivateSessionBus.h"
#include "RealAppEnvironment.h"
#include "XServer.h"
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"

#include "platform/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

// Failure messages show texts as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace vireo;
using namespace vireo::test;

namespace {

constexpr int kLongWait = 60000;
// The scan looks every album up (against the local stand-in) and may share the machine.
constexpr int kScanWait = 180000;
constexpr int kWait = 20000;

bool waitFor(const std::function<bool()>& condition, int timeoutMs = kWait)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// The client end of the application's test driver: one JSON command per line, one answer each.
class Driver {
public:
    bool connect(const QString& path, const QProcess& app)
    {
        return waitFor([&] {
            if (app.state() == QProcess::NotRunning)
                return true;
            m_socket.abort();
            m_socket.connectToServer(path);
            return m_socket.waitForConnected(500);
        }, kLongWait) && m_socket.state() == QLocalSocket::ConnectedState;
    }

    QJsonObject send(QJsonObject command)
    {
        m_socket.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
        // An answer may be late while the app starts on a busy machine; one that came after
        // its command gave up would be read as the next command's answer.
        while (!m_socket.canReadLine()) {
            if (!m_socket.waitForReadyRead(kLongWait)) {
                ADD_FAILURE() << "no answer to " << QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString();
                return {};
            }
        }
        const QJsonObject answer = QJsonDocument::fromJson(m_socket.readLine()).object();
        EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool())
            << QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString() << " -> "
            << answer.value(QStringLiteral("error")).toString().toStdString();
        return answer;
    }

    QJsonValue get(const QString& object, const QString& property)
    {
        return send({{"cmd", "get"}, {"object", object}, {"property", property}}).value(QStringLiteral("value"));
    }
    QString text(const QString& object, const QString& property) { return get(object, property).toString(); }
    QJsonObject item(const QString& name) { return send({{"cmd", "item"}, {"name", name}}); }
    bool shows(const QString& name) { return item(name).value(QStringLiteral("found")).toBool(); }
    bool click(const QString& name)
    {
        return send({{"cmd", "click"}, {"name", name}}).value(QStringLiteral("ok")).toBool();
    }
    // Waits until the item is shown, then clicks it.
    bool clickWhenShown(const QString& name)
    {
        return waitFor([&] { return shows(name); }) && click(name);
    }

private:
    QLocalSocket m_socket;
};

QJsonArray historyEvents(const QString& dataHome)
{
    QFile file(dataHome + QStringLiteral("/Vireo/ListeningHistory.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The end of the application's log, for failure messages.
QString tail(const QString& path)
{
    return readText(path).right(6000);
}

// Three artists; the album played has two songs. Its first is long enough to be still the one
// playing when the checks after the play come, however busy the machine.
bool makeMusic(const QString& dir)
{
    struct Song {
        QString path, artist, album, title, track;
        double seconds = 2.0;
    };
    const QList<Song> songs{
        {"Alder/First Light/01 Dawn.mp3", "Alder", "First Light", "Dawn", "1"},
        {"Alder/First Light/02 Noon.mp3", "Alder", "First Light", "Noon", "2"},
        {"The Birch Trio/Two Rooms/01 Hall.mp3", "The Birch Trio", "Two Rooms", "Hall", "1", 300.0},
        {"The Birch Trio/Two Rooms/02 Stair.mp3", "The Birch Trio", "Two Rooms", "Stair", "2"},
        {"42 Nights/Late/01 Moon.mp3", "42 Nights", "Late", "Moon", "1"},
    };
    for (const Song& s : songs) {
        const QStringList tags{"-c:a", "libmp3lame", "-metadata", "artist=" + s.artist, "-metadata", "album=" + s.album,
                               "-metadata", "title=" + s.title, "-metadata", "track=" + s.track};
        if (!makeTone(dir + QLatin1Char('/') + s.path, tags, s.seconds))
            return false;
    }
    return true;
}

} // namespace

// Choose the folder, wait for the scan, see the artists, search, play an album (the player, MPRIS,
// the listening history and the Discover shelves follow), then quit through MPRIS.
TEST(VireoEndToEnd, ChooseScanSearchPlayAndQuit)
{
    const QString root = makeTempDir(QStringLiteral("e2e"));
    const QString music = root + QStringLiteral("/Music");
    ASSERT_TRUE(makeMusic(music));
    const QString data = root + QStringLiteral("/data");
    const QString config = root + QStringLiteral("/config");
    const QString cache = root + QStringLiteral("/cache");
    const QString runtime = root + QStringLiteral("/runtime");
    for (const QString& dir : {data, config, cache, runtime})
        ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // The cloud relay is kept on this machine, on a port where nothing answers.
    UserDefaults(config + QStringLiteral("/Vireo/defaults.ini"))
        .setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));

    FakeWebServer web;
    ASSERT_TRUE(web.start());
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path.startsWith("/ws/2/"))
            return FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
        return FakeResponse::statusOnly(404);
    });
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";

    const QString socketPath = runtime + QStringLiteral("/driver.sock");
    const QString log = root + QStringLiteral("/vireo.log");
    QProcessEnvironment env = test::realAppEnvironment(x.display(), bus.address(), {data, config, cache, runtime, socketPath});
    // Timed log lines, shown when the test fails.
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time process} %{category}: %{message}"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.setStandardOutputFile(log);
    app.start(QStringLiteral(VIREO_BINARY), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    struct Stop {
        QProcess& p;
        ~Stop() { stopProcess(p); }
    } stop{app};

    Driver driver;
    ASSERT_TRUE(driver.connect(socketPath, app)) << tail(log).toStdString();
    EXPECT_TRUE(waitFor([&] { return readText(log).contains(QStringLiteral("Test driver listening on")); }))
        << "the driver warns that it is on";
    driver.send({{"cmd", "webServices"}, {"base", web.baseUrl()}});

    // Onboarding: the folder is chosen through the chooser's seam, then the scan runs.
    ASSERT_TRUE(waitFor([&] { return driver.text("view", "contentState") == QLatin1String("folderRequired"); }))
        << driver.text("view", "contentState").toStdString();
    driver.send({{"cmd", "chooseFolder"}, {"path", music}});
    ASSERT_TRUE(driver.clickWhenShown(QStringLiteral("emptyStateAction")));
    ASSERT_TRUE(waitFor([&] { return driver.text("view", "contentState") == QLatin1String("browser"); }, kScanWait))
        << driver.text("view", "contentState").toStdString() << "\n" << tail(log).toStdString();
    EXPECT_EQ(driver.text("library", "selectedFolder"), QFileInfo(music).absoluteFilePath());
    // The web look-ups follow the shown library in the background.
    EXPECT_TRUE(waitFor([&] { return web.requestCount() > 0; })) << "the scan's lookups went to the local stand-in";

    // The sidebar lists every artist under its letter section. A first scan shows its rows as it
    // reads, so the wait is for the last of them, not the first.
    QJsonObject sidebar;
    ASSERT_TRUE(waitFor([&] {
        sidebar = driver.item(QStringLiteral("sidebarList"));
        const QJsonArray shown = sidebar.value(QStringLiteral("rows")).toArray();
        return shown.contains(QStringLiteral("Alder")) && shown.contains(QStringLiteral("The Birch Trio"))
            && shown.contains(QStringLiteral("42 Nights"));
    })) << QJsonDocument(sidebar).toJson().toStdString();
    const QJsonArray rows = sidebar.value(QStringLiteral("rows")).toArray();
    for (const char* artist : {"Alder", "The Birch Trio", "42 Nights"})
        EXPECT_TRUE(rows.contains(QString::fromUtf8(artist))) << artist;
    EXPECT_EQ(sidebar.value(QStringLiteral("count")).toInt(), 6) << "three artists and their three sections";
    EXPECT_TRUE(driver.shows(QStringLiteral("artistRow_birch trio")));

    // The first completed scan of the folder offers the polish wizard once its look-ups end.
    ASSERT_TRUE(waitFor([&] { return driver.get("library", "finishedScanID").toInteger() >= 1; }, kScanWait))
        << tail(log).toStdString();
    ASSERT_TRUE(driver.clickWhenShown(QStringLiteral("polishDismissButton")));
    ASSERT_TRUE(waitFor([&] { return !driver.shows(QStringLiteral("polishWizardSheet")); }));

    // Typing in the search field shows the all-artists page with the matches only. A library
    // published while typing (the scan's last steps on a busy machine) applies the text without
    // moving the page; the search is typed again then, as the landing page is looked at here.
    for (int attempt = 1;; ++attempt) {
        driver.send({{"cmd", "watch"}, {"object", "library"}, {"signal", "tracksChanged"}});
        driver.send({{"cmd", "type"}, {"name", "searchField"}, {"text", "dawn"}});
        ASSERT_TRUE(waitFor([&] { return driver.text("view", "debouncedSearchText") == QLatin1String("dawn"); }))
            << driver.text("view", "debouncedSearchText").toStdString();
        const QJsonObject published = driver.send({{"cmd", "count"}, {"object", "library"}, {"signal", "tracksChanged"}});
        if (published.value(QStringLiteral("value")).toInt() == 0 || attempt == 3)
            break;
        driver.send({{"cmd", "key"}, {"key", "Escape"}});
        ASSERT_TRUE(waitFor([&] { return driver.text("view", "searchText").isEmpty(); }));
    }
    ASSERT_TRUE(waitFor([&] { return driver.text("view", "selectedArtistKey") == QLatin1String("__all_artists__"); }))
        << driver.text("view", "selectedArtistKey").toStdString();
    ASSERT_TRUE(waitFor([&] { return driver.shows(QStringLiteral("albumCard_alder|first light")); }));
    EXPECT_FALSE(driver.shows(QStringLiteral("albumCard_birch trio|two rooms")));
    driver.send({{"cmd", "key"}, {"key", "Escape"}});
    ASSERT_TRUE(waitFor([&] { return driver.text("view", "searchText").isEmpty(); }));

    // Playing an album from the artist page: the player starts on its first song, one "started"
    // event is written and the Discover shelves are rebuilt once. The sidebar lists every artist
    // again a moment after the search is cleared.
    ASSERT_TRUE(waitFor([&] { return driver.shows(QStringLiteral("artistRow_birch trio")); }));
    ASSERT_TRUE(driver.click(QStringLiteral("artistRow_birch trio")));
    ASSERT_TRUE(waitFor([&] { return driver.text("view", "selectedArtistKey") == QLatin1String("birch trio"); }));
    ASSERT_TRUE(waitFor([&] { return driver.shows(QStringLiteral("playAlbum_two rooms")); }));
    EXPECT_EQ(historyEvents(data).size(), 0);
    driver.send({{"cmd", "watch"}, {"object", "browsing"}, {"signal", "recentlyPlayedDiscoverAlbumsChanged"}});
    ASSERT_TRUE(driver.click(QStringLiteral("playAlbum_two rooms")));
    ASSERT_TRUE(waitFor([&] { return driver.get("player", "hasCurrentTrack").toBool(); }));
    EXPECT_EQ(driver.text("player", "currentTitle"), QStringLiteral("Hall"));
    EXPECT_TRUE(driver.text("player", "currentTrackID").endsWith(QStringLiteral("/01 Hall.mp3")))
        << driver.text("player", "currentTrackID").toStdString();
    EXPECT_EQ(driver.get("player", "queueLength").toInt(), 2);

    ASSERT_TRUE(waitFor([&] { return !historyEvents(data).isEmpty(); })) << tail(log).toStdString();
    const QJsonObject event = historyEvents(data).first().toObject();
    EXPECT_EQ(event.value(QStringLiteral("eventType")).toString(), QStringLiteral("started"));
    EXPECT_EQ(event.value(QStringLiteral("source")).toString(), QStringLiteral("macos"));
    EXPECT_TRUE(event.value(QStringLiteral("trackPath")).toString().endsWith(QStringLiteral("/01 Hall.mp3")));

    // MPRIS on the private bus tells the same song.
    QString title;
    EXPECT_TRUE(waitFor([&] {
        title = bus.run(QStringLiteral("playerctl"), {"-p", "vireo", "metadata", "title"}).output;
        return title == QLatin1String("Hall");
    })) << title.toStdString();

    // The Discover page shows the album under "recently played".
    ASSERT_TRUE(driver.clickWhenShown(QStringLiteral("nav_Discover")));
    ASSERT_TRUE(driver.clickWhenShown(QStringLiteral("discoverTab_recentlyPlayed")));
    EXPECT_TRUE(waitFor([&] { return driver.shows(QStringLiteral("discoverCard_Two Rooms")); }));

    // Only now, well after the play, are the counts taken: nothing came later.
    EXPECT_EQ(historyEvents(data).size(), 1);
    EXPECT_EQ(driver.send({{"cmd", "count"}, {"object", "browsing"}, {"signal", "recentlyPlayedDiscoverAlbumsChanged"}})
                  .value(QStringLiteral("value"))
                  .toInt(),
              1);

    // Quit through MPRIS: the application ends by itself, cleanly.
    QElapsedTimer quitting;
    quitting.start();
    const auto quit = bus.run(QStringLiteral("dbus-send"),
                              {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.vireo",
                               "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Quit"});
    EXPECT_EQ(quit.exitCode, 0) << quit.error.toStdString() << " after " << quitting.elapsed() << " ms\n"
                                << tail(log).toStdString();
    ASSERT_TRUE(waitFor([&] { return app.state() == QProcess::NotRunning; }, kLongWait)) << "vireo did not quit";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << tail(log).toStdString();
    EXPECT_FALSE(QFile::exists(socketPath));
}
