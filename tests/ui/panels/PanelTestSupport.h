/*
 * Builds a library, its models and the panels for a test, without a window. A test seeds songs
 * into the store first and then calls start, which loads them back through the library model,
 * hands the models to a ContentView and puts the PanelsController on top. Later changes of the
 * tracks are passed on to the browsing model by a connection. TearDown takes the objects down in
 * the opposite direction, because the upper ones hold plain pointers to the lower ones.
 */
#pragma once
#include "TestSupport.h"
#include "browse/BrowsingModel.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LocalLibraryStore.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "ui/panels/PanelsController.h"
#include "ui/window/ContentView.h"
#include "server/LocalHTTPServerService.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace vireo::test {

// The path is put together and no file is written, so a scan of the folder finds none of these
// songs. Passing nullopt for year, number, length or cover leaves that field unset.
inline LocalTrack makeSong(const QString& root, const QString& file, const QString& title, const QString& artist,
                           const QString& album, std::optional<qint64> year, std::optional<qint64> number,
                           std::optional<qint64> seconds = 200, std::optional<QString> art = QStringLiteral("cache:k1"))
{
    LocalTrack t;
    t.url = root + QLatin1Char('/') + file;
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.albumYear = year;
    t.trackNumber = number;
    t.fileExtension = QStringLiteral("MP3");
    t.durationSeconds = seconds;
    t.albumArtURL = art;
    return t;
}

// A saved library in a fresh data folder, the library model over it, the browsing model and
// the panels. Web services answer from the fake server (nothing found unless a test routes).
class PanelLibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dataHome = freshDataHome();
        ASSERT_TRUE(web.start());
        // Answers the three search paths with empty results. Any other path gets no answer here,
        // which leaves room for what a test adds with route, such as a preview picture.
        web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
            if (r.path == "/search")
                return FakeResponse::json(R"({"resultCount":0,"results":[]})");
            if (r.path == "/ws/2/release")
                return FakeResponse::json(R"({"releases":[]})");
            if (r.path == "/ws/2/recording")
                return FakeResponse::json(R"({"recordings":[]})");
            return std::nullopt;
        });
        web.pointWebServicesHere();
        music = makeTempDir(QStringLiteral("music"));
    }

    void TearDown() override
    {
        // From the top down: the panels point to the view, and the view points to the browsing
        // model, the server and the library model.
        panels.reset();
        view.reset();
        browsing.reset();
        server.reset();
        // The model is null when a test never called start. A scan still running gets up to 30
        // seconds to end before the model is destroyed.
        if (model) {
            (void)QTest::qWaitFor([&] { return !model->isScanning(); }, 30000);
            model.reset();
        }
        // The addresses are global to the process, so they must not go on naming this test's
        // server.
        ServiceEndpoints::reset();
    }

    // Call it before start, which reads the library once while the model loads. The store is
    // closed again on return.
    void seed(const QList<LocalTrack>& tracks)
    {
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        await(store->replaceScannedTracks(music, tracks));
    }

    // withServer: a real server on a free port of 127.0.0.1, cloud streaming off.
    void start(bool withServer = false)
    {
        // Without a server the pointer stays null and is passed on as null in the services below.
        if (withServer) {
            // Stored before the server is created, so that it starts with streaming off.
            UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
            LocalServerOptions serverOptions;
            serverOptions.preferredPort = 0;
            serverOptions.listenAddress = QHostAddress::LocalHost;
            server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, serverOptions);
        }
        LibraryScannerViewModel::Options options;
        options.session = &session;
        // The program path names nothing that exists, so no fingerprinting tool installed on the
        // machine can affect a test.
        options.metadataService = MusicBrainzMetadataService(&session, std::make_shared<AlbumArtCacheService>(&session), {})
                                      .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
        options.followFolderAtLaunch = false; // the seeded songs name files that were never written
        model = std::make_unique<LibraryScannerViewModel>(options);
        // A failed assertion leaves start and not the calling test; browsing, view and panels are
        // then still null.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingLibrary(); }, 20000));
        browsing = std::make_unique<BrowsingModel>();
        ContentView::Services services;
        services.library = model.get();
        services.browsing = browsing.get();
        services.server = server.get();
        view = std::make_unique<ContentView>(services);
        view->handleMainWindowAppear();
        // Regroup now rather than on the next turn of the event loop.
        browsing->replaceTracks(model->tracks());
        browsing->refreshLibraryCaches();
        // The browsing model is the context object, so the connection ends with it. That matters
        // in TearDown, where it is destroyed before the library model that sends the signal.
        QObject::connect(model.get(), &LibraryScannerViewModel::tracksChanged, browsing.get(), [this] {
            browsing->replaceTracks(model->tracks());
            browsing->refreshLibraryCaches();
        });
        panels = std::make_unique<PanelsController>(view.get());
    }

    // Matches the whole title, case included, and gives null when no song has it.
    const LocalTrack* song(const QString& title) const
    {
        for (const LocalTrack& t : model->tracks())
            if (t.title == title)
                return &t;
        return nullptr;
    }

    QString dataHome;
    QString music;
    FakeWebServer web;
    // Declared before the model that uses it, so it is destroyed after it.
    QNetworkAccessManager session;
    std::unique_ptr<LocalHTTPServerService> server;
    std::unique_ptr<LibraryScannerViewModel> model;
    std::unique_ptr<BrowsingModel> browsing;
    std::unique_ptr<ContentView> view;
    std::unique_ptr<PanelsController> panels;
};

} // namespace vireo::test
