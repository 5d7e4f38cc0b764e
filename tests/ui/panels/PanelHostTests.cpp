// The panels inside the window's own content (ContentView.qml): its side panel host, its
// collection page host and its polish sheet load the panels module's files.
#include "PanelScene.h"
#include "PanelTestSupport.h"

#include <QQmlComponent>
#include <cmath>

// Static QML plugins are linked in when something refers to them. Without these imports the engine
// could not resolve the modules ContentView.qml is built from.
Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)

using namespace vireo;
using namespace vireo::test;

namespace {

// Puts the real window content over the seeded library. The view and the browsing state come from
// the base fixture, while the panels controller the tests talk to is `owned`, not the fixture's
// own `panels`, which SetUp detaches.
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
        // Set before the QML is loaded, because bindings that read contentView are evaluated while
        // the items are being created.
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
        // A failed load leaves no root object. value(0) then gives nullptr instead of reading past
        // the end, and the assertion reports it.
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30000));
    }
    void TearDown() override
    {
        // The window goes before the state it draws.
        qDeleteAll(engine.rootObjects());
        // The engine is a member and lives on after TearDown, so it must stop naming the view
        // before the base class takes its state down.
        engine.rootContext()->setContextProperty(QStringLiteral("contentView"), nullptr);
        PanelLibraryFixture::TearDown();
    }
    // Gives nullptr while the item has not been created, which is why the tests poll it after
    // opening a panel or page.
    QQuickItem* find(const QString& name) const { return PanelScene::findIn(window->contentItem(), name); }

    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    // Belongs to the view as its child, so it is not deleted here.
    PanelsController* owned = nullptr;
};

TEST_F(PanelHostTest, TheWindowsHostsShowThePanelsModule)
{
    view->handleOpenPreferences();
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("preferencesPanel") != nullptr; }, 5000));
    view->closeSidePanel();

    // The artist page's "Edit Album" request reaches the album editor.
    QString composite;
    // Both seeded songs are on one album, so keeping the last key is enough.
    for (const AlbumGroup& a : browsing->allArtistsGroup().albums)
        composite = a.key;
    // The request carries the All page's artist key and its composite album key. The draft must
    // end up with the real artist, "band", so the controller has to translate both before it opens
    // the editor.
    emit view->albumEditorRequested(QLatin1String(kAllArtistsKey), "All", composite);
    EXPECT_EQ(view->activePanelName(), "editAlbum");
    EXPECT_EQ(owned->albumEditor()->draft()->artistKey, "band");
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("albumEditorPanel") != nullptr; }, 5000));
    view->closeSidePanel();

    const QString id = *browsing->collections()->createPlaylist("Mix", music + "/a.mp3");
    // A playlist is selected through the same key as an artist, with a prefix in front of its id;
    // that is what brings up the collection page.
    view->setSelectedArtistKey("__playlist__" + id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("playlistPage") != nullptr; }, 5000));
    EXPECT_EQ(owned->playlistPage()->playlistID(), id);
}

// A click on a part of an open panel that no control takes (its header row, the space under
// its last control, the album editor's drop box and captions) leaves the panel open with its
// draft; only a click beside the panel, on the dimmed window, closes it.
TEST_F(PanelHostTest, AClickOnAnEmptyPartOfAPanelKeepsItsDraft)
{
    window->requestActivate();
    // One panel: how to open it, a change to its draft and a test for that change. `kept` is used
    // both ways, true after clicks inside the panel and false once a click beside it has closed
    // it. The regions are names that the loop below turns into points.
    struct Case {
        const char* name;
        QString panel;
        std::function<void()> open;
        std::function<void()> edit;
        std::function<bool()> kept;
        QStringList regions;
    };
    const QStringList everyPanel{"header row", "under the last control"};
    const QList<Case> cases{
        {"Preferences", "settings", [&] { view->handleOpenPreferences(); }, [] {}, [] { return true; }, everyPanel},
        {"Edit Details", "editTrack", [&] { ASSERT_TRUE(owned->openTrackEditor(music + "/a.mp3")); },
         [&] { owned->trackEditor()->setTitle("Alphabet"); },
         [&] { return owned->trackEditor()->title() == "Alphabet"; }, everyPanel + QStringList{"field caption"}},
        {"Edit Album", "editAlbum", [&] { ASSERT_TRUE(owned->openAlbumEditor("band", "record")); },
         [&] { owned->albumEditor()->setReleaseYear("1994"); },
         [&] { return owned->albumEditor()->releaseYear() == "1994"; },
         everyPanel + QStringList{"field caption", "drop box", "beside the buttons"}},
        {"Edit Artist", "editArtist", [&] { view->openArtistEditor("band"); },
         [&] { owned->artistEditor()->setArtistName("Bandits"); },
         [&] { return owned->artistEditor()->artistName() == "Bandits"; }, everyPanel},
        {"Find Better Artwork", "fixArtwork", [&] { ASSERT_TRUE(owned->openArtworkFix("band", "record")); }, [] {},
         [&] { return owned->artworkFixer()->hasDraft(); }, everyPanel},
        {"New Playlist", "createCollection", [&] { view->beginNewCollectionDraft("playlist"); },
         [&] { owned->collectionCreator()->setName("Road Songs"); },
         [&] { return owned->collectionCreator()->name() == "Road Songs"; }, everyPanel},
    };
    // Looked up once, because the host stays in place while the panels inside it come and go.
    QQuickItem* host = find("sidePanelHost");
    ASSERT_TRUE(host);
    // The first item of that name inside the panel.
    const auto inPanel = [&](const QString& name) { return PanelScene::findIn(host, name); };
    const auto at = [&](QQuickItem* item, double x, double y) { return item->mapToScene(QPointF(x, y)).toPoint(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside one of these lambdas leaves just the lambda, so the panel name check
        // that follows is what stops the test when opening failed.
        c.open();
        ASSERT_EQ(view->activePanelName(), c.panel);
        // Slid in and built.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // The slide is over when the host's right edge lies within half a pixel of the
            // window's. With a window 1000 wide, an edge at 1012 still counts as moving, and
            // points worked out then would miss their targets.
            return inPanel("panelCloseButton") && inPanel("panelCloseButton")->isVisible()
                && std::abs(host->mapToScene(QPointF(host->width(), 0)).x() - window->width()) < 0.5;
        }, 5000));
        c.edit();
        ASSERT_TRUE(c.kept());
        // Guards the points below: one outside this area would land on the dimmed window, where
        // closing the panel is the right answer.
        const QRectF panelArea = host->mapRectToScene(QRectF(0, 0, host->width(), host->height()));
        for (const QString& region : c.regions) {
            SCOPED_TRACE(region.toStdString());
            QPoint point;
            if (region == "header row") { // between the title and the close button
                point = at(inPanel("panelCloseButton"), -24, 16);
            } else if (region == "under the last control") {
                point = at(host, host->width() / 2, host->height() - 90);
            } else if (region == "field caption") { // the caption's text, over the first field
                // Picks the visible field highest in the scene: of fields at 220, 150 and 310 the
                // one at 150 stays. Its caption sits just above it, so the point is 10 pixels over
                // its top edge and 6 in from the left.
                QQuickItem* field = nullptr;
                for (QQuickItem* item : host->findChildren<QQuickItem*>())
                    if (item->objectName().startsWith("field:") && item->isVisible() && (!field || item->mapToScene(QPointF(0, 0)).y() < field->mapToScene(QPointF(0, 0)).y()))
                        field = item;
                ASSERT_TRUE(field);
                point = at(field, 6, -10);
            } else if (region == "drop box") {
                QQuickItem* box = inPanel("artworkDropArea");
                ASSERT_TRUE(box && box->isVisible());
                point = at(box, box->width() / 2, box->height() / 2);
            } else if (region == "beside the buttons") {
                QQuickItem* save = inPanel("confirmButton");
                ASSERT_TRUE(save && save->isVisible());
                // 16 pixels to the right of the confirm button, level with its middle.
                point = at(save, save->width() + 16, save->height() / 2);
            }
            ASSERT_TRUE(panelArea.contains(point)) << point.x() << "," << point.y();
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point);
            // Lets a close that the click may have queued take effect before the state is read.
            QCoreApplication::processEvents();
            EXPECT_EQ(view->activePanelName(), c.panel) << "the click closed the panel";
            EXPECT_TRUE(c.kept()) << "the draft was dropped";
            // With the panel gone, the next region's lookup could give nullptr, which the point
            // helper would follow.
            if (view->activePanelName() != c.panel)
                break;
        }
        // A click beside the panel closes it and drops the draft.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(40, window->height() / 2));
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->activePanelName().isEmpty(); }, 5000));
        // Preferences has no draft and its `kept` is fixed at true, so it is left out of this
        // check.
        EXPECT_TRUE(c.panel == "settings" || !c.kept()) << "the draft outlived its panel";
    }
}

} // namespace
