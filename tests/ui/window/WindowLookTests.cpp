// How the main window draws: readable controls in both appearances, a dock that hides the page
// beneath it, the sidebar's place after an edit, preferences opening at the top, the menus and
// long texts. Runs the real application with its window (offscreen here, Xvfb by hand).
#include "TestSupport.h"
#include "UnderX.h"
#include "WindowAppDriver.h"
#include "fakeweb/FakeWebServer.h"

#include "browse/UserCollectionsStore.h"
#include "platform/NameText.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "ui/window/QuickFolderChooser.h"

#include <QImage>
#include <QMap>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

using namespace vireo;
using namespace vireo::test;

namespace {

void answerNothing(FakeWebServer& web)
{
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path.startsWith("/ws/2/"))
            return FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
        return FakeResponse::statusOnly(404);
    });
    web.pointWebServicesHere();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
}

double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor colorOf(QObject* item, const char* property)
{
    return item->property(property).value<QColor>();
}

QColor borderOf(QQuickItem* rectangle)
{
    auto* border = rectangle->property("border").value<QObject*>();
    return border ? border->property("color").value<QColor>() : QColor();
}

QPoint centreOf(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The first visible item under root whose object name starts with the prefix.
QQuickItem* findPrefixed(QQuickItem* root, const QString& prefix)
{
    if (!root)
        return nullptr;
    if (root->isVisible() && root->objectName().startsWith(prefix))
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findPrefixed(child, prefix))
            return hit;
    }
    return nullptr;
}

QList<QQuickItem*> scrollBars(QQuickItem* root)
{
    QList<QQuickItem*> out;
    if (!root)
        return out;
    if (QByteArray(root->metaObject()->className()).contains("ScrollBar"))
        out.append(root);
    for (QQuickItem* child : root->childItems())
        out += scrollBars(child);
    return out;
}

// The demo folder and sixteen more artists, enough to make the sidebar scroll.
bool makeManyArtists(const QString& dir)
{
    if (!makeDemoMusic(dir))
        return false;
    const QStringList names{"Kilo", "Lima", "Mike", "November", "Oscar", "Papa", "Quebec", "Romeo",
                            "Sierra", "Tango", "Uniform", "Victor", "Whiskey", "Xray", "Yankee", "Zulu"};
    for (const QString& name : names) {
        const QString path = dir + QLatin1Char('/') + name + QStringLiteral("/Songs of ") + name + QStringLiteral("/01 Song.mp3");
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!makeTone(path, {"-metadata", "artist=" + name, "-metadata", "album=Songs of " + name,
                             "-metadata", "title=Song", "-metadata", "track=1"}, 0.5))
            return false;
    }
    return true;
}

class WindowLook : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ASSERT_TRUE(web.start());
        answerNothing(web);
    }
    void TearDown() override
    {
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), true);
        ServiceEndpoints::reset();
    }

    void startWith(const QString& music)
    {
        ASSERT_TRUE(app.start());
        app.window()->requestActivate();
        app.chooser()->setAutomaticAnswer(music);
        app.view()->requestLibraryFolder();
        // The scan takes what the machine gives it: these wait for the library, bounded only so
        // that a scan that never ends is told apart from the test's own time limit.
        ASSERT_TRUE(app.waitForLibraryPage(240000));
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 240000));
        // The polish offer comes once the look-ups are over; closed then, it never covers a
        // control the test is about to press.
        ASSERT_TRUE(app.waitForWholeScan());
        ASSERT_TRUE(app.dismissPolishOffer());
        app.chooser()->setAutomaticAnswer(std::nullopt);
    }

    void setDark(bool dark)
    {
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), dark);
        QTest::qWait(50);
    }

    // Waits until the item is where the last frame drew it (animations over).
    bool settled(QQuickItem* item)
    {
        return settledFound([item = QPointer<QQuickItem>(item)] { return item.data(); });
    }

    // The item that find() gives each time (a page may build its items again while it settles)
    // stays at the same place and size over several frames in a row; false once it is gone.
    // Animations move only when a frame is made, so each look waits for a frame of its own.
    bool settledFound(const std::function<QQuickItem*()>& find)
    {
        auto frames = std::make_shared<std::atomic<int>>(0); // counted on the render thread
        const QMetaObject::Connection counting = QObject::connect(
            app.window(), &QQuickWindow::frameSwapped, app.window(), [frames] { ++*frames; }, Qt::DirectConnection);
        const auto stopCounting = qScopeGuard([&] { QObject::disconnect(counting); });
        QRectF last;
        int same = 0;
        int lookedAtFrame = -1;
        return app.waitFor([&] {
            QQuickItem* item = find();
            if (!item) {
                same = 0;
                return false;
            }
            if (frames->load() == lookedAtFrame)
                return false;
            lookedAtFrame = frames->load();
            app.window()->update();
            const QRectF now(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
            same = now == last ? same + 1 : 0;
            last = now;
            return same >= 5;
        }, 30000);
    }

    // The named item once it has settled, found afresh (a panel may build its items again while
    // it opens); null when it never settles.
    QQuickItem* settledNamed(const QString& name)
    {
        return settledFound([&] { return app.item(name); }) ? app.item(name) : nullptr;
    }

    // On a busy machine a press while the window still changes may land on nothing: pressed
    // again, seconds apart (never a double click), until what it does has happened.
    bool pressUntil(const std::function<void()>& press, const std::function<bool()>& done)
    {
        return app.waitFor([&] {
            if (!done())
                press();
            return app.waitFor(done, 3000);
        }, 60000);
    }

    FakeWebServer web;
    WindowApp app;
};

// The largest difference of one colour channel between two pictures, over the pixels of a
// rounded rectangle (the corners outside it show the page on purpose).
int largestDifference(const QImage& a, const QImage& b, const QRect& r, int radius)
{
    int largest = 0;
    for (int y = r.top() + 1; y < r.bottom(); ++y) {
        for (int x = r.left() + 1; x < r.right(); ++x) {
            const int dx = std::max({r.left() + radius - x, x - (r.right() - radius), 0});
            const int dy = std::max({r.top() + radius - y, y - (r.bottom() - radius), 0});
            if (dx * dx + dy * dy >= (radius - 1) * (radius - 1))
                continue;
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

// The strongest contrast against `page` of the pixels drawn on the segment from a to b.
double strongestOn(const QImage& drawn, const QColor& page, QPoint a, QPoint b)
{
    const int steps = std::max(std::abs(b.x() - a.x()), std::abs(b.y() - a.y()));
    double strongest = 0;
    for (int i = 0; i <= steps; ++i) {
        const QPoint p = steps == 0 ? a : a + (b - a) * i / steps;
        strongest = std::max(strongest, contrast(drawn.pixelColor(p), page));
    }
    return strongest;
}

// The colour of the first text drawn inside an item (a button's label).
QColor labelColorOf(QQuickItem* item)
{
    if (!item)
        return {};
    if (item->metaObject()->className() == QByteArray("QQuickText"))
        return colorOf(item, "color");
    for (QQuickItem* child : item->childItems()) {
        const QColor found = labelColorOf(child);
        if (found.isValid())
            return found;
    }
    return {};
}

// A point of a button's fill, above its label.
QPoint fillPointOf(QQuickItem* button)
{
    return button->mapToScene(QPointF(button->width() / 2, 3)).toPoint();
}

} // namespace

// Preferences in both appearances: an off switch's outline and an on switch's track stand out
// 3:1 from the page, their labels 4.5:1; the position picker's outline 3:1, and in its open list
// the highlighted option (the one under the pointer) and the others are readable 4.5:1 on the
// fill drawn behind them.
TEST_F(WindowLook, PreferenceControlsAreReadableInBothAppearances)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 900);

    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
        app.view()->setActivePanelName(QStringLiteral("settings"));
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("switch:Enable mini player")) != nullptr; }, 5000));
        QQuickItem* scroller = app.item(QStringLiteral("preferencesScroller"));
        ASSERT_TRUE(scroller);
        const auto scrollToEnd = [&] {
            const double end = scroller->property("contentHeight").toDouble() - scroller->height();
            scroller->setProperty("contentY", std::max(0.0, end));
        };
        scrollToEnd();
        QQuickItem* off = app.item(QStringLiteral("switch:Enable mini player"));
        QQuickItem* on = app.item(QStringLiteral("switch:Enable Cloud Streaming"));
        ASSERT_TRUE(off && on);
        ASSERT_TRUE(settled(off));

        // The page where the switch stands, drawn without it.
        off->setVisible(false);
        const QImage bare = app.window()->grabWindow();
        off->setVisible(true);
        const QColor page = bare.pixelColor(centreOf(off));

        QQuickItem* offTrack = findNamed(off, QStringLiteral("switchTrack"));
        QQuickItem* onTrack = findNamed(on, QStringLiteral("switchTrack"));
        ASSERT_TRUE(offTrack && onTrack);
        const QImage drawn = app.window()->grabWindow();
        EXPECT_GE(contrast(borderOf(offTrack), page), 3.0) << "off switch outline";
        EXPECT_GT(borderOf(offTrack).alpha(), 0);
        EXPECT_GE(offTrack->property("border").value<QObject*>()->property("width").toDouble(), 1.0);
        EXPECT_GE(contrast(borderOf(findNamed(offTrack, QStringLiteral("switchKnob"))), page), 3.0) << "off knob outline";
        EXPECT_GE(contrast(colorOf(onTrack, "color"), page), 3.0) << "on switch track";
        // What the frame shows at the on switch's track (its knob sits at the right end).
        const QPointF trackLeft = onTrack->mapToScene(QPointF(6, onTrack->height() / 2));
        EXPECT_GE(contrast(drawn.pixelColor(trackLeft.toPoint()), page), 3.0) << "on switch as drawn";
        // The labels beside the switches.
        for (QQuickItem* row : {off->parentItem(), on->parentItem()}) {
            for (QQuickItem* child : row->childItems()) {
                if (child->metaObject()->className() == QByteArray("QQuickText")) {
                    EXPECT_GE(contrast(colorOf(child, "color"), page), 4.5) << child->property("text").toString().toStdString();
                }
            }
        }

        // The folder button (white label on the teal fill) and the bordered rescan button.
        for (const char* name : {"library.chooseFolder", "library.rescan"}) {
            QQuickItem* button = findNamed(scroller, QLatin1String(name));
            ASSERT_TRUE(button) << name;
            auto* back = button->property("background").value<QQuickItem*>();
            QQuickItem* label = findPrefixed(button->property("contentItem").value<QQuickItem*>(), QString());
            QColor labelColor;
            for (QQuickItem* text = label; text; text = text->childItems().isEmpty() ? nullptr : text->childItems().last()) {
                if (text->metaObject()->className() == QByteArray("QQuickText"))
                    labelColor = colorOf(text, "color");
            }
            ASSERT_TRUE(back && labelColor.isValid()) << name;
            EXPECT_GE(contrast(labelColor, colorOf(back, "color")), 4.5) << name << " label";
            if (back->property("border").value<QObject*>()->property("width").toDouble() > 0)
                EXPECT_GE(contrast(borderOf(back), page), 3.0) << name << " outline";
            else
                EXPECT_GE(contrast(colorOf(back, "color"), page), 3.0) << name << " fill";
        }

        // The picker and its open list.
        UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), true);
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("miniPlayerPosition")) != nullptr; }, 5000));
        scrollToEnd();
        QQuickItem* picker = app.item(QStringLiteral("miniPlayerPosition"));
        ASSERT_TRUE(settled(picker));
        auto* pickerBack = picker->property("background").value<QQuickItem*>();
        auto* pickerText = picker->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(pickerBack && pickerText);
        EXPECT_GE(contrast(borderOf(pickerBack), page), 3.0) << "picker outline";
        EXPECT_GE(contrast(colorOf(pickerText, "color"), colorOf(pickerBack, "color")), 4.5) << "picker text";

        auto* popup = picker->property("popup").value<QObject*>();
        ASSERT_TRUE(popup);
        QMetaObject::invokeMethod(popup, "open");
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("positionOption_bottom_left")) != nullptr
                                             && popup->property("opened").toBool(); }, 5000));
        QQuickItem* hovered = app.item(QStringLiteral("positionOption_bottom_left"));
        QTest::mouseMove(app.window(), centreOf(hovered));
        ASSERT_TRUE(app.waitFor([&] { return hovered->property("highlighted").toBool(); }, 5000))
            << "the option under the pointer is not highlighted";
        const QImage list = app.window()->grabWindow();
        for (const char* value : {"top_left", "top_right", "bottom_left", "bottom_right"}) {
            QQuickItem* option = app.item(QStringLiteral("positionOption_") + QLatin1String(value));
            ASSERT_TRUE(option) << value;
            auto* text = option->property("contentItem").value<QQuickItem*>();
            // The fill as drawn, right of the label.
            const QPoint fillPoint = option->mapToScene(QPointF(option->width() - 8, option->height() / 2)).toPoint();
            EXPECT_GE(contrast(colorOf(text, "color"), list.pixelColor(fillPoint)), 4.5)
                << value << (option->property("highlighted").toBool() ? " (highlighted)" : "");
        }
        auto* listBack = popup->property("background").value<QQuickItem*>();
        ASSERT_TRUE(listBack);
        EXPECT_GE(contrast(borderOf(listBack), page), 3.0) << "list outline";
        QMetaObject::invokeMethod(popup, "close");
        app.view()->closeSidePanel();
        QTest::qWait(300);
    }
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
}

// The dock, expanded and collapsed on a track without artwork, draws the same pixels whether
// the page beneath holds rows of text or nothing: nothing of the page shows through the bar or
// through the empty artwork slot.
TEST_F(WindowLook, TheDockHidesThePageBeneath)
{
    const QString music = makeTempDir(QStringLiteral("many-artists"));
    ASSERT_TRUE(makeManyArtists(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        app.view()->selectArtistRow(QStringLiteral("birch trio"));
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("track_Stair")) != nullptr; }));
        app.player()->setPlayerCollapsed(false);
        app.view()->playArtistPageAlbum(QStringLiteral("two rooms"));
        ASSERT_TRUE(app.waitFor([&] { return app.player()->hasCurrentTrack(); }, 5000));
        app.player()->pause();
        QQuickItem* dock = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (dock = app.item(QStringLiteral("nowPlayingDock"))) && dock->opacity() == 1.0; }, 5000));
        QQuickItem* content = app.item(QStringLiteral("contentArea"));
        ASSERT_TRUE(content);

        for (const bool collapsed : {false, true}) {
            SCOPED_TRACE(collapsed ? "collapsed" : "expanded");
            app.player()->setPlayerCollapsed(collapsed);
            QQuickItem* background = findNamed(dock, QStringLiteral("nowPlayingBackground"));
            ASSERT_TRUE(background);
            ASSERT_TRUE(app.waitFor([&] { return collapsed ? background->width() == 72 : background->width() > 72; }, 5000));
            ASSERT_TRUE(settled(background));
            ASSERT_TRUE(settled(dock));
            QTest::qWait(300); // the details fade
            const QRect card = background->mapRectToScene(QRectF(0, 0, background->width(), background->height())).toRect();

            const QImage over = app.window()->grabWindow();
            dock->setVisible(false);
            const QImage page = app.window()->grabWindow();
            dock->setVisible(true);
            content->setVisible(false);
            const QImage overNothing = app.window()->grabWindow();
            content->setVisible(true);
            const QImage nothing = [&] {
                dock->setVisible(false);
                content->setVisible(false);
                const QImage image = app.window()->grabWindow();
                dock->setVisible(true);
                content->setVisible(true);
                return image;
            }();
            ASSERT_GT(largestDifference(page, nothing, card, 14), 80) << "no text beneath the dock to test with";
            // Where the page beneath is blurred (Xvfb, GL) a faint smear of it may move a few
            // levels; text showing through the layers moves 25 and more. The software renderer
            // draws no blur: there the bar is exactly the same.
            EXPECT_LE(largestDifference(over, overNothing, card, 14), 8) << "the page shows through the dock";
        }
        app.player()->setPlayerCollapsed(false);
    }
}

// Saving an album edit keeps the sidebar where the user scrolled it, with the selected artist in
// view.
TEST_F(WindowLook, AnAlbumEditKeepsTheSidebarInPlace)
{
    const QString music = makeTempDir(QStringLiteral("many-artists"));
    ASSERT_TRUE(makeManyArtists(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    QQuickItem* list = app.item(QStringLiteral("sidebarList"));
    ASSERT_TRUE(list);
    const auto inView = [&](QQuickItem* row) {
        const double top = row->mapToItem(list, QPointF(0, 0)).y();
        return top >= 0 && top + row->height() <= list->height();
    };
    // To the end of the list, again while the list still learns its rows' heights (it guesses
    // the length of rows it has not built yet), until the last artist stands whole in view.
    ASSERT_TRUE(app.waitFor([&] {
        const double end = list->property("originY").toDouble() + list->property("contentHeight").toDouble() - list->height();
        if (std::abs(list->property("contentY").toDouble() - end) > 0.5)
            list->setProperty("contentY", end);
        QQuickItem* zulu = app.item(QStringLiteral("artistRow_zulu"));
        return zulu && inView(zulu) && settled(zulu) && inView(zulu);
    }, 60000));
    ASSERT_TRUE(app.click(QStringLiteral("artistRow_zulu")));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->selectedArtistKey() == QLatin1String("zulu"); }, 5000));
    const double scrolled = list->property("contentY").toDouble();
    ASSERT_GT(scrolled, 200);

    ASSERT_TRUE(app.waitFor([&] { return findPrefixed(app.item(QStringLiteral("artistPage")), QStringLiteral("albumCard_")) != nullptr; }));
    const QString albumKey = findPrefixed(app.item(QStringLiteral("artistPage")), QStringLiteral("albumCard_"))->objectName().mid(10);
    app.view()->openAlbumEditorRequested(albumKey);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("field:Album Name")) != nullptr; }, 5000));
    QQuickItem* field = app.item(QStringLiteral("field:Album Name"));
    app.window()->requestActivate();
    field->forceActiveFocus();
    QTest::keyClick(app.window(), Qt::Key_A, Qt::ControlModifier);
    for (const char c : QByteArrayLiteral("Renamed"))
        QTest::keyClick(app.window(), c);
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor([&] {
        for (const LocalTrack& t : app.library()->tracks()) {
            if (t.album == QLatin1String("Renamed"))
                return true;
        }
        return false;
    }, 20000));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("albumCard_renamed")) != nullptr; }, 30000));
    // The edit's look-ups show their strip above the page while they run, the sidebar that much
    // shorter: it is judged once they are over.
    ASSERT_TRUE(app.waitFor([&] { return !app.library()->isLookingUp(); }, 60000));
    ASSERT_TRUE(settled(app.item(QStringLiteral("albumCard_renamed"))));

    EXPECT_EQ(app.view()->selectedArtistKey(), QStringLiteral("zulu"));
    QQuickItem* row = settledNamed(QStringLiteral("artistRow_zulu"));
    ASSERT_TRUE(row);
    EXPECT_NEAR(list->property("contentY").toDouble(), scrolled, 1) << "the sidebar moved";
    EXPECT_TRUE(inView(row)) << "the selected artist is out of view at " << row->mapToItem(list, QPointF(0, 0)).y();
}

// Preferences opens at the top, however far it was scrolled when it closed; scrolled or not,
// its header with the close button stays in view where the top bar's Preferences button was, so
// a second press there closes it and never reaches a control beneath (the pairing code's refresh).
TEST_F(WindowLook, PreferencesKeepTheirHeaderWhereTheButtonWas)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    ASSERT_TRUE(app.waitFor([&] { return app.window()->width() == 1100; }, 3000));
    QQuickItem* gear = app.item(QStringLiteral("preferencesButton"));
    ASSERT_TRUE(gear);
    ASSERT_TRUE(settled(gear));
    const QPoint gearAt = centreOf(gear);
    LocalHTTPServerService* server = app.shell->server();
    ASSERT_TRUE(server);

    for (const bool scrolled : {false, true, false}) {
        SCOPED_TRACE(scrolled ? "scrolled to the end" : "at the top");
        QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, gearAt);
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName() == QLatin1String("settings"); }, 5000));
        QQuickItem* scroller = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (scroller = app.item(QStringLiteral("preferencesScroller"))) != nullptr; }, 5000));
        QQuickItem* header = app.item(QStringLiteral("preferencesHeader"));
        ASSERT_TRUE(header);
        ASSERT_TRUE(settled(header));
        EXPECT_EQ(scroller->property("contentY").toDouble(), 0.0) << "not opened at the top";
        ASSERT_TRUE(app.waitFor([&] { return server->pairingCode().has_value(); }, 5000));
        if (scrolled) {
            const double end = scroller->property("contentHeight").toDouble() - scroller->height();
            ASSERT_GT(end, 100) << "the panel does not scroll at this size";
            scroller->setProperty("contentY", end);
            ASSERT_TRUE(app.waitFor([&] { return scroller->property("contentY").toDouble() == end; }, 3000));
        }
        QQuickItem* close = findNamed(header, QStringLiteral("panelCloseButton"));
        ASSERT_TRUE(close);
        const QRectF closeRect = close->mapRectToScene(QRectF(0, 0, close->width(), close->height()));
        EXPECT_TRUE(closeRect.contains(gearAt)) << "the close button is not where the Preferences button was";
        EXPECT_LE(header->mapToScene(QPointF(0, header->height())).y(), scroller->mapToScene(QPointF(0, 0)).y())
            << "the header scrolls with the panel";

        const QString code = server->pairingCode().value_or(QString());
        QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, gearAt);
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 5000))
            << "a press where the Preferences button was did not close the panel";
        EXPECT_EQ(server->pairingCode().value_or(QString()), code) << "the press changed the pairing code";
        ASSERT_TRUE(settled(gear));
    }
}

// Escape closes whichever panel is open, also with the keys in one of its fields; an open list
// in the panel takes the first Escape for itself.
TEST_F(WindowLook, EscapeClosesTheSidePanel)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), true);
    const QString hallPath = app.trackUrl(QStringLiteral("Hall"));
    ASSERT_FALSE(hallPath.isEmpty());
    app.view()->selectArtistRow(QStringLiteral("birch trio"));

    struct Case {
        const char* name;
        std::function<void()> open;
        QString shown;   // an item of the panel, there once it is open
        QString focused; // the item to put the keys in first, if any
        bool list;       // open the mini player's position list first
    };
    const QList<Case> cases{
        {"preferences by its button", [&] { app.click(QStringLiteral("preferencesButton")); }, QStringLiteral("preferencesHeader"), {}, false},
        {"preferences, keys in the name field", [&] { app.click(QStringLiteral("preferencesButton")); }, QStringLiteral("preferencesHeader"),
         QStringLiteral("libraryNameField"), false},
        {"preferences with its list open", [&] { app.click(QStringLiteral("preferencesButton")); }, QStringLiteral("preferencesHeader"), {}, true},
        {"track editor, keys in a field", [&] { app.view()->openTrackEditorRequested(hallPath); }, QStringLiteral("field:Album"),
         QStringLiteral("field:Album"), false},
        {"search field had the keys", [&] {
             QQuickItem* search = app.item(QStringLiteral("searchField"));
             search->forceActiveFocus();
             app.click(QStringLiteral("preferencesButton"));
         }, QStringLiteral("preferencesHeader"), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.window()->requestActivate();
        c.open();
        ASSERT_TRUE(app.waitFor([&] { return !app.view()->activePanelName().isEmpty(); }, 5000));
        QQuickItem* shown = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (shown = app.item(c.shown)) != nullptr; }, 5000));
        ASSERT_TRUE(settled(shown));
        if (!c.focused.isEmpty()) {
            QQuickItem* field = app.item(c.focused);
            ASSERT_TRUE(field);
            field->forceActiveFocus();
            ASSERT_TRUE(app.waitFor([&] { return field->hasActiveFocus(); }, 3000));
        }
        if (c.list) {
            // As a press on it leaves it: the picker holding the keys, its list open.
            QQuickItem* picker = app.item(QStringLiteral("miniPlayerPosition"));
            ASSERT_TRUE(picker);
            auto* popup = picker->property("popup").value<QObject*>();
            picker->forceActiveFocus(Qt::MouseFocusReason);
            QMetaObject::invokeMethod(popup, "open");
            ASSERT_TRUE(app.waitFor([&] { return popup->property("opened").toBool(); }, 3000));
            QTest::keyClick(app.window(), Qt::Key_Escape);
            ASSERT_TRUE(app.waitFor([&] { return !popup->property("visible").toBool(); }, 3000)) << "Escape left the list open";
            EXPECT_FALSE(app.view()->activePanelName().isEmpty()) << "Escape on the open list closed the panel";
        }
        QTest::keyClick(app.window(), Qt::Key_Escape);
        EXPECT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 3000)) << "Escape left the panel open";
        app.view()->closeSidePanel();
        ASSERT_TRUE(app.waitFor([&] { return app.view()->activePanelName().isEmpty(); }, 3000));
    }
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
}

// The song menu draws a playlist that holds the song disabled, with one check mark; the application menu
// has one separator, rows of the usual height and the shortcuts beside Hide and Quit.
TEST_F(WindowLook, MenusDrawStatesAndShortcuts)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    UserCollectionsStore* collections = app.view()->collections();
    collections->createPlaylist(QStringLiteral("Night Mix"));
    collections->createPlaylist(QStringLiteral("Day Mix"));
    const QString nightID = collections->playlists().at(0).name == QLatin1String("Night Mix") ? collections->playlists().at(0).id
                                                                                                 : collections->playlists().at(1).id;
    const QString stairPath = app.trackUrl(QStringLiteral("Stair"));
    ASSERT_FALSE(stairPath.isEmpty());
    app.view()->appendTrackToPlaylist(stairPath, nightID);

    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        app.view()->selectArtistRow(QStringLiteral("birch trio"));
        ASSERT_TRUE(settledNamed(QStringLiteral("track_Stair")));
        ASSERT_TRUE(app.click(QStringLiteral("track_Stair"), Qt::RightButton));
        QQuickItem* in = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (in = app.item(QStringLiteral("trackMenuPlaylist_") + nightID)) != nullptr; }, 3000));
        QQuickItem* edit = app.item(QStringLiteral("trackMenuEdit"));
        ASSERT_TRUE(edit);
        // One check mark, in the title; the title lined up with the rows around it.
        EXPECT_EQ(in->property("text").toString(), QStringLiteral("In \u2068Night Mix\u2069 \u2713"));
        EXPECT_FALSE(in->isEnabled());
        auto* indicator = in->property("indicator").value<QQuickItem*>();
        EXPECT_FALSE(indicator && indicator->isVisible()) << "a second check mark is drawn";
        const auto labelLeft = [](QQuickItem* row) {
            auto* content = row->property("contentItem").value<QQuickItem*>();
            QQuickItem* label = content && !content->childItems().isEmpty() ? content->childItems().first() : nullptr;
            return label ? label->mapToScene(QPointF(0, 0)).x() : -1.0;
        };
        EXPECT_EQ(labelLeft(in), labelLeft(edit)) << "the title is indented past its neighbours";
        const QColor inText = colorOf(in->property("contentItem").value<QObject*>(), "color");
        const QColor editText = colorOf(edit->property("contentItem").value<QObject*>(), "color");
        EXPECT_NE(inText, editText) << "drawn like an enabled item";
        auto* menu = app.window()->contentItem();
        Q_UNUSED(menu);
        // Still readable on the menu.
        const QImage drawn = app.window()->grabWindow();
        const QPoint fill = in->mapToScene(QPointF(in->width() - 6, in->height() / 2)).toPoint();
        EXPECT_GE(contrast(inText, drawn.pixelColor(fill)), 4.5);
        QTest::keyClick(app.window(), Qt::Key_Escape);
        QTest::qWait(200);
    }

    auto* appMenu = app.window()->findChild<QObject*>(QStringLiteral("applicationMenu"));
    ASSERT_TRUE(appMenu);
    QMetaObject::invokeMethod(appMenu, "open");
    ASSERT_TRUE(app.waitFor([&] { return appMenu->property("opened").toBool(); }, 3000));
    const int count = appMenu->property("count").toInt();
    int separators = 0;
    QStringList rows;
    QMap<QString, QString> shortcuts;
    for (int i = 0; i < count; ++i) {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(appMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
        ASSERT_TRUE(row);
        if (QByteArray(row->metaObject()->className()).contains("MenuSeparator")) {
            ++separators;
            rows << QStringLiteral("-");
            EXPECT_LE(row->height(), 12);
            continue;
        }
        const QString text = row->property("text").toString();
        rows << text;
        EXPECT_LE(row->height(), 32) << text.toStdString();
        EXPECT_GE(row->height(), 22) << text.toStdString();
        if (QQuickItem* key = findNamed(row, QStringLiteral("menuShortcut")))
            shortcuts[text] = key->property("text").toString();
    }
    EXPECT_EQ(rows.join(QLatin1Char('|')), QStringLiteral("About Vireo|Show License|-|Hide Vireo|Quit Vireo"));
    EXPECT_EQ(separators, 1);
    EXPECT_EQ(shortcuts.value(QStringLiteral("Hide Vireo")), QStringLiteral("Ctrl+H"));
    EXPECT_EQ(shortcuts.value(QStringLiteral("Quit Vireo")), QStringLiteral("Ctrl+Q"));
    EXPECT_EQ(shortcuts.value(QStringLiteral("About Vireo")), QString());
    QMetaObject::invokeMethod(appMenu, "close");
}

// Long texts: an editor field shows the start of a long value; a narrow dashboard card wraps its
// detail instead of cutting it; a Discover card's hover zoom stays inside its shelf.
TEST_F(WindowLook, LongTextsAndHoverFit)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));

    // Editor field.
    const QString hallPath = app.trackUrl(QStringLiteral("Hall"));
    app.view()->openTrackEditorRequested(hallPath);
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("field:Album")) != nullptr; }, 5000));
    QQuickItem* field = app.item(QStringLiteral("field:Album"));
    ASSERT_TRUE(settled(field));
    field->setProperty("text", QStringLiteral("Start of a very long album name that cannot fit in the field at all, End"));
    QTest::qWait(50);
    QRectF first;
    QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, 0));
    EXPECT_GE(first.x(), 0) << "the start of the text is scrolled out";
    EXPECT_LT(first.x(), field->width() / 2);
    app.view()->closeSidePanel();

    // Dashboard card at the smallest width.
    app.window()->resize(740, 560);
    ASSERT_TRUE(app.waitFor([&] { return app.window()->width() == 740; }, 3000));
    app.view()->selectSidebarKey(QStringLiteral("__home__"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("statusDetail_Clients")) != nullptr; }, 5000));
    QTest::qWait(200);
    for (const char* card : {"Library", "Cloud", "Clients", "Listeners"}) {
        QQuickItem* detail = app.item(QStringLiteral("statusDetail_") + QLatin1String(card));
        if (!detail)
            continue;
        EXPECT_FALSE(detail->property("truncated").toBool()) << card << ": " << detail->property("text").toString().toStdString();
    }

    // Discover: the first and last card, zoomed under the pointer, inside the shelf's clip.
    app.window()->resize(1100, 720);
    app.view()->selectSidebarKey(QStringLiteral("__discover__"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("discoverShelfRow")) != nullptr; }, 5000));
    QQuickItem* shelf = app.item(QStringLiteral("discoverShelfRow"));
    ASSERT_TRUE(settled(shelf));
    QTest::qWait(200);
    const QRectF clip = shelf->mapRectToScene(QRectF(0, 0, shelf->width(), shelf->height()));
    QList<QQuickItem*> cards;
    for (QQuickItem* child : shelf->property("contentItem").value<QQuickItem*>()->childItems()) {
        if (child->isVisible() && child->objectName().startsWith(QLatin1String("discoverCard_")))
            cards.append(child);
    }
    ASSERT_FALSE(cards.isEmpty());
    std::sort(cards.begin(), cards.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
    for (QQuickItem* card : {cards.first(), cards.last()}) {
        SCOPED_TRACE(card->objectName().toStdString());
        if (card->mapToScene(QPointF(card->width(), 0)).x() > clip.right() + 1)
            continue; // scrolled past the visible part
        QTest::mouseMove(app.window(), centreOf(card));
        ASSERT_TRUE(app.waitFor([&] { return card->scale() > 1.0; }, 3000)) << "no hover zoom";
        const QRectF drawn = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        EXPECT_GE(drawn.left(), clip.left() - 0.01);
        EXPECT_LE(drawn.right(), clip.right() + 0.01);
        EXPECT_GE(drawn.top(), clip.top() - 0.01);
        EXPECT_LE(drawn.bottom(), clip.bottom() + 0.01);
    }
    QTest::mouseMove(app.window(), QPoint(5, 5));
}

// The first frames draw, beneath the page, one of each kind of thing the library pages draw
// (building the GL driver's shader variants before a library appears); none of it is ever seen,
// and it ends by itself, leaving nothing drawn.
TEST_F(WindowLook, TheWarmUpBeneathTheFirstPageIsNeverSeenAndEnds)
{
    // Offscreen draws without GL, and without GL there is nothing to warm up.
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    ASSERT_TRUE(app.start());
    QQuickItem* warmUp = app.anyItem(QStringLiteral("graphicsWarmUp"));
    ASSERT_NE(warmUp, nullptr);
    // Caught from the first frame on, whatever page shows: on a busy machine the warm-up can be
    // over before the saved library is loaded and the page that asks for a folder shows.
    ASSERT_TRUE(app.waitFor([&] { return warmUp->property("step").toInt() >= 0; }, 60000)) << "no first frame";
    ASSERT_TRUE(warmUp->property("needed").toBool()) << "the window is drawn without GL here";
    const QRect area = QRectF(warmUp->mapToScene(QPointF(0, 0)), QSizeF(warmUp->width(), warmUp->height())).toRect();
    // Each frame with the page it was drawn beneath: only the final page's frames have a picture
    // without the warm-up to be compared with.
    QList<std::pair<QImage, QString>> during;
    while (!warmUp->property("done").toBool() && during.size() < 20) {
        during.append({app.window()->grabWindow().copy(area), app.view()->contentState()});
        QTest::qWait(20);
    }
    ASSERT_FALSE(during.isEmpty()) << "the warm-up was over before its first frame was caught";
    ASSERT_TRUE(app.waitFor([&] { return warmUp->property("done").toBool(); }, 60000))
        << "stopped at step " << warmUp->property("step").toInt();
    EXPECT_FALSE(warmUp->isVisible());
    ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("folderRequired"); }, 60000));
    const QImage after = app.window()->grabWindow().copy(area);
    // GL rounding may move a channel by a level between frames; the warm-up would move many.
    for (const auto& [image, page] : during) {
        if (page == QLatin1String("folderRequired")) {
            EXPECT_LE(largestDifference(image, after, QRect(QPoint(0, 0), area.size()), 0), 2);
        }
    }
}

// The library's page is built between frames once a scan is over; until it is whole, every
// frame still shows the scan's progress: the content area is never drawn empty.
TEST_F(WindowLook, TheScanStaysOnScreenUntilTheLibraryPageIsBuilt)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_TRUE(app.start());
    const auto shown = [](QQuickItem* item) {
        if (!item || !item->isVisible())
            return false;
        for (QQuickItem* up = item; up; up = up->parentItem()) {
            if (up->opacity() <= 0)
                return false;
        }
        return true;
    };
    int framesAfterTheScan = 0, emptyFrames = 0;
    bool scanSeen = false;
    // Looked at on the window's thread just before each frame is taken over for drawing.
    const QMetaObject::Connection looking = QObject::connect(app.window(), &QQuickWindow::afterAnimating, app.window(), [&] {
        const bool scanShown = shown(app.item(QStringLiteral("scanProgressView")));
        scanSeen = scanSeen || scanShown;
        if (!scanSeen || app.view()->contentState() != QLatin1String("browser"))
            return;
        ++framesAfterTheScan;
        if (!scanShown && !shown(app.anyItem(QStringLiteral("mainSplitView"))))
            ++emptyFrames;
    });
    const auto stopLooking = qScopeGuard([&] { QObject::disconnect(looking); });
    app.window()->requestActivate();
    app.chooser()->setAutomaticAnswer(music);
    app.view()->requestLibraryFolder();
    ASSERT_TRUE(app.waitForLibraryPage());
    QQuickItem* sidebar = nullptr;
    ASSERT_TRUE(app.waitFor([&] { return shown(sidebar = app.item(QStringLiteral("sidebar"))); }, 30000));
    EXPECT_TRUE(scanSeen) << "the scan's progress never showed";
    EXPECT_EQ(emptyFrames, 0) << "of " << framesAfterTheScan << " frames between the scan and the page";
    EXPECT_EQ(app.item(QStringLiteral("scanProgressView")), nullptr) << "the scan's progress stays over the page";
    app.chooser()->setAutomaticAnswer(std::nullopt);
}

// What the real renderer draws (GL under X), read from the frame's pixels in both appearances:
// the white labels of the filled buttons ("Choose Library Folder", "Scan Folder", "Choose
// Artwork") stand 4.5:1 from the fill drawn behind them, and "Choose Artwork" is drawn otherwise
// while it cannot be used; the edges of the folder dialog's path field and Cancel button, of the
// editors' text fields, of an off switch and of a context menu stand 3:1 from the page drawn
// beneath them, and the menu casts a shadow.
TEST_F(WindowLook, ControlsAsDrawnStandOutInBothAppearances)
{
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    const QString home = makeTempDir(QStringLiteral("drawn-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Pictures")));
    QImage cover(24, 24, QImage::Format_RGB32);
    cover.fill(Qt::darkCyan);
    ASSERT_TRUE(cover.save(home + QStringLiteral("/Pictures/cover.png")));
    const QString music = home + QStringLiteral("/Music");
    ASSERT_TRUE(makeDemoMusic(music));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());

    ASSERT_TRUE(app.start());
    app.window()->resize(1100, 760);
    app.window()->requestActivate();
    app.chooser()->setPortalBus(std::nullopt);
    const auto appearances = {true, false};
    // The edge of an item (its left side at half height, or its top side where a pill's right
    // end starts to round) as drawn, against the page drawn there without the item.
    enum class Side { Left, TopRight };
    const auto edgeContrast = [&](QQuickItem* item, Side side) {
        const QPointF at = side == Side::Left ? QPointF(0, item->height() / 2)
                                              : QPointF(item->width() - item->height() / 2 - 2, 0);
        const QPoint edge = item->mapToScene(at).toPoint();
        const QPoint across = side == Side::Left ? QPoint(1, 0) : QPoint(0, 1);
        // Hidden by opacity, so a row it stands in keeps its layout (its neighbours stay put).
        const qreal opacity = item->opacity();
        item->setOpacity(0);
        const QColor page = app.window()->grabWindow().pixelColor(edge - 3 * across);
        item->setOpacity(opacity);
        const QImage drawn = app.window()->grabWindow();
        return strongestOn(drawn, page, edge - 2 * across, edge + 2 * across);
    };
    const auto labelContrast = [&](QQuickItem* button) {
        const QImage drawn = app.window()->grabWindow();
        return contrast(labelColorOf(button->property("contentItem").value<QQuickItem*>()),
                        drawn.pixelColor(fillPointOf(button)));
    };

    // The first screen (its first frames drawn by a software renderer, slowly on a busy machine).
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("emptyStateAction")) != nullptr; }, 120000));
    for (const bool dark : appearances) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        QQuickItem* choose = app.item(QStringLiteral("emptyStateAction"));
        ASSERT_TRUE(settled(choose));
        EXPECT_GE(labelContrast(choose), 4.5) << "Choose Library Folder";
    }

    // The in-window folder dialog.
    ASSERT_TRUE(pressUntil([&] { app.click(QStringLiteral("emptyStateAction")); },
                           [&] { return app.item(QStringLiteral("folderPickerAccept")) != nullptr; }));
    for (const bool dark : appearances) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        QQuickItem* accept = app.item(QStringLiteral("folderPickerAccept"));
        ASSERT_TRUE(settled(accept));
        ASSERT_TRUE(accept->isEnabled());
        EXPECT_GE(labelContrast(accept), 4.5) << "Scan Folder";
        // The dialog's other controls may still be drawn on their way in while Scan Folder stands.
        for (const char* name : {"folderPathField", "folderPickerCancel"}) {
            const QString item = QString::fromLatin1(name);
            app.waitFor([&] { return edgeContrast(app.item(item), Side::Left) >= 3.0; }, 20000);
            EXPECT_GE(edgeContrast(app.item(item), Side::Left), 3.0) << name;
        }
    }
    // The polish offer, which comes once the look-ups are over (on a busy machine well after the
    // library shows), would take the presses below: this folder has had it.
    app.view()->setLibraryPolishWizardShownFolderPath(QFileInfo(music).absoluteFilePath());
    app.chooser()->finish(music);
    ASSERT_TRUE(app.waitForLibraryPage());
    ASSERT_TRUE(app.waitForWholeScan());

    const QString hallPath = app.trackUrl(QStringLiteral("Hall"));
    ASSERT_FALSE(hallPath.isEmpty());
    auto* images = app.view()->findChild<ImageFileChooser*>();
    ASSERT_TRUE(images);
    images->setPortalBus(std::nullopt);
    for (const bool dark : appearances) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);

        // An editor's text field.
        app.view()->openTrackEditorRequested(hallPath);
        QQuickItem* field = settledNamed(QStringLiteral("field:Album"));
        ASSERT_TRUE(field);
        EXPECT_GE(edgeContrast(field, Side::Left), 3.0) << "editor field";
        app.view()->closeSidePanel();

        // An off switch.
        UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
        app.view()->setActivePanelName(QStringLiteral("settings"));
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("switch:Enable mini player")) != nullptr; }, 30000));
        QQuickItem* scroller = app.item(QStringLiteral("preferencesScroller"));
        ASSERT_TRUE(scroller);
        scroller->setProperty("contentY", std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height()));
        QQuickItem* off = settledNamed(QStringLiteral("switch:Enable mini player"));
        ASSERT_TRUE(off);
        QQuickItem* track = findNamed(off, QStringLiteral("switchTrack"));
        ASSERT_TRUE(track);
        EXPECT_GE(edgeContrast(track, Side::TopRight), 3.0) << "off switch at " << track->mapToScene(QPointF(0, 0)).y();
        app.view()->closeSidePanel();

        // A context menu over the page.
        app.view()->selectArtistRow(QStringLiteral("birch trio"));
        ASSERT_TRUE(settledNamed(QStringLiteral("track_Stair")));
        QTest::mouseMove(app.window(), centreOf(app.item(QStringLiteral("track_Stair"))));
        const QImage bare = app.window()->grabWindow();
        QQuickItem* edit = nullptr;
        ASSERT_TRUE(pressUntil([&] { app.click(QStringLiteral("track_Stair"), Qt::RightButton); },
                               [&] { return (edit = app.item(QStringLiteral("trackMenuEdit"))) != nullptr; }));
        QQuickItem* menu = edit;
        while (menu && !QByteArray(menu->metaObject()->className()).contains("PopupItem"))
            menu = menu->parentItem();
        ASSERT_TRUE(menu);
        ASSERT_TRUE(settled(menu));
        ASSERT_TRUE(app.waitFor([&] { return menu->opacity() >= 1.0; }, 30000)) << "the menu did not fade in";
        const QImage drawn = app.window()->grabWindow();
        const QPoint left = menu->mapToScene(QPointF(0, menu->height() / 2)).toPoint();
        EXPECT_GE(strongestOn(drawn, bare.pixelColor(left - QPoint(3, 0)), left - QPoint(2, 0), left + QPoint(2, 0)), 3.0)
            << "menu edge";
        const QPoint below = menu->mapToScene(QPointF(menu->width() / 2, menu->height() + 2)).toPoint();
        EXPECT_LT(luminance(drawn.pixelColor(below)), luminance(bare.pixelColor(below)) - 0.002) << "no shadow below the menu";
        ASSERT_TRUE(pressUntil([&] { QTest::keyClick(app.window(), Qt::Key_Escape); },
                               [&] { return app.item(QStringLiteral("trackMenuEdit")) == nullptr; }));

        // Choose Artwork in the in-window picture dialog, unusable until a picture is picked.
        ASSERT_TRUE(app.waitFor([&] { return findPrefixed(app.item(QStringLiteral("artistPage")), QStringLiteral("albumCard_")) != nullptr; }));
        app.view()->openAlbumEditorRequested(findPrefixed(app.item(QStringLiteral("artistPage")), QStringLiteral("albumCard_"))->objectName().mid(10));
        ASSERT_TRUE(settledNamed(QStringLiteral("chooseImageButton")));
        ASSERT_TRUE(pressUntil([&] { app.click(QStringLiteral("chooseImageButton")); }, [&] { return images->isOpen(); }));
        ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("imageRow_cover.png")) != nullptr; }, 30000));
        QQuickItem* accept = app.item(QStringLiteral("imagePickerAccept"));
        ASSERT_TRUE(settled(accept));
        ASSERT_FALSE(accept->isEnabled());
        const QColor unusable = app.window()->grabWindow().pixelColor(fillPointOf(accept));
        // Never a double click here, which would choose the picture at once.
        ASSERT_TRUE(pressUntil([&] { app.click(QStringLiteral("imageRow_cover.png")); }, [&] { return accept->isEnabled(); }));
        EXPECT_GE(labelContrast(accept), 4.5) << "Choose Artwork on " << app.window()->grabWindow().pixelColor(fillPointOf(accept)).name().toStdString();
        const QColor usable = app.window()->grabWindow().pixelColor(fillPointOf(accept));
        EXPECT_GE(contrast(usable, unusable), 1.5) << "Choose Artwork looks the same when it cannot be used";
        ASSERT_TRUE(pressUntil([&] { app.click(QStringLiteral("imagePickerCancel")); }, [&] { return !images->isOpen(); }));
        app.view()->closeSidePanel();
        QTest::qWait(300);
    }
    UserDefaults::instance().setValue(QStringLiteral("vireo_enable_mini_player"), false);
    qputenv("HOME", savedHome);
}

// Tab from the search field: wherever the focus lands, a ring around that control shows it, drawn
// 3:1 against what is just outside it, in both appearances.
TEST_F(WindowLook, KeyboardFocusIsShownByARing)
{
    // How many of a ring's four edges, at their middle, stand 3:1 from the pixel three points
    // further out, as drawn once the ring has settled.
    const auto edgesThatStandOut = [&](QQuickItem* ring) {
        if (!settled(ring))
            return 0;
        const QImage drawn = ring->window()->grabWindow();
        const QRectF r = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
        const qreal dpr = drawn.devicePixelRatio();
        const QList<std::pair<QPointF, QPointF>> probes{
            {{r.center().x(), r.top() + 1}, {r.center().x(), r.top() - 2}},
            {{r.center().x(), r.bottom() - 1}, {r.center().x(), r.bottom() + 2}},
            {{r.left() + 1, r.center().y()}, {r.left() - 2, r.center().y()}},
            {{r.right() - 1, r.center().y()}, {r.right() + 2, r.center().y()}},
        };
        int seen = 0;
        for (const auto& [on, off] : probes) {
            const QPoint a = (on * dpr).toPoint(), b = (off * dpr).toPoint();
            if (!drawn.rect().contains(a) || !drawn.rect().contains(b))
                continue;
            if (contrast(drawn.pixelColor(a), drawn.pixelColor(b)) >= 3.0)
                ++seen;
        }
        return seen;
    };
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    // The look-up strip's Cancel is a stop of its own while it shows: the round below is taken
    // without it, the same each time.
    app.window()->resize(1100, 720);
    app.view()->selectArtistRow(QStringLiteral("birch trio"));
    app.view()->playArtistPageAlbum(QStringLiteral("two rooms"));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 5000));
    app.player()->pause();
    // The now-playing bar's controls are the stops after the search field.
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("closePlayerButton")) != nullptr; }, 10000));

    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        QQuickItem* search = app.item(QStringLiteral("searchField"));
        ASSERT_TRUE(search);
        app.window()->requestActivate();
        // The last round may have ended on the field itself, and a field that has the focus
        // keeps the reason it got it for.
        search->setFocus(false);
        search->forceActiveFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 3000));
        EXPECT_TRUE(app.waitFor([&] { return !app.item(QStringLiteral("focusRing")); }, 3000)) << "a ring for focus given by the pointer";
        for (int press = 1; press <= 7; ++press) {
            SCOPED_TRACE(press);
            QQuickItem* before = app.window()->activeFocusItem();
            QTest::keyClick(app.window(), Qt::Key_Tab);
            ASSERT_TRUE(app.waitFor([&] { return app.window()->activeFocusItem() != before; }, 3000)) << "Tab moved nothing";
            QQuickItem* focused = app.window()->activeFocusItem();
            // The sidebar draws its own cursor around the row it is on.
            const bool list = focused->objectName() == QLatin1String("sidebarList");
            QQuickItem* ring = nullptr;
            ASSERT_TRUE(app.waitFor([&] {
                return (ring = app.item(list ? QStringLiteral("sidebarCursor") : QStringLiteral("focusRing"))) != nullptr;
            }, 3000)) << "no ring around " << focused->metaObject()->className() << " " << focused->objectName().toStdString();
            auto* target = focused->property("focusRingItem").value<QQuickItem*>();
            if (!list) {
                EXPECT_EQ(ring->parentItem(), target ? target : focused);
            }
            if (press != 3 && press != 7)
                continue;
            EXPECT_GE(edgesThatStandOut(ring), 3) << "the ring around " << focused->metaObject()->className()
                                                  << " does not stand out where it is drawn";
        }

        // Backwards from the field: the now-playing bar's last stops, down to its artwork, whose
        // ring shows whole inside the bar.
        search->setFocus(false);
        search->forceActiveFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 3000));
        QQuickItem* artwork = app.item(QStringLiteral("nowPlayingArtworkButton"));
        ASSERT_TRUE(artwork);
        for (int press = 0; press < 12 && !artwork->hasActiveFocus(); ++press)
            QTest::keyClick(app.window(), Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_TRUE(artwork->hasActiveFocus());
        QQuickItem* ring = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (ring = app.item(QStringLiteral("focusRing"))) != nullptr; }, 3000));
        EXPECT_EQ(edgesThatStandOut(ring), 4) << "the artwork's ring is cut off";
    }
}

// The application menu closed with Escape lets go of its title: no highlight, and the keys go
// back to the search field that had them.
TEST_F(WindowLook, TheMenuTitleLetsGoAfterEscape)
{
    ASSERT_TRUE(app.start());
    app.window()->requestActivate();
    auto* bar = app.window()->findChild<QQuickItem*>(QStringLiteral("applicationMenuBar"));
    auto* menu = app.window()->findChild<QObject*>(QStringLiteral("applicationMenu"));
    ASSERT_TRUE(bar && menu);
    QQuickItem* title = nullptr;
    QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, title), Q_ARG(int, 0));
    ASSERT_TRUE(title);
    QQuickItem* search = nullptr;
    ASSERT_TRUE(app.waitFor([&] { return (search = app.item(QStringLiteral("searchField"))) != nullptr; }, 10000));
    // The last rounds leave the pointer resting on the title.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        search->forceActiveFocus();
        ASSERT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 3000));
        QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, centreOf(title));
        ASSERT_TRUE(app.waitFor([&] { return menu->property("opened").toBool(); }, 3000));
        QTest::mouseMove(app.window(), round < 2 ? QPoint(app.window()->width() / 2, app.window()->height() / 2)
                                                 : centreOf(title));
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return !menu->property("visible").toBool(); }, 3000));
        EXPECT_TRUE(app.waitFor([&] { return !title->property("highlighted").toBool(); }, 3000)) << "the title stays lit";
        EXPECT_TRUE(app.waitFor([&] { return search->hasActiveFocus(); }, 3000)) << "the keys stay with the menu bar";
    }
}

// Pages with nothing to scroll show no scroll bar; the now-playing bar follows a shrinking
// window at once; the dashboard's cards of one row are of one height at the smallest size.
TEST_F(WindowLook, PagesFitTheirContentAndTheWindow)
{
    const QString music = makeTempDir(QStringLiteral("demo-music"));
    ASSERT_TRUE(makeDemoMusic(music));
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    UserCollectionsStore* collections = app.view()->collections();
    const std::optional<QString> tag = collections->createAlbumTag(QStringLiteral("Night Drives"));
    const std::optional<QString> playlist = collections->createPlaylist(QStringLiteral("Night Mix"));
    ASSERT_TRUE(tag && playlist);

    const QList<std::pair<QString, QString>> pages{
        {QStringLiteral("__playlists__"), QStringLiteral("collectionsOverview:")},
        {QStringLiteral("__tags__"), QStringLiteral("collectionsOverview:")},
        {QStringLiteral("__tag__") + *tag, QStringLiteral("tagPage")},
        {QStringLiteral("__playlist__") + *playlist, QStringLiteral("playlistPage")},
    };
    for (const auto& [key, name] : pages) {
        SCOPED_TRACE(key.toStdString());
        app.view()->selectSidebarKey(key);
        QQuickItem* detail = app.item(QStringLiteral("detailArea"));
        ASSERT_TRUE(detail);
        QQuickItem* page = nullptr;
        ASSERT_TRUE(app.waitFor([&] { return (page = findPrefixed(detail, name)) != nullptr && page->height() > 0; }, 30000));
        ASSERT_TRUE(settled(page));
        ASSERT_LT(page->property("contentHeight").toDouble(), page->height()) << "the page has something to scroll";
        // A knob drawn over the whole height.
        for (QQuickItem* bar : scrollBars(detail)) {
            auto* knob = bar->property("contentItem").value<QQuickItem*>();
            EXPECT_FALSE(bar->isVisible() && bar->property("orientation").toInt() == Qt::Vertical
                         && bar->property("size").toDouble() >= 1.0 && knob && knob->isVisible() && knob->opacity() > 0)
                << "a scroll bar with nothing to scroll";
        }
    }

    // The bar right after the window shrinks.
    app.view()->selectArtistRow(QStringLiteral("birch trio"));
    app.view()->playArtistPageAlbum(QStringLiteral("two rooms"));
    ASSERT_TRUE(app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 30000));
    app.player()->pause();
    QQuickItem* dock = nullptr;
    ASSERT_TRUE(app.waitFor([&] { return (dock = app.item(QStringLiteral("nowPlayingDock"))) && dock->opacity() == 1.0; }, 30000));
    ASSERT_TRUE(settled(dock));
    QQuickItem* card = findNamed(dock, QStringLiteral("nowPlayingBackground"));
    QQuickItem* close = findNamed(dock, QStringLiteral("closePlayerButton"));
    ASSERT_TRUE(card && close);
    for (const QSize size : {QSize(740, 560), QSize(1100, 720), QSize(740, 560)}) {
        SCOPED_TRACE(size.width());
        app.window()->resize(size);
        ASSERT_TRUE(app.waitFor([&] { return app.window()->width() == size.width() && dock->width() == size.width() - 100; }, 30000));
        EXPECT_EQ(card->width(), dock->width()) << "the bar is not the dock's width";
        EXPECT_LE(close->mapToScene(QPointF(close->width(), 0)).x(), app.window()->width() - 50 + 0.5) << "the close button is cut";
    }

    // The dashboard at the smallest size.
    app.view()->selectSidebarKey(QStringLiteral("__home__"));
    const auto firstCard = [&] { return findPrefixed(app.window()->contentItem(), QStringLiteral("statusCard_")); };
    ASSERT_TRUE(settledFound(firstCard));
    QQuickItem* first = firstCard();
    ASSERT_TRUE(first);
    QMap<int, QList<QQuickItem*>> rows;
    for (QQuickItem* sibling : first->parentItem()->childItems()) {
        if (sibling->isVisible() && sibling->objectName().startsWith(QLatin1String("statusCard_")))
            rows[qRound(sibling->y())].append(sibling);
    }
    ASSERT_GE(rows.size(), 2);
    for (const QList<QQuickItem*>& row : rows) {
        for (QQuickItem* cardInRow : row)
            EXPECT_EQ(cardInRow->height(), row.first()->height())
                << cardInRow->objectName().toStdString() << " against " << row.first()->objectName().toStdString();
    }
}

// The onboarding's filled buttons wear the accent: "No Tracks Loaded" draws its Choose Folder in
// the same colour as Choose Library Folder, not a blue of its own.
TEST_F(WindowLook, TheEmptyStatesButtonsWearTheAccent)
{
    ASSERT_TRUE(app.start());
    app.window()->requestActivate();
    // The button's colour above its label, as drawn.
    const auto fillOf = [&](const QString& state) {
        QQuickItem* button = nullptr;
        if (!app.waitFor([&] { return app.view()->contentState() == state && (button = app.item(QStringLiteral("emptyStateAction"))); }, 60000)
            || !settled(button))
            return QColor();
        const QImage drawn = app.window()->grabWindow();
        const QPointF at = button->mapToScene(QPointF(button->width() / 2, 2)) * drawn.devicePixelRatio();
        return drawn.pixelColor(at.toPoint());
    };
    // The accent of the filled buttons, the same in both appearances.
    const QColor accent = QColor::fromRgbF(0.0, 0.50, 0.45);
    const auto apart = [&](const QColor& c) {
        return std::max({std::abs(c.red() - accent.red()), std::abs(c.green() - accent.green()),
                         std::abs(c.blue() - accent.blue())});
    };
    struct Step {
        const char* state;
        bool dark;
    };
    for (const Step& step : {Step{"folderRequired", true}, Step{"folderRequired", false}, Step{"empty", false}, Step{"empty", true}}) {
        SCOPED_TRACE(std::string(step.state) + (step.dark ? " dark" : " light"));
        setDark(step.dark);
        if (QLatin1String(step.state) == QLatin1String("empty") && app.view()->contentState() != QLatin1String("empty")) {
            app.chooser()->setAutomaticAnswer(makeTempDir(QStringLiteral("nothing-to-play")));
            app.view()->requestLibraryFolder();
        }
        const QColor fill = fillOf(QString::fromLatin1(step.state));
        ASSERT_TRUE(fill.isValid());
        EXPECT_LE(apart(fill), 12) << fill.name().toStdString();
    }
}

// Names in a right-to-left script start where the others do, beside their picture or in their
// column: the sidebar's name after its tile, the page title at the page's edge, an album's name
// after its artwork, a song's title after its number and the now-playing title after the
// artwork. The window itself stays left to right.
TEST_F(WindowLook, NamesInAnyScriptStartBesideTheirPictures)
{
    const QString hebrewArtist = QString::fromUtf8("\u05E0\u05E2\u05DE\u05D4 \u05DC\u05D5\u05D9");
    const QString arabicAlbum = QString::fromUtf8("\u0627\u0644\u0644\u064A\u0644");
    const QString arabicTitle = QString::fromUtf8("\u0623\u063A\u0646\u064A\u0629");
    const QString hebrewTitle = QString::fromUtf8("\u05E9\u05D9\u05E8 \u05D1\u05D5\u05E7\u05E8");
    const QString music = makeTempDir(QStringLiteral("script-music"));
    struct Song {
        QString file, artist, album, title, track;
    };
    const QList<Song> songs{
        {"/01.mp3", "Cedar", "Scripts", "Morning", "1"},
        {"/02.mp3", "Cedar", "Scripts", arabicTitle, "2"},
        {"/h/01.mp3", hebrewArtist, arabicAlbum, hebrewTitle, "1"},
        {"/h/02.mp3", hebrewArtist, arabicAlbum, "Evening", "2"},
    };
    for (const Song& song : songs) {
        QDir().mkpath(QFileInfo(music + song.file).absolutePath());
        ASSERT_TRUE(makeTone(music + song.file, {"-metadata", "artist=" + song.artist, "-metadata", "album=" + song.album,
                                                 "-metadata", "title=" + song.title, "-metadata", "track=" + song.track}, 0.5));
    }
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    QString rtlKey, rtlAlbumKey;
    for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
        if (group.artist == hebrewArtist && !group.albums.isEmpty()) {
            rtlKey = group.key;
            rtlAlbumKey = group.albums.first().key;
        }
    }
    ASSERT_FALSE(rtlKey.isEmpty());

    // Where the first ink lies in a band of the window, from its left end, against the colour
    // of the band's first column; -1 when the band holds no ink.
    const auto inkStart = [&](const QRectF& band) {
        const QImage drawn = app.window()->grabWindow();
        const qreal dpr = drawn.devicePixelRatio();
        const QColor back = drawn.pixelColor((QPointF(band.left(), band.top() + 1) * dpr).toPoint());
        for (qreal x = band.left(); x < band.right(); x += 1) {
            for (qreal y = band.top(); y < band.bottom(); y += 1) {
                if (contrast(drawn.pixelColor((QPointF(x, y) * dpr).toPoint()), back) > 2.0)
                    return x - band.left();
            }
        }
        return -1.0;
    };
    // A band of an item: left and right insets from its edges, top and bottom ones likewise.
    const auto bandOf = [](QQuickItem* item, qreal left, qreal right, qreal top, qreal bottom) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return QRectF(QPointF(r.left() + left, r.top() + top), QPointF(r.right() - right, r.bottom() - bottom));
    };
    struct Place {
        QString what;
        std::function<QQuickItem*()> find;
        std::function<QRectF(QQuickItem*)> band; // starts where the picture or the number ends
        double latestStart;                      // the spacing before the text, and a little
    };
    const auto named = [&](const QString& name) { return [this, name] { return app.item(name); }; };
    const QList<Place> places{
        {"sidebar name", named(QStringLiteral("artistRow_") + rtlKey),
         [&](QQuickItem* row) { return bandOf(row, 10 + 30 + 2, 3, 6, 6); }, 12},
        {"page title", named(QStringLiteral("artistTitle")),
         [&](QQuickItem* title) {
             // The header's width, whatever the title's own box.
             QQuickItem* header = title->parentItem();
             const QRectF r = bandOf(header, 0, 0, 0, 0);
             const QRectF t = bandOf(title, 0, 0, 2, 2);
             return QRectF(QPointF(r.left(), t.top()), QPointF(r.right(), t.bottom()));
         }, 4},
        {"album name", named(QStringLiteral("albumCard_") + rtlAlbumKey),
         // The name's line, from the artwork (12 + 58) to the buttons.
         [&](QQuickItem* card) { return bandOf(card, 12 + 58.24 + 2, 140, 14, card->height() - 34); }, 12},
        {"song title", named(QStringLiteral("track_") + hebrewTitle),
         // Past the number's column (4, 28 and the spacing), short of the length at the end.
         [&](QQuickItem* row) { return bandOf(row, 4 + 28 + 2, 80, 6, 6); }, 14},
    };
    app.view()->selectArtistRow(rtlKey);
    for (const Place& place : places) {
        SCOPED_TRACE(place.what.toStdString());
        QQuickItem* item = nullptr;
        ASSERT_TRUE(settledFound([&] { return item = place.find(); }));
        const double start = inkStart(place.band(item));
        ASSERT_GE(start, 0) << "no ink found";
        EXPECT_LE(start, place.latestStart) << "the text starts " << start << " points from its picture";
    }

    // A right-to-left title starts where the other titles of its album start.
    app.view()->selectArtistRow(QStringLiteral("cedar"));
    const auto titleStart = [&](const QString& title) {
        QQuickItem* row = nullptr;
        if (!settledFound([&] { return row = app.item(QStringLiteral("track_") + title); }))
            return -1.0;
        return inkStart(bandOf(row, 4 + 28 + 2, 80, 6, 6));
    };
    const double latin = titleStart(QStringLiteral("Morning"));
    const double rtl = titleStart(arabicTitle);
    ASSERT_GE(latin, 0);
    ASSERT_GE(rtl, 0) << "no ink found for the right-to-left title";
    EXPECT_LE(std::abs(rtl - latin), 12) << "the right-to-left title starts at " << rtl << ", the others at " << latin;

    // The now-playing title, beside the artwork (72 wide, then 14).
    app.view()->selectArtistRow(rtlKey);
    app.view()->playArtistPageAlbum(rtlAlbumKey);
    ASSERT_TRUE(app.waitFor([&] { return app.view()->hasCurrentTrack(); }, 30000));
    app.player()->pause();
    QQuickItem* title = nullptr;
    ASSERT_TRUE(app.waitFor([&] { return (title = app.item(QStringLiteral("nowPlayingTitle"))) && title->property("text").toString() == hebrewTitle; }, 30000));
    QQuickItem* dock = app.item(QStringLiteral("nowPlayingDock"));
    ASSERT_TRUE(dock && settled(dock));
    const QRectF t = bandOf(title, 0, 0, 1, 1);
    const QRectF d = bandOf(dock, 72 + 14 - 2, 0, 0, 0);
    const double start = inkStart(QRectF(QPointF(d.left(), t.top()), QPointF(title->mapToScene(QPointF(title->parentItem()->width(), 0)).x(), t.bottom())));
    ASSERT_GE(start, 0) << "no ink found for the now-playing title";
    EXPECT_LE(start, 6) << "the now-playing title starts " << start << " points from the artwork";
}

namespace {

bool hasRightToLeftLetters(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.direction() == QChar::DirR || c.direction() == QChar::DirAL; });
}

// What stands beside a name: artwork, a symbol.
bool isPicture(QQuickItem* item)
{
    const QByteArray type = item->metaObject()->className();
    return type.contains("ArtworkTile") || type.contains("ArtworkPlaceholder") || type.contains("SymbolIcon");
}

// The shown items under root (an item at no opacity hides what it holds).
void shownItems(QQuickItem* root, QList<QQuickItem*>& out)
{
    if (!root->isVisible() || root->opacity() == 0)
        return;
    out.append(root);
    for (QQuickItem* child : root->childItems())
        shownItems(child, out);
}

// Checks every shown text with a right-to-left letter under root: its text is drawn from the
// box's leading edge (a box wider than the name would put the name at its far end), and the box
// stands beside the nearest picture on its line when there is one. Texts centred on purpose are
// left alone. Returns how many were checked; what is wrong goes to `wrong`.
int checkRightToLeftNames(QQuickItem* root, const QString& scene, QStringList& wrong)
{
    QList<QQuickItem*> items;
    shownItems(root, items);
    QList<QQuickItem*> pictures;
    for (QQuickItem* item : items) {
        if (isPicture(item))
            pictures.append(item);
    }
    int checked = 0;
    for (QQuickItem* item : items) {
        if (!item->inherits("QQuickText") || !hasRightToLeftLetters(item->property("text").toString()))
            continue;
        if (item->property("horizontalAlignment").toInt() == Qt::AlignHCenter)
            continue;
        ++checked;
        const QString what = scene + QStringLiteral(": \"") + item->property("text").toString() + QStringLiteral("\" (")
            + QString::fromLatin1(item->metaObject()->className()) + QLatin1Char(')');
        const int align = item->property("effectiveHorizontalAlignment").toInt();
        const double spare = item->width() - item->property("contentWidth").toDouble();
        const double start = align == Qt::AlignRight ? spare : align == Qt::AlignHCenter ? spare / 2 : 0;
        if (start > 2.5) // the box has a point of room beyond the name's rounded width
            wrong.append(what + QStringLiteral(" starts %1 past its box's leading edge").arg(start));
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        // Its picture: on its line, in the same row of the layout (within three levels up).
        QQuickItem* row = item;
        for (int up = 0; up < 3 && row->parentItem(); ++up)
            row = row->parentItem();
        double gap = -1;
        for (QQuickItem* pictureItem : pictures) {
            const QRectF picture = pictureItem->mapRectToScene(QRectF(0, 0, pictureItem->width(), pictureItem->height()));
            if (!row->isAncestorOf(pictureItem) || picture.right() > box.left() + 1 || box.center().y() < picture.top() - 2
                || box.center().y() > picture.bottom() + 2)
                continue;
            if (gap < 0 || box.left() - picture.right() < gap)
                gap = box.left() - picture.right();
        }
        if (gap > 40)
            wrong.append(what + QStringLiteral(" stands %1 from its picture").arg(gap));
    }
    return checked;
}

} // namespace

// Names in right-to-left scripts on every page, panel and window, the window left to right:
// each starts beside its picture, and a line that holds a name besides other words keeps the
// window's direction.
TEST_F(WindowLook, EveryRightToLeftNameStartsBesideItsPicture)
{
    const QString hebrewArtist = QString::fromUtf8("\u05E0\u05E2\u05DE\u05D4 \u05DC\u05D5\u05D9");
    const QString arabicAlbum = QString::fromUtf8("\u0627\u0644\u0644\u064A\u0644");
    const QString arabicTitle = QString::fromUtf8("\u0623\u063A\u0646\u064A\u0629");
    const QString hebrewTitle = QString::fromUtf8("\u05E9\u05D9\u05E8 \u05D1\u05D5\u05E7\u05E8");
    const QString arabicArtist = QString::fromUtf8("\u0641\u0631\u0642\u0629 \u0627\u0644\u0642\u0645\u0631");
    const QString hebrewAlbum = QString::fromUtf8("\u05D0\u05D5\u05E8");
    const QString hebrewTag = QString::fromUtf8("\u05DC\u05D9\u05DC\u05D4");
    const QString arabicPlaylist = QString::fromUtf8("\u0633\u0647\u0631\u0629");
    const QString music = makeTempDir(QStringLiteral("script-music"));
    struct Song {
        QString file, artist, album, title, track;
    };
    const QList<Song> songs{
        {"/01.mp3", "Cedar", "Scripts", "Morning", "1"},
        {"/02.mp3", "Cedar", "Scripts", arabicTitle, "2"},
        {"/" + hebrewArtist + "/01.mp3", hebrewArtist, arabicAlbum, hebrewTitle, "1"},
        {"/" + hebrewArtist + "/02.mp3", hebrewArtist, arabicAlbum, "Evening", "2"},
        {"/" + arabicArtist + "/01.mp3", arabicArtist, hebrewAlbum, arabicTitle, "1"}, // an album of one song
    };
    for (const Song& song : songs) {
        QDir().mkpath(QFileInfo(music + song.file).absolutePath());
        ASSERT_TRUE(makeTone(music + song.file, {"-metadata", "artist=" + song.artist, "-metadata", "album=" + song.album,
                                                 "-metadata", "title=" + song.title, "-metadata", "track=" + song.track,
                                                 "-metadata", "date=2010"}, 0.5));
    }
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    app.view()->setLibraryName(hebrewTag);
    QString rtlKey, rtlAlbumKey, rtlAlbumID, hebrewTitlePath;
    for (const ArtistGroup& group : app.browsing()->groupedTracks()) {
        if (group.artist == hebrewArtist && !group.albums.isEmpty()) {
            rtlKey = group.key;
            rtlAlbumKey = group.albums.first().key;
        }
    }
    for (const LocalTrack& t : app.library()->tracks()) {
        if (t.title == hebrewTitle)
            hebrewTitlePath = t.url;
    }
    ASSERT_FALSE(rtlKey.isEmpty());
    ASSERT_FALSE(hebrewTitlePath.isEmpty());
    UserCollectionsStore* collections = app.view()->collections();
    const std::optional<QString> tag = collections->createAlbumTag(hebrewTag, rtlKey + QLatin1Char('|') + rtlAlbumKey);
    const std::optional<QString> playlist = collections->createPlaylist(arabicPlaylist, hebrewTitlePath);
    ASSERT_TRUE(tag && playlist);

    const auto page = [&](const QString& key) {
        return [this, key] {
            app.view()->closeSidePanel();
            if (key.startsWith(QLatin1String("__")))
                app.view()->selectSidebarKey(key);
            else
                app.view()->selectArtistRow(key);
        };
    };
    const auto panel = [&](const std::function<void()>& open) {
        return [this, open, rtlKey, hebrewTitle] {
            app.view()->selectArtistRow(rtlKey);
            app.waitFor([&] { return app.item(QStringLiteral("track_") + hebrewTitle) != nullptr; }); // the page's album keys
            open();
        };
    };
    const auto shown = [&](const QString& name) { return [this, name] { return app.item(name) != nullptr; }; };
    struct Scene {
        QString what;
        std::function<void()> go;
        std::function<bool()> ready;
        bool showsNames; // at least one right-to-left name must be there
    };
    const QString searchWord = hebrewArtist.section(QLatin1Char(' '), 0, 0);
    const QList<Scene> scenes{
        {"home", page(QStringLiteral("__home__")), shown(QStringLiteral("detailArea")), true},
        {"discover", page(QStringLiteral("__discover__")), shown(QStringLiteral("discoverCard_") + arabicAlbum), true},
        {"all artists", page(QLatin1String(kAllArtistsKey)), shown(QStringLiteral("track_") + hebrewTitle), true},
        {"artist", page(rtlKey), shown(QStringLiteral("track_") + hebrewTitle), true},
        {"tags", page(QLatin1String(kTagsKey)), shown(QStringLiteral("collectionCard:") + hebrewTag), true},
        {"tag", page(tagSelectionKey(*tag)), shown(QStringLiteral("button:Play album")), true},
        {"playlists", page(QLatin1String(kPlaylistsKey)), shown(QStringLiteral("collectionCard:") + arabicPlaylist), true},
        {"playlist", page(QLatin1String(kPlaylistKeyPrefix) + *playlist), shown(QStringLiteral("button:Play")), true},
        {"search", [&] { app.view()->setSearchText(searchWord); },
         [&] { return app.view()->debouncedSearchText() == searchWord; }, true},
        {"track editor", panel([&] { app.view()->openTrackEditorRequested(hebrewTitlePath); }), shown(QStringLiteral("confirmButton")), false},
        {"album editor", panel([&] { app.view()->openAlbumEditorRequested(rtlAlbumKey); }), shown(QStringLiteral("confirmButton")), false},
        {"artist editor", panel([&] { app.view()->openArtistEditor(rtlKey); }), shown(QStringLiteral("confirmButton")), false},
        {"collection creator", panel([&] { app.view()->beginCollectionDraft(QStringLiteral("albumTag"), *tag, hebrewTag); }),
         [&] { return app.view()->activePanelName() == QLatin1String("createCollection"); }, false},
        {"now playing", [&] {
             app.view()->closeSidePanel();
             app.view()->clearSearchField();
             app.view()->playArtistPageAlbum(rtlAlbumKey);
         }, [&] {
             QQuickItem* title = app.item(QStringLiteral("nowPlayingTitle"));
             return title && title->property("text").toString() == hebrewTitle;
         }, true},
    };
    QStringList wrong;
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what.toStdString());
        scene.go();
        ASSERT_TRUE(app.waitFor(scene.ready, 30000));
        ASSERT_TRUE(settledFound([&] { return app.item(QStringLiteral("detailArea")); }));
        const int checked = checkRightToLeftNames(app.window()->contentItem(), scene.what, wrong);
        if (scene.showsNames) {
            EXPECT_GT(checked, 0) << "no right-to-left name shown";
        }
    }
    app.player()->pause();
    app.view()->closeSidePanel();

    // The window's own folder chooser, in the library's folder, whose folders have names in
    // right-to-left scripts.
    {
        SCOPED_TRACE("folder chooser");
        app.chooser()->setPortalBus(std::nullopt);
        app.view()->requestLibraryFolder();
        ASSERT_TRUE(app.waitFor(shown(QStringLiteral("folderRow_") + hebrewArtist), 10000));
        ASSERT_TRUE(settledFound([&] { return app.item(QStringLiteral("folderRow_") + hebrewArtist); }));
        EXPECT_GT(checkRightToLeftNames(app.window()->contentItem(), QStringLiteral("folder chooser"), wrong), 0);
        QTest::keyClick(app.window(), Qt::Key_Escape);
        ASSERT_TRUE(app.waitFor([&] { return !app.chooser()->isOpen(); }, 5000));
    }

    // The tray window, over what plays.
    {
        SCOPED_TRACE("tray window");
        QQmlEngine* engine = qmlEngine(app.item(QStringLiteral("contentViewRoot")));
        ASSERT_TRUE(engine);
        QQmlComponent statusMaker(engine);
        statusMaker.setData(R"(
import QtQml
QtObject {
    property string trackTitle
    property string subtitle
    property string albumArtURL: ""
    property bool isPlaying: false
    function previous() {}
    function next() {}
    function togglePlayPause() {}
}
)", QUrl());
        std::unique_ptr<QObject> status(statusMaker.createWithInitialProperties(
            {{"trackTitle", hebrewTitle}, {"subtitle", nameLine({hebrewArtist, arabicAlbum})}}));
        ASSERT_TRUE(status) << statusMaker.errorString().toStdString();
        QQmlComponent trayMaker(engine, QUrl(QStringLiteral("qrc:/Vireo/Playback/MenuBarWindow.qml")));
        std::unique_ptr<QObject> tray(trayMaker.createWithInitialProperties({{"status", QVariant::fromValue(status.get())}}));
        auto* trayWindow = qobject_cast<QQuickWindow*>(tray.get());
        ASSERT_TRUE(trayWindow) << trayMaker.errorString().toStdString();
        trayWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(trayWindow, 30000));
        EXPECT_GE(checkRightToLeftNames(trayWindow->contentItem(), QStringLiteral("tray window"), wrong), 2);
        trayWindow->close();
    }
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QLatin1Char('\n')).toStdString();
}

// The scan view's and the look-up strip's bars fill as far as their captions count, whatever
// order the count and the total arrive in (the library model sets the count first).
TEST_F(WindowLook, ProgressBarsFillAsFarAsTheirCaptionsCount)
{
    ASSERT_TRUE(app.start());
    QQmlEngine* engine = qmlEngine(app.item(QStringLiteral("contentViewRoot")));
    ASSERT_TRUE(engine);
    struct View {
        const char* file;
        const char* bar;
        const char* caption;
    };
    struct Case {
        const char* what;
        QList<std::pair<double, double>> steps; // count, then total
        QString caption;
        double filled;
    };
    const QList<Case> cases{
        {"all done at once", {{8, 8}}, "8 of 8", 1.0},
        {"part done at once", {{3, 8}}, "3 of 8", 0.375},
        {"a smaller job after a larger one", {{3, 8}, {8, 8}, {2, 4}}, "2 of 4", 0.5},
        {"a larger job after a smaller one", {{2, 2}, {6, 12}}, "6 of 12", 0.5},
    };
    for (const View& v : {View{"ScanProgressView.qml", "scanProgressBar", "scanCaption"},
                          View{"LookupProgressStrip.qml", "lookupProgressBar", "lookupCaption"}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.file) + ": " + c.what);
            QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Vireo/Window/") + QLatin1String(v.file)));
            std::unique_ptr<QObject> made(component.create());
            ASSERT_TRUE(made) << component.errorString().toStdString();
            auto* view = qobject_cast<QQuickItem*>(made.get());
            view->setParentItem(app.window()->contentItem());
            view->setSize(QSizeF(600, 300));
            for (const auto& [count, total] : c.steps) {
                view->setProperty("current", count);
                view->setProperty("total", total);
            }
            QQuickItem* bar = findNamed(view, QLatin1String(v.bar));
            QQuickItem* caption = findNamed(view, QLatin1String(v.caption));
            ASSERT_TRUE(bar && caption);
            // The count is shown a few times a second: wait for the last one.
            ASSERT_TRUE(app.waitFor([&] { return caption->property("text").toString() == c.caption; }, 5000))
                << caption->property("text").toString().toStdString();
            EXPECT_NEAR(bar->property("visualPosition").toDouble(), c.filled, 0.001);
        }
    }
}

// A new Discover page makes its shelf's cards a few per frame, never all in one frame, and ends
// with every album's card in the shelf's order.
TEST_F(WindowLook, ANewDiscoverPageMakesItsCardsAFewPerFrame)
{
    const QString music = makeTempDir(QStringLiteral("many-albums"));
    const int albums = 8;
    for (int i = 0; i < albums; ++i) {
        ASSERT_TRUE(makeTone(music + QStringLiteral("/%1.mp3").arg(i + 1),
                             {"-metadata", "artist=Cedar", "-metadata", QStringLiteral("album=Album %1").arg(i + 1),
                              "-metadata", "title=Song", "-metadata", "track=1", "-metadata", QStringLiteral("date=%1").arg(1990 + i)},
                             0.3));
    }
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    app.view()->setProperty("selectedDiscoverTab", QStringLiteral("recentlyAdded"));
    app.view()->selectSidebarKey(QStringLiteral("__all_artists__"));
    ASSERT_TRUE(app.waitFor([&] { return app.item(QStringLiteral("discoverShelfRow")) == nullptr; }, 5000));

    // The shelf's cards, from left to right.
    auto cardsIn = [](QQuickItem* shelf) {
        QList<QQuickItem*> cards;
        for (QQuickItem* child : shelf->property("contentItem").value<QQuickItem*>()->childItems()) {
            if (child->objectName().startsWith(QLatin1String("discoverCard_")))
                cards.append(child);
        }
        std::sort(cards.begin(), cards.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        return cards;
    };
    QList<int> madePerFrame; // cards made by each frame that showed the page, looked at before the next
    const QMetaObject::Connection looking = QObject::connect(app.window(), &QQuickWindow::afterAnimating, app.window(), [&] {
        if (QQuickItem* shelf = app.item(QStringLiteral("discoverShelfRow")))
            madePerFrame.append(int(cardsIn(shelf).size()));
    });
    const auto stopLooking = qScopeGuard([&] { QObject::disconnect(looking); });
    app.view()->selectSidebarKey(QStringLiteral("__discover__"));
    ASSERT_TRUE(app.waitFor([&] {
        QQuickItem* shelf = app.item(QStringLiteral("discoverShelfRow"));
        return shelf && cardsIn(shelf).size() == albums;
    }, 10000)) << "cards per frame: " << ::testing::PrintToString(madePerFrame);
    QObject::disconnect(looking);
    int before = 0;
    for (int made : std::as_const(madePerFrame)) {
        EXPECT_LE(made - before, 3) << "cards per frame: " << ::testing::PrintToString(madePerFrame);
        before = made;
    }
    // The places hold the shelf's albums in its order.
    QStringList shown;
    for (const QVariant& album : app.view()->discoverShelvesList().first().toMap().value(QStringLiteral("albums")).toList())
        shown.append(QStringLiteral("discoverCard_") + album.toMap().value(QStringLiteral("album")).toString());
    QStringList byPlace;
    for (QQuickItem* card : cardsIn(app.item(QStringLiteral("discoverShelfRow"))))
        byPlace.append(card->objectName());
    EXPECT_EQ(byPlace, shown);
}

// The cards of a Discover shelf share one height at 1,100 points, whether a title takes one line,
// wraps onto two or is in a script another font draws; each card is drawn whole inside the shelf.
TEST_F(WindowLook, DiscoverCardsOfARowShareOneHeight)
{
    const QString music = makeTempDir(QStringLiteral("shelf-music"));
    const QStringList albums{QStringLiteral("Dusk"), QStringLiteral("A Long Album Title That Wraps Over Two Lines"),
                             QString::fromUtf8("\u591C\u660E\u3051\u306E\u6B4C")};
    for (int i = 0; i < albums.size(); ++i) {
        ASSERT_TRUE(makeTone(music + QStringLiteral("/%1.mp3").arg(i + 1),
                             {"-metadata", "artist=Cedar", "-metadata", QStringLiteral("album=") + albums[i],
                              "-metadata", "title=Song", "-metadata", "track=1"}, 0.5));
    }
    ASSERT_NO_FATAL_FAILURE(startWith(music));
    app.window()->resize(1100, 720);
    app.view()->selectSidebarKey(QStringLiteral("__discover__"));
    app.view()->setProperty("selectedDiscoverTab", QStringLiteral("recentlyAdded"));
    QQuickItem* shelf = nullptr;
    ASSERT_TRUE(settledFound([&] { return shelf = app.item(QStringLiteral("discoverShelfRow")); }));
    const QRectF clip = shelf->mapRectToScene(QRectF(0, 0, shelf->width(), shelf->height()));
    QList<QQuickItem*> cards;
    ASSERT_TRUE(app.waitFor([&] {
        cards.clear();
        for (QQuickItem* child : shelf->property("contentItem").value<QQuickItem*>()->childItems()) {
            if (child->isVisible() && child->objectName().startsWith(QLatin1String("discoverCard_")))
                cards.append(child);
        }
        return cards.size() == albums.size();
    }, 10000)) << cards.size() << " cards";
    for (QQuickItem* card : cards) {
        SCOPED_TRACE(card->objectName().toStdString());
        const QRectF drawn = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        EXPECT_EQ(card->height(), cards.first()->height()) << "against " << cards.first()->objectName().toStdString();
        EXPECT_EQ(drawn.bottom(), cards.first()->mapRectToScene(QRectF(0, 0, 1, cards.first()->height())).bottom());
        EXPECT_LE(drawn.bottom(), clip.bottom()) << "the card is cut at the bottom";
    }
}

// A new library's sidebar starts at its top: in no frame from the library's first one on is it
// scrolled (Discover stays in view and a click lands on the row drawn under the pointer), over
// several scans of a library long enough to scroll.
TEST_F(WindowLook, ANewLibrarysSidebarStartsAtItsTop)
{
    const QString music = makeTempDir(QStringLiteral("many-artists"));
    ASSERT_TRUE(makeManyArtists(music));
    ASSERT_TRUE(app.start());
    app.window()->requestActivate();
    for (int scan = 0; scan < 3; ++scan) {
        SCOPED_TRACE(scan);
        QPointer<QQuickItem> list;
        double largest = 0;
        int frames = 0;
        // Looked at on the window's thread just before each frame is drawn.
        const QMetaObject::Connection looking = QObject::connect(app.window(), &QQuickWindow::afterAnimating, app.window(), [&] {
            if (!list)
                list = app.item(QStringLiteral("sidebarList"));
            if (!list || !list->isVisible())
                return;
            ++frames;
            largest = std::max(largest, list->property("contentY").toDouble() - list->property("originY").toDouble());
        });
        const auto stopLooking = qScopeGuard([&] { QObject::disconnect(looking); });
        app.chooser()->setAutomaticAnswer(scan % 2 == 0 ? music : makeTempDir(QStringLiteral("nothing-to-play")));
        if (scan % 2 == 1) {
            // Between two scans of the library, an empty folder, so the next one is new again.
            app.view()->requestLibraryFolder();
            ASSERT_TRUE(app.waitFor([&] { return app.view()->contentState() == QLatin1String("empty"); }, 60000));
            app.chooser()->setAutomaticAnswer(music);
        }
        app.view()->requestLibraryFolder();
        ASSERT_TRUE(app.waitForLibraryPage());
        ASSERT_TRUE(app.waitFor([&] { return !app.library()->isScanning(); }, 60000));
        ASSERT_TRUE(app.waitFor([&] { return list && app.item(QStringLiteral("artistRow_zulu")) == nullptr && frames > 10; }, 30000));
        ASSERT_TRUE(settledFound([&] { return app.item(QStringLiteral("nav_Discover")); }));
        EXPECT_EQ(largest, 0) << "the sidebar was scrolled in one of " << frames << " frames";
        QQuickItem* discover = app.item(QStringLiteral("nav_Discover"));
        EXPECT_NEAR(discover->mapToItem(list, QPointF(0, 0)).y(), 0, 0.5) << "Discover is not at the top";
        app.chooser()->setAutomaticAnswer(std::nullopt);
    }
}
