#include "TestSupport.h"
#include "WindowAppDriver.h"
#include "fakeweb/FakeWebServer.h"

#include "platform/AppNotifications.h"
#include "platform/AppPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "ui/window/WindowModels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace vireo;
using namespace vireo::test;

namespace {

QJsonArray historyEvents()
{
    QFile file(AppPaths::appDataPath(QStringLiteral("ListeningHistory.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace

// The real application and its main window: choose the folder, wait for the scan, search, play.
TEST(WindowApp, ChooseScanSearchAndPlay)
{
    freshDataHome();
    FakeWebServer web;
    ASSERT_TRUE(web.start());
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path.startsWith("/ws/2/"))
            return FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
        return FakeResponse::statusOnly(404);
    });
    web.pointWebServicesHere();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));

    WindowApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("folderRequired"); }));
    app.chooser()->setAutomaticAnswer(music);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
    ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));

    // The scan runs, then the sidebar lists the artists in their letter sections.
    ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("browser"); }, 60000));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("artistRow_birch trio")) != nullptr; }));
    EXPECT_TRUE(app.item(QStringLiteral("artistRow_alder")));
    EXPECT_TRUE(app.item(QStringLiteral("artistRow_42 nights")));
    EXPECT_TRUE(app.item(QStringLiteral("sectionHeader_#")));
    EXPECT_EQ(app.library()->selectedFolder(), QFileInfo(music).absoluteFilePath());
    EXPECT_EQ(app.view()->detailPage(), QStringLiteral("discover"));
    // The first completed scan of the folder offers the polish wizard.
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
    ASSERT_TRUE(app.click(QStringLiteral("polishDismissButton")));
    EXPECT_FALSE(app.view()->libraryPolishSummary());
    EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), QFileInfo(music).absoluteFilePath());

    // Typing in the search field: the all-artists page with the matches.
    ASSERT_TRUE(app.click(QStringLiteral("searchField")));
    app.window()->requestActivate();
    app.item(QStringLiteral("searchField"))->forceActiveFocus();
    for (char c : QByteArrayLiteral("dawn"))
        QTest::keyClick(app.window(), c);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("__all_artists__"); }, 5000));
    EXPECT_EQ(app.view()->debouncedSearchText(), QStringLiteral("dawn"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("albumCard_alder|first light")) != nullptr; }));
    EXPECT_FALSE(app.item(QStringLiteral("albumCard_birch trio|two rooms")));
    QTest::keyClick(app.window(), Qt::Key_Escape);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->searchText().isEmpty(); }, 5000));

    // Playing an album from the artist page starts the player on its first song, writes a
    // "started" event and rebuilds the Discover shelves once.
    ASSERT_TRUE(app.click(QStringLiteral("artistRow_birch trio")));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("birch trio"); }, 5000))
        << app.view()->selectedArtistKey().toStdString() << " " << app.view()->detailPage().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("playAlbum_two rooms")) != nullptr; }));
    QSignalSpy shelves(app.browsing(), &BrowsingModel::recentlyPlayedDiscoverAlbumsChanged);
    ASSERT_TRUE(app.click(QStringLiteral("playAlbum_two rooms")));
    ASSERT_TRUE(app.waitFor([&] { return app.player()->hasCurrentTrack(); }, 5000));
    EXPECT_EQ(app.player()->currentTrack()->title, QStringLiteral("Hall"));
    EXPECT_EQ(app.player()->queueLength(), 4);
    const QJsonArray events = historyEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("eventType")).toString(), QStringLiteral("started"));
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("source")).toString(), QStringLiteral("macos"));
    EXPECT_TRUE(events[0].toObject().value(QStringLiteral("trackPath")).toString().endsWith(QStringLiteral("01 Hall.mp3")));
    EXPECT_EQ(shelves.count(), 1);
    ASSERT_FALSE(app.browsing()->recentlyPlayedDiscoverAlbums().isEmpty());
    EXPECT_EQ(app.browsing()->recentlyPlayedDiscoverAlbums().first().id, QStringLiteral("birch trio|two rooms"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("nowPlayingDock")) != nullptr; }, 5000));

    // The side panel opens over a blurred page and closes from the backdrop.
    ASSERT_TRUE(app.click(QStringLiteral("preferencesButton")));
    EXPECT_EQ(app.view()->activePanelName(), QStringLiteral("settings"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("panelBlur")) != nullptr; }, 2000));
    QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 200));
    EXPECT_EQ(app.view()->activePanelName(), QString());
    ServiceEndpoints::reset();
}

namespace {

// The demo folder chosen and scanned in a fresh application, web services answering nothing.
class ScannedWindowApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ASSERT_TRUE(web.start());
        web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
            if (r.path == "/search")
                return FakeResponse::json(R"({"resultCount":0,"results":[]})");
            if (r.path.startsWith("/ws/2/"))
                return FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
            return FakeResponse::statusOnly(404);
        });
        web.pointWebServicesHere();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
        music = QFileInfo(makeTempDir(QStringLiteral("demo-music"))).absoluteFilePath();
        ASSERT_TRUE(makeDemoMusic(music));
        ASSERT_TRUE(app.start());
        app.window()->requestActivate();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("folderRequired"); }));
        app.chooser()->setAutomaticAnswer(music);
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }));
        ASSERT_TRUE(app.click(QStringLiteral("emptyStateAction")));
        ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("browser"); }, 60000));
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
    }
    void TearDown() override { ServiceEndpoints::reset(); }

    FakeWebServer web;
    QString music;
    WindowApp app;
};

} // namespace

// However the polish sheet is closed, the folder is remembered and not offered the wizard again;
// a press on the dimmed window around it does not close it.
TEST_F(ScannedWindowApp, ThePolishAnswerIsRememberedHoweverTheSheetCloses)
{
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000));
    QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(12, app.window()->height() / 2));
    QCoreApplication::processEvents();
    EXPECT_TRUE(app.view()->libraryPolishSummary()) << "a press beside the sheet closed it";
    EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), QString());

    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const QList<Case> cases{
        {"Escape", [&] { QTest::keyClick(app.window(), Qt::Key_Escape); }},
        {"Not Now", [&] { app.click(QStringLiteral("polishDismissButton")); }},
        {"Polish Missing Metadata", [&] { app.click(QStringLiteral("polishButton")); }},
        {"Return", [&] { QTest::keyClick(app.window(), Qt::Key_Return); }},
    };
    for (const Case& c : cases) {
        app.view()->setLibraryPolishWizardShownFolderPath(QString());
        app.view()->presentLibraryPolishWizardIfNeeded();
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishDismissButton")) != nullptr; }, 5000))
            << c.name << ": the sheet was not shown";
        c.close();
        EXPECT_TRUE(app.waitFor([&] { return !app.view()->libraryPolishSummary(); }, 5000)) << c.name;
        EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("polishWizardSheet")) == nullptr; }, 5000)) << c.name;
        EXPECT_EQ(app.view()->libraryPolishWizardShownFolderPath(), music) << c.name;
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
        app.view()->presentLibraryPolishWizardIfNeeded();
        EXPECT_FALSE(app.view()->libraryPolishSummary()) << c.name << ": offered again for the same folder";
    }
}

// A track that cannot be played: the bar says why in place of the progress row; its Play button
// tries the track again (still not playing, the reason shown again); the next track clears it.
TEST_F(ScannedWindowApp, AFailedTrackShowsWhyInTheBarUntilPlaybackChanges)
{
    if (app.view()->libraryPolishSummary())
        app.view()->polishWizardDismiss();
    const QString broken = makeTempDir(QStringLiteral("broken")) + QStringLiteral("/Broken.mp3");
    ASSERT_TRUE(writeFile(broken, QByteArray("this is not audio at all\n").repeated(64)));
    LocalTrack bad;
    bad.url = broken;
    bad.title = QStringLiteral("Broken");
    bad.artist = QStringLiteral("Alder");
    bad.album = QStringLiteral("First Light");
    bad.fileExtension = QStringLiteral("MP3");
    QList<LocalTrack> queue{bad};
    queue.append(app.library()->tracks().first());
    app.player()->playQueue(queue, 0);

    const auto errorShown = [&] {
        QQuickItem* text = app.item(QStringLiteral("nowPlayingErrorText"));
        return text && text->property("text").toString().contains(QStringLiteral("could not be played"));
    };
    ASSERT_TRUE(app.waitFor(errorShown, 15000)) << "the bar does not say why the track failed";
    EXPECT_TRUE(app.item(QStringLiteral("nowPlayingErrorText"))->property("text").toString().contains(QStringLiteral("Broken")));
    EXPECT_FALSE(app.item(QStringLiteral("progressSlider")));
    EXPECT_FALSE(app.player()->isPlaying());

    QSignalSpy errors(app.player(), &DesktopPlaybackController::errorMessageChanged);
    ASSERT_TRUE(app.click(QStringLiteral("playPauseButton")));
    ASSERT_TRUE(app.waitFor([&] { return errors.count() >= 2 && errorShown(); }, 15000))
        << "Play after the failure did not try the track again";
    EXPECT_FALSE(app.player()->isPlaying());
    EXPECT_EQ(app.player()->currentProgressSeconds(), 0.0);

    // The mini player's and the tray window's play button post the toggle: the same again.
    errors.clear();
    app.shell->notifications()->post(AppNotification::PlaybackTogglePlayPause);
    ASSERT_TRUE(app.waitFor([&] { return errors.count() >= 2 && errorShown(); }, 15000))
        << "the posted toggle after the failure did not try the track again";
    EXPECT_FALSE(app.player()->isPlaying());

    ASSERT_TRUE(app.click(QStringLiteral("nextButton")));
    EXPECT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("nowPlayingError")) == nullptr; }, 5000));
    EXPECT_TRUE(app.item(QStringLiteral("progressSlider")));
    EXPECT_TRUE(app.waitFor([&] { return app.player()->currentProgressSeconds() > 0.2; }, 15000));
    EXPECT_TRUE(app.player()->isPlaying());
}
