// The panels inside the window's own content (ContentView.qml): its side panel host, its
// collection page host and its polish sheet load the panels module's files.
#include "PanelScene.h"
#include "PanelTestSupport.h"

#include <QQmlComponent>

Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)

using namespace vireo;
using namespace vireo::test;

namespace {

class PanelHostTest : public PanelLibraryFixture {
protected:
    void SetUp() override
    {
        PanelLibraryFixture::SetUp();
        seed({makeSong(music, "a.mp3", "Alpha", "Band", "Record", 2001, 1, 60),
              makeSong(music, "b.mp3", "Beta", "Band", "Record", 2001, 2, 60)});
        start(true);
        panels->setParent(nullptr);
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.rootContext()->setContextProperty(QStringLiteral("contentView"), view.get());
        // The application makes the panels as a child of the window's state.
        owned = new PanelsController(view.get(), nullptr, view.get());
        engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    visible: true
    width: 1000; height: 700
    Loader { anchors.fill: parent; source: "qrc:/Vireo/Window/ContentView.qml" }
}
)");
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30000));
    }
    void TearDown() override
    {
        // The window goes before the state it draws.
        qDeleteAll(engine.rootObjects());
        engine.rootContext()->setContextProperty(QStringLiteral("contentView"), nullptr);
        PanelLibraryFixture::TearDown();
    }
    QQuickItem* find(const QString& name) const { return PanelScene::findIn(window->contentItem(), name); }

    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    PanelsController* owned = nullptr;
};

TEST_F(PanelHostTest, TheWindowsHostsShowThePanelsModule)
{
    view->handleOpenPreferences();
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("preferencesPanel") != nullptr; }, 5000));
    view->closeSidePanel();

    // The artist page's "Edit Album" request reaches the album editor.
    QString composite;
    for (const AlbumGroup& a : browsing->allArtistsGroup().albums)
        composite = a.key;
    emit view->albumEditorRequested(QLatin1String(kAllArtistsKey), "All", composite);
    EXPECT_EQ(view->activePanelName(), "editAlbum");
    EXPECT_EQ(owned->albumEditor()->draft()->artistKey, "band");
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("albumEditorPanel") != nullptr; }, 5000));
    view->closeSidePanel();

    const QString id = *browsing->collections()->createPlaylist("Mix", music + "/a.mp3");
    view->setSelectedArtistKey("__playlist__" + id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("playlistPage") != nullptr; }, 5000));
    EXPECT_EQ(owned->playlistPage()->playlistID(), id);
}

} // namespace
