// The real QML panels in a window, driven by keyboard and mouse events.
#include "PanelScene.h"
#include "platform/DiskWriter.h"
#include "PanelTestSupport.h"
#include "TestPictures.h"
#include "UnderX.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <cmath>

using namespace vireo;
using namespace vireo::test;

namespace {

// Three songs of one album, a running server and a visible window. Key and mouse events go to the
// window, and the results are read from the models or from disk.
class PanelWindowTest : public PanelLibraryFixture {
protected:
    void SetUp() override
    {
        PanelLibraryFixture::SetUp();
        // All three share the artist and the album, so they form one group with the key band and
        // one album with the key record. Their numbers 1 to 3 fix the order.
        seed({makeSong(music, "a.mp3", "Alpha", "Band", "Record", 2001, 1, 60),
              makeSong(music, "b.mp3", "Beta", "Band", "Record", 2001, 2, 60),
              makeSong(music, "c.mp3", "Gamma", "Band", "Record", 2001, 3, 60)});
        // Started with a server because the tests of the preferences read it and the library name
        // is checked on it.
        start(true);
        scene = std::make_unique<PanelScene>(panels.get(), 1000, 560);
        ASSERT_NE(scene->window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene->window, 30000));
    }
    void TearDown() override
    {
        // The window's bindings read the controller, so the window goes before the fixture
        // destroys the panels.
        scene.reset();
        PanelLibraryFixture::TearDown();
    }

    // Mouse events take window coordinates, which are the same as scene coordinates here.
    QPoint centerOf(QQuickItem* item) const
    {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    // Reads the order from the saved file and not from the model, so a reorder counts once it has
    // been written. An unknown id gives an empty list.
    QStringList storedPaths(const QString& id) const
    {
        DiskWriter::shared().flushAll(); // saves are written off the window's thread
        QFile f(AppPaths::appDataPath("Collections.json"));
        f.open(QIODevice::ReadOnly);
        for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("playlists").toArray())
            if (v.toObject().value("id").toString() == id) {
                QStringList out;
                for (const QJsonValue& p : v.toObject().value("trackPaths").toArray())
                    out << p.toString();
                return out;
            }
        return {};
    }

    std::unique_ptr<PanelScene> scene;
};

// Types a year into the real field and checks it at three places: in the editor's model, after
// Return, and in the store. On the page of all artists an album's key also carries its artist, so
// the test looks it up by its ending.
TEST_F(PanelWindowTest, AlbumEditorFromTheAllPageSavesTheTypedYear)
{
    QString composite;
    for (const AlbumGroup& a : browsing->allArtistsGroup().albums)
        if (a.key.endsWith("|record"))
            composite = a.key;
    ASSERT_TRUE(panels->openAlbumEditor(QLatin1String(kAllArtistsKey), composite));
    QQuickItem* field = nullptr;
    // The assignment inside the condition keeps the item for the lines below; the field appears
    // some turns of the event loop after the panel is opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (field = scene->find("field:Release Year")) != nullptr; }, 3000));
    EXPECT_EQ(field->property("text").toString(), "2001");
    scene->window->requestActivate();
    field->forceActiveFocus();
    // Puts the cursor behind the four digits of 2001, so that four backspaces empty the field.
    field->setProperty("cursorPosition", 4);
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(scene->window, Qt::Key_Backspace);
    for (const char ch : QByteArray("1994"))
        QTest::keyClick(scene->window, ch);
    EXPECT_EQ(panels->albumEditor()->releaseYear(), "1994");
    QSignalSpy saved(panels->albumEditor(), &AlbumEditorModel::saveFinished);
    QTest::keyClick(scene->window, Qt::Key_Return);
    // The panel closes right away, while the save itself may still be running.
    EXPECT_EQ(view->activePanelName(), "");
    // The save can finish before this line, and wait sees just the signals that come later, so the
    // count is looked at first.
    ASSERT_TRUE(saved.count() > 0 || saved.wait(20000));

    // Reloaded from the store: the year is on the album's songs.
    auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath("Library.sqlite"));
    for (const LocalTrack& t : await(store->loadLibrarySnapshot()).tracks)
        EXPECT_EQ(t.albumYear, 1994) << t.title.toStdString();
}

// A name cleared in the album or the artist editor is refused in the panel: Save is off, Return
// does nothing, the field says why, and the name kept is the old one; typing a name again saves.
TEST_F(PanelWindowTest, EditorsRefuseABlankNameWithSaveOff)
{
    struct Case {
        const char* name;
        // A function returning void, because ASSERT_TRUE inside it leaves with a plain return.
        std::function<void()> open;
        QString field;
        QString note;
        // Reads the name back from a newly opened store, so the comparison is with what was saved
        // and not with what the panel holds.
        std::function<QString()> stored;
    };
    const auto albumOf = [&] {
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath("Library.sqlite"));
        return await(store->loadLibrarySnapshot()).tracks.value(0).album;
    };
    const auto artistOf = [&] {
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath("Library.sqlite"));
        return await(store->loadLibrarySnapshot()).tracks.value(0).artist;
    };
    // The order matters little, since each case changes another field: after the first, the album
    // is called Renamed, and the artist's key band used by the second still fits.
    const QList<Case> cases{
        {"album editor", [&] { ASSERT_TRUE(panels->openAlbumEditor("band", "record")); }, "field:Album Name",
         "Album name cannot be empty.", albumOf},
        {"artist editor", [&] { view->openArtistEditor("band"); }, "field:Band / Artist",
         "Artist name cannot be empty.", artistOf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = c.stored();
        c.open();
        QQuickItem* field = nullptr;
        QQuickItem* save = nullptr;
        // The search also returns hidden items, so the field has to be visible before keys are
        // sent to it.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            field = scene->find(c.field);
            save = scene->find("confirmButton");
            return field && save && field->isVisible();
        }, 5000));
        EXPECT_TRUE(save->isEnabled());
        scene->window->requestActivate();
        field->forceActiveFocus();
        // Selects everything, deletes it and types one space. The field is then not empty, yet
        // blank once trimmed, which is the harder case to refuse.
        QTest::keyClick(scene->window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(scene->window, Qt::Key_Backspace);
        QTest::keyClick(scene->window, Qt::Key_Space);
        EXPECT_TRUE(field->property("text").toString().trimmed().isEmpty());
        EXPECT_FALSE(save->isEnabled());
        // Drops the six characters of field: from the name, so field:Album Name leads to
        // fieldNote:Album Name.
        QQuickItem* note = scene->find("fieldNote:" + c.field.mid(6));
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->property("text").toString(), c.note);

        // Both ways to confirm are tried on the blank name, the key and a click on the disabled
        // button. The pause after them gives a save that should not have started time to show up.
        QTest::keyClick(scene->window, Qt::Key_Return);
        QTest::mouseClick(scene->window, Qt::LeftButton, {}, centerOf(save));
        QTest::qWait(100);
        EXPECT_NE(view->activePanelName(), "") << "the panel stays open";
        EXPECT_FALSE(view->scannerErrorAlertIsPresented()) << view->scannerErrorMessage().toStdString();
        EXPECT_EQ(c.stored(), before);

        // Typed behind the space that is still in the field, which then holds a space and Renamed.
        // The stored name below has no space, so saving trims it.
        for (const char ch : QByteArray("Renamed"))
            QTest::keyClick(scene->window, ch);
        EXPECT_TRUE(save->isEnabled());
        EXPECT_FALSE(note->isVisible());
        QTest::keyClick(scene->window, Qt::Key_Return);
        EXPECT_EQ(view->activePanelName(), "");
        // The store is written after the panel has closed, so its content is polled.
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.stored() == "Renamed"; }, 20000)) << c.stored().toStdString();
    }
}

// The album editor's drop area is outlined 3:1 against the panel inside it, in both appearances.
TEST_F(PanelWindowTest, TheDropAreaOutlineStandsOut)
{
    // Relative luminance: each channel is made linear and weighted by how bright it looks. Black
    // gives 0 and white gives 1.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The lighter one goes on top whatever the order of the arguments. White against black is 1.05
    // / 0.05 = 21, and two equal colours give 1.
    const auto contrast = [&](const QColor& a, const QColor& b) {
        const double x = luminance(a), y = luminance(b);
        return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    QQuickItem* area = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (area = scene->find("artworkDropArea")) && area->isVisible(); }, 5000));
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Switches the appearance through the stored setting, with the panel left open, so the
        // outline has to follow the change in place.
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), dark);
        double strongest = 0;
        // The new colours arrive with a later frame, so fresh pictures are taken until one passes
        // or 3 seconds are over.
        QTest::qWaitFor([&] {
            const QImage drawn = scene->window->grabWindow();
            const qreal dpr = drawn.devicePixelRatio();
            const QRectF r = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
            // Cleared for each picture, so that a strong value from the appearance before cannot
            // count for this one.
            strongest = 0;
            // Along the top edge, a dash at a time, against the inside just below it.
            for (qreal x = r.left() + 14; x < r.right() - 14; x += 1) {
                // Positions are in logical units and the picture is in pixels: at a ratio of 2, x
                // 10 is column 20. The spot 6 below the edge lies inside the area, past the
                // outline.
                const QColor inside = drawn.pixelColor((QPointF(x, r.top() + 6) * dpr).toPoint());
                // Three rows around the edge are tried, as the line may fall on any of them. The
                // strongest value is kept, because the gaps between the dashes have no contrast to
                // offer.
                for (const qreal y : {r.top() - 0.5, r.top() + 0.5, r.top() + 1.5})
                    strongest = std::max(strongest, contrast(drawn.pixelColor((QPointF(x, y) * dpr).toPoint()), inside));
            }
            return strongest >= 3.0;
        }, 3000);
        // Checked again outside the wait, whose result is not used, so that a failure prints the
        // measured value.
        EXPECT_GE(strongest, 3.0);
    }
    // The loop ends on light, so the setting is put back to dark.
    UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), true);
}

// Drags the last row over the two above it with the button held and checks the saved order on the
// way, then checks that a release away from the rows ends the drag as well.
TEST_F(PanelWindowTest, PlaylistRowsReorderByDragAndDrop)
{
    const QString a = music + "/a.mp3", b = music + "/b.mp3", c = music + "/c.mp3";
    const QString id = *browsing->collections()->createPlaylist("Mix");
    // Sets the content outright, so the test starts from the order a, b, c under the id just
    // created.
    browsing->collections()->setPlaylists({TrackPlaylist{id, "Mix", {a, b, c}}});
    panels->playlistPage()->setPlaylistID(id);
    scene->setMode("playlist");
    QQuickItem* toggle = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (toggle = scene->find("button:Edit playlist order")) != nullptr; }, 3000));
    QTest::mouseClick(scene->window, Qt::LeftButton, {}, centerOf(toggle));
    ASSERT_TRUE(panels->playlistPage()->isEditingOrder());
    // Gives the rows a moment to take their editing layout before their centres are measured.
    QTest::qWait(50);

    const QString backups = AppPaths::appDataPath("CollectionBackups");
    const qsizetype backupsBefore = QDir(backups).entryList(QDir::Files).size();
    auto row = [&](const char* title) { return scene->find(QStringLiteral("playlistRow:") + title); };
    ASSERT_TRUE(row("Gamma") && row("Beta") && row("Alpha"));
    // All three points are taken before the press, since the rows change places during the drag
    // and a centre looked up later would be another one.
    const QPoint from = centerOf(row("Gamma"));
    const QPoint over = centerOf(row("Beta"));
    const QPoint top = centerOf(row("Alpha"));
    QTest::mousePress(scene->window, Qt::LeftButton, {}, from);
    EXPECT_EQ(panels->playlistPage()->draggingPath(), c);
    // Moves in quarters of the way, as a pointer would, so the rows see the drag come in; the
    // fourth step lands exactly on the target.
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(scene->window, from + (over - from) * step / 4);
    // The order is saved while the button is still down: with Gamma over Beta, a, b, c has become
    // a, c, b.
    EXPECT_EQ(storedPaths(id), (QStringList{a, c, b}));
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(scene->window, over + (top - over) * step / 4);
    // Over Alpha, a, c, b turns into c, a, b.
    EXPECT_EQ(storedPaths(id), (QStringList{c, a, b}));
    QTest::mouseRelease(scene->window, Qt::LeftButton, {}, top);
    EXPECT_EQ(panels->playlistPage()->draggingPath(), "");
    // The two reorders each leave a backup file, so there are at least two more than before the
    // drag.
    EXPECT_GE(QDir(backups).entryList(QDir::Files).size(), backupsBefore + 2);

    // Released outside every row: nothing stays dragged.
    QTest::mousePress(scene->window, Qt::LeftButton, {}, centerOf(row("Beta")));
    // This point lies in the window's corner, away from the rows.
    QTest::mouseMove(scene->window, QPoint(5, 5));
    QTest::mouseRelease(scene->window, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(panels->playlistPage()->draggingPath(), "");
}

// Opens the preferences at their QR code, follows the scroll to it, then starts a rescan by mouse
// and waits until its result is shown.
TEST_F(PanelWindowTest, PreferencesRescanClosesThePanelAndStartsAForcedScan)
{
    view->handleOpenPreferencesShowQRCode();
    QQuickItem* rescan = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (rescan = scene->find("library.rescan")) != nullptr; }, 3000));
    // Opened with the scroll target set: it scrolls once and clears the target.
    QQuickItem* scroller = scene->find("preferencesScroller");
    ASSERT_NE(scroller, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return scroller->property("contentY").toDouble() > 0; }, 3000));
    EXPECT_EQ(view->pendingSettingsScrollTargetText(), "");

    // Scrolled back to the top, as a click by position reaches the button only where it is in
    // view.
    scroller->setProperty("contentY", 0);
    QTest::qWait(50);
    EXPECT_EQ(rescan->property("text").toString(), "Rescan Library");
    // Created before the click, so that no signal of the scan is missed.
    QSignalSpy scanned(model.get(), &LibraryScannerViewModel::shownScanIDChanged);
    QTest::mouseClick(scene->window, Qt::LeftButton, {}, centerOf(rescan));
    EXPECT_EQ(view->activePanelName(), "");
    // The scan is already running when the click returns. The wait below is for its end, when the
    // new result is taken over.
    EXPECT_TRUE(model->isScanning());
    ASSERT_TRUE(scanned.wait(30000));
    EXPECT_TRUE(model->tracks().isEmpty()); // the folder was walked: its files are not there
}

// Types a name with spaces around it, key by key, and checks that it is stored on Return and in
// trimmed form.
TEST_F(PanelWindowTest, LibraryNameCommitsOnReturnNotPerKeystroke)
{
    view->handleOpenPreferences();
    QQuickItem* field = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (field = scene->find("libraryNameField")) != nullptr; }, 3000));
    scene->window->requestActivate();
    field->forceActiveFocus();
    // Emptied through the property, so what follows is the whole text of the field.
    field->setProperty("text", QString());
    for (const char ch : QByteArray(" Den "))
        QTest::keyClick(scene->window, ch);
    // Typing stores nothing, so trimming never fights the typing.
    EXPECT_EQ(field->property("text").toString(), " Den ");
    // The name in use is still the default one after five keystrokes.
    EXPECT_EQ(view->libraryName(), "My Library");
    QTest::keyClick(scene->window, Qt::Key_Return);
    EXPECT_EQ(server->libraryName(), "Den");
    // The server has the new name at once, whereas the view takes it over a little later and is
    // polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->libraryName() == "Den"; }, 2000));
}

} // namespace

// An artwork choice's picture keeps inside the tile's rounded corners (rounded clipping needs GL:
// the test runs again on an X server of its own).
TEST_F(PanelWindowTest, ArtworkChoicesKeepInsideTheirRoundedCorners)
{
    // Away from X the test starts itself again in a child process and takes over the result: exit
    // code 0 is a pass, and the child's output is shown on failure. The rest below runs in the
    // child.
    if (!runsOnX()) {
        const ChildRun run = rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    // Plain red, a colour that can be told apart in the window by simple limits on the three
    // channels.
    web.route("/art/small.png", FakeResponse::bytes(pictureBytes("PNG", Qt::red), "image/png"));
    const QString base = web.baseUrl();
    // The address is captured by value, so the loader does not depend on this function's locals.
    // It offers a single option, so one preview is there to be found.
    panels->artworkOptions()->setLoader([base](QString, QString, CancelTokenPtr) -> QCoro::Task<QList<AlbumArtworkOption>> {
        co_return QList<AlbumArtworkOption>{{"x", QUrl(base + "/art/small.png"), QUrl(base + "/art/full.png"), "iTunes"}};
    });
    QString composite;
    for (const AlbumGroup& a : browsing->allArtistsGroup().albums)
        if (a.key.endsWith("|record"))
            composite = a.key;
    // The same tile is shown by two panels, and both are checked.
    for (const bool fixer : {false, true}) {
        SCOPED_TRACE(fixer ? "artwork fixer" : "album editor");
        ASSERT_TRUE(fixer ? panels->openArtworkFix(QLatin1String(kAllArtistsKey), composite)
                          : panels->openAlbumEditor(QLatin1String(kAllArtistsKey), composite));
        QQuickItem* preview = nullptr;
        // The item can exist before its picture has arrived, so its loaded property is awaited
        // too.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            preview = scene->find("artworkOptionPreview");
            return preview && preview->isVisible() && preview->property("loaded").toBool();
        }, 60000));
        QImage drawn;
        // The middle must be red before the corners are looked at. Without this an empty tile
        // would pass, as its corners are not red either. The picture that passed is kept in drawn
        // and used for the corners.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            drawn = scene->window->grabWindow();
            const QPoint middle = preview->mapToScene(QPointF(preview->width() / 2, preview->height() / 2)).toPoint();
            const QColor c = drawn.pixelColor(middle * drawn.devicePixelRatio());
            return c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }, 30000)) << "the picture is not drawn";
        const QRectF r = preview->mapRectToScene(QRectF(0, 0, preview->width(), preview->height()));
        // Points just inside the box at each corner. The right and bottom edges lie one past the
        // last pixel, so more is taken off there: with the right edge at 20 and a ratio of 1, 18.5
        // rounds to 19, the last column.
        for (const QPointF corner : {r.topLeft() + QPointF(0.5, 0.5), r.topRight() + QPointF(-1.5, 0.5),
                                      r.bottomLeft() + QPointF(0.5, -1.5), r.bottomRight() + QPointF(-1.5, -1.5)}) {
            const QColor c = drawn.pixelColor((corner * drawn.devicePixelRatio()).toPoint());
            // The same limits as for the middle, now refused: whatever is drawn in the corner, it
            // must not be the picture.
            EXPECT_FALSE(c.red() > 200 && c.green() < 60 && c.blue() < 60) << "picture drawn in the corner at "
                                                                         << corner.x() << "," << corner.y();
        }
        // Closed, so that the second round finds the fixer's preview and not the editor's.
        view->closeSidePanelAction();
    }
}

namespace {

// The columns of an item's box where something other than the background is drawn: the
// first and the last (-1, -1 when nothing is).
std::pair<int, int> inkColumns(const QImage& drawn, QQuickItem* item)
{
    // The item's box in window coordinates, widened to whole pixels so that letters at a
    // fractional position are not cut off.
    const QRect box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    const qreal ratio = drawn.devicePixelRatio();
    // The top left pixel stands for the background, so the text must not reach into that corner.
    const QColor background = drawn.pixelColor(QPoint(box.left(), box.top()) * ratio);
    const auto differs = [&](const QColor& c) {
        // The differences of the three channels are added up: 30 in each gives 90 and is still
        // background, 31 in each gives 93 and counts as drawn. Faint smoothing at the edge of a
        // letter is thereby left out.
        return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                   + std::abs(c.blue() - background.blue()) > 90;
    };
    int first = -1;
    int last = -1;
    // Goes through the columns from left to right and leaves a column at its first drawn pixel.
    // The first such column is kept and the last is overwritten, so letters from column 12 to 40
    // give 12 and 40, gaps between them included.
    for (int x = box.left(); x < box.right(); ++x) {
        for (int y = box.top(); y < box.bottom(); ++y) {
            if (differs(drawn.pixelColor(QPoint(x, y) * ratio))) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

// Find Better Artwork names the album and, under it, the artist: the two names line up on the
// side the album's name reads from, whatever the scripts of the two.
TEST_F(PanelWindowTest, TheArtworkFixerLinesUpTheArtistUnderTheAlbum)
{
    // The fixer is opened once for the album as listed under all artists; the cases below then
    // change the names in its draft.
    QString composite;
    for (const AlbumGroup& a : browsing->allArtistsGroup().albums)
        if (a.key.endsWith("|record"))
            composite = a.key;
    ASSERT_TRUE(panels->openArtworkFix(QLatin1String(kAllArtistsKey), composite));
    const QString hebrewAlbum = QString::fromUtf8("שיר אהבה");
    const QString hebrewArtist = QString::fromUtf8("להקת הים");
    struct Case {
        const char* what;
        QString album;
        QString artist;
        bool fromTheRight; // the album's name reads from the right
    };
    // All four pairings of scripts. In the two mixed ones the artist has to follow the album's
    // side and not the one its own script would choose.
    const QList<Case> cases{
        {"Hebrew album, Hebrew artist", hebrewAlbum, hebrewArtist, true},
        {"Hebrew album, Latin artist", hebrewAlbum, QStringLiteral("Band"), true},
        {"Latin album, Hebrew artist", QStringLiteral("Record"), hebrewArtist, false},
        {"Latin album, Latin artist", QStringLiteral("Record"), QStringLiteral("Band"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the current draft and replaces the two names, so the rest of it stays as the
        // panel opened it.
        std::optional<ArtworkFixDraft> draft = view->artworkFixDraft();
        ASSERT_TRUE(draft);
        draft->album = c.album;
        draft->artist = c.artist;
        view->setArtworkFixDraft(draft);
        QQuickItem* album = scene->find("artworkFixerAlbum");
        QQuickItem* artist = scene->find("artworkFixerArtist");
        ASSERT_TRUE(album && artist);
        // The names reach the items through bindings. Without this wait the picture could still
        // show the case before.
        ASSERT_TRUE(QTest::qWaitFor([&] { return album->property("text").toString() == c.album
                                                 && artist->property("text").toString() == c.artist; }, 5000));
        std::pair<int, int> albumInk;
        std::pair<int, int> artistInk;
        // Having the text set does not mean it is drawn, so pictures are taken until both names
        // have left ink. Both are measured in the same picture.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QImage drawn = scene->window->grabWindow();
            albumInk = inkColumns(drawn, album);
            artistInk = inkColumns(drawn, artist);
            return albumInk.first >= 0 && artistInk.first >= 0;
        }, 20000)) << "the names are not drawn";
        // A name read from the right starts at its last column, so the right ends are compared,
        // and otherwise the left ones. Three pixels are allowed because letters differ in the
        // empty space at their sides: ends at 300 and 298 pass, 300 and 296 do not.
        if (c.fromTheRight)
            EXPECT_LE(std::abs(albumInk.second - artistInk.second), 3)
                << "album ends at x " << albumInk.second << ", artist at x " << artistInk.second;
        else
            EXPECT_LE(std::abs(albumInk.first - artistInk.first), 3)
                << "album starts at x " << albumInk.first << ", artist at x " << artistInk.first;
    }
    view->closeSidePanelAction();
}
