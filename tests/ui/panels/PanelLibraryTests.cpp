/*
 * Drives the models behind the side panels, the collection pages and the polish sheet through
 * PanelsController, over a small seeded library in a database on disk. An edit goes from an
 * editor's draft through an asynchronous save into the store, and from there back into the scanner
 * model's tracks and the browsing groups; tests read the result at several of these points, some
 * through a store opened anew. Saves and picture stagings report their end by a signal that may
 * come before the call returns, so a spy has to exist before the action starts. The fixtures share
 * PanelLibraryFixture's view, model, browsing state and panels, and differ mainly in the songs
 * they seed.
 */
#include "PanelTestSupport.h"
#include "TestPictures.h"
#include "browse/PathUtils.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/store/LibraryDatabase.h"
#include "platform/DiskWriter.h"
#include "ui/panels/ArtworkStaging.h"
#include "ui/panels/PolishWizard.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <SQLiteCpp/Database.h>
#include <algorithm>

using namespace vireo;
using namespace vireo::test;

namespace {

// The library for the editor tests. The deluxe song has its own album text but counts as part of
// the album "record", so that album has three songs. "Solo" has no year, track number or cover,
// which makes it the album for trying out artwork from nothing.
class PanelEditorsTest : public PanelLibraryFixture {
protected:
    void SetUp() override
    {
        PanelLibraryFixture::SetUp();
        seed({makeSong(music, "r1.mp3", "First", "The Band", "Record", 2001, 1),
              makeSong(music, "r2.mp3", "Second", "The Band", "Record", 2001, 2),
              makeSong(music, "r3.mp3", "Third", "The Band", "Record (Deluxe Edition)", 2001, 3),
              makeSong(music, "s1.mp3", "Solo", "Other", "Set", std::nullopt, std::nullopt, 100, std::nullopt)});
        start();
        // A fatal failure in SetUp keeps the test body from running, so the tests can take these
        // four songs for granted.
        ASSERT_EQ(model->tracks().size(), 4);
    }

    // Runs the save action and waits until its task has finished (it may finish at once).
    template <typename F>
    void saveAndWait(QObject* editor, F&& action)
    {
        // The signal is named by text because the parameter is a plain QObject; that lets the
        // album, track and artist editors and the artwork fixer share this helper. The spy must be
        // made before the action, or a signal sent during it would be missed.
        QSignalSpy spy(editor, SIGNAL(saveFinished()));
        action();
        // wait() reports signals that arrive after it is called, so one already counted has to be
        // checked first; otherwise a save that finished at once would sit out the whole timeout
        // and fail.
        ASSERT_TRUE(spy.count() > 0 || spy.wait(20000));
    }

    // The same library read again from disk.
    QList<LocalTrack> reloadedTracks()
    {
        // A second store reads the database file itself, so what it returns was really written and
        // is not just held in the model's memory.
        auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        return await(store->loadLibrarySnapshot()).tracks;
    }
};

TEST_F(PanelEditorsTest, AlbumEditorFromTheAllPageStoresTheYearOnThatAlbum)
{
    const ArtistGroup all = browsing->allArtistsGroup();
    ASSERT_EQ(all.key, QLatin1String(kAllArtistsKey));
    QString composite;
    QStringList names;
    for (const AlbumGroup& a : all.albums) {
        names << a.key + "=" + a.album;
        // On the All page an album's key carries its artist in front, so the album is found by the
        // end of its key. The artist "The Band" has the key "band", without the article.
        if (a.key.endsWith("|record"))
            composite = a.key;
    }
    ASSERT_FALSE(composite.isEmpty()) << names.join(", ").toStdString();
    // Takes the All page's keys as they are; the draft checked below must hold the real artist and
    // album keys, because the save goes by those.
    ASSERT_TRUE(panels->openAlbumEditor(all.key, composite));
    AlbumEditorModel* editor = panels->albumEditor();
    EXPECT_EQ(view->activePanelName(), "editAlbum");
    EXPECT_EQ(editor->draft()->artistKey, "band");
    EXPECT_EQ(editor->draft()->albumKey, "record");
    // Every song of the album, also the differently spelled deluxe one.
    EXPECT_EQ(editor->draft()->trackPaths.size(), 3);
    EXPECT_EQ(editor->releaseYear(), "2001");
    EXPECT_EQ(editor->artworkCaption(), "Using current artwork");

    // The blanks around the year must be dropped before it is read as a number: " 1994 " is stored
    // as 1994.
    editor->setReleaseYear(" 1994 ");
    saveAndWait(editor, [&] { editor->save(); });
    EXPECT_EQ(view->activePanelName(), "");
    EXPECT_FALSE(editor->hasDraft());
    EXPECT_EQ(model->errorMessageText(), "");
    // Both ends are checked: the file first, then the tracks the model holds, which must have
    // followed the save without a reload by the test.
    for (const LocalTrack& t : reloadedTracks())
        if (t.artist == "The Band")
            EXPECT_EQ(t.albumYear, 1994) << t.title.toStdString();
    for (const LocalTrack& t : model->tracks())
        if (t.artist == "The Band")
            EXPECT_EQ(t.albumYear, 1994);
}

TEST_F(PanelEditorsTest, AlbumEditorValidationArtworkActionsAndDrops)
{
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    AlbumEditorModel* editor = panels->albumEditor();
    // The button is for an override picked in this draft, not for the album's existing cover.
    EXPECT_FALSE(editor->showsClearButton());

    // A year outside 1900..2100 closes the panel and then shows the model's message.
    editor->setReleaseYear("1899");
    saveAndWait(editor, [&] { editor->save(); });
    EXPECT_EQ(model->errorMessageText(), "Release year must be a valid year.");
    EXPECT_EQ(view->scannerErrorTitle(), "Album Not Saved");

    // A blank name is refused in the panel: nothing saved, the panel stays.
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    editor->setAlbumName("  ");
    EXPECT_FALSE(editor->canSave());
    // Called directly and not through saveAndWait: a refused save starts no task, so there would
    // be no end to wait for.
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(view->activePanelName(), "editAlbum");
    editor->cancel();

    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    // front.JPEG is a real picture whose capital extension must still be accepted, while doc.pdf
    // is a file of the wrong kind.
    const QString images = makeTempDir("images");
    writeFile(images + "/front.JPEG", pictureBytes("JPEG"));
    writeFile(images + "/doc.pdf", "pdf");
    QSignalSpy staged(editor, &AlbumEditorModel::stagingFinished);
    // Remote addresses are not file drops: refused.
    EXPECT_FALSE(editor->dropURLs({QUrl("https://example.com/a.png")}));
    // A PDF is accepted as a drop but changes nothing.
    EXPECT_TRUE(editor->dropURLs({QUrl::fromLocalFile(images + "/doc.pdf")}));
    // An ignored drop sends no signal, so the test gives a staging 50 ms to show up and then
    // checks that none did.
    QTest::qWait(50);
    EXPECT_EQ(staged.count(), 0);
    EXPECT_EQ(editor->artworkCaption(), "Using current artwork");
    // Two files: only the first is staged.
    EXPECT_TRUE(editor->dropURLs({QUrl::fromLocalFile(images + "/front.JPEG"), QUrl::fromLocalFile(images + "/doc.pdf")}));
    ASSERT_TRUE(staged.wait(5000));
    // The caption names the picture the user gave, not the copy made of it.
    EXPECT_EQ(editor->artworkCaption(), "front.JPEG");
    // The draft points at the staged copy, not at the user's file, so the original can be moved or
    // deleted before the save.
    EXPECT_TRUE(QFileInfo(*editor->draft()->artOverrideSourceURL).fileName().startsWith("staged-"));
    EXPECT_TRUE(editor->showsClearButton());
    // One copy for front.JPEG; neither the refused address nor the PDF has left a file.
    EXPECT_EQ(QDir(albumArtStagingDirectory()).entryList(QDir::Files).size(), 1);

    editor->clearArtwork();
    // Clearing marks the draft and nothing more. The flag tells the save to remove an override,
    // which differs from a draft in which no picture was ever chosen.
    EXPECT_FALSE(editor->showsClearButton());
    EXPECT_TRUE(editor->draft()->clearArtOverride);
    EXPECT_EQ(editor->artworkCaption(), "Using current artwork");
    EXPECT_EQ(QDir(albumArtStagingDirectory()).entryList(QDir::Files).size(), 1); // the copy stays

    // A staging that finishes after the editor closed does not reach the next draft.
    editor->chooseFile(QUrl::fromLocalFile(images + "/front.JPEG"));
    // The copy is still being made when the draft closes, and the same editor object then opens
    // another album. A late result therefore has to be matched with the draft it was started for,
    // not with whichever one is open when it arrives.
    editor->cancel();
    ASSERT_TRUE(panels->openAlbumEditor("other", "set"));
    // The signal still comes for the cancelled draft. It has to be waited for, since a caption
    // read earlier would prove nothing about the late result.
    ASSERT_TRUE(staged.wait(5000));
    EXPECT_EQ(editor->artworkCaption(), "No artwork override selected");
    EXPECT_EQ(editor->album(), "Set");

    // A chosen file that is not an image: the staging message.
    model->reportError(QString());
    // A dropped PDF is ignored without a word, but a chosen one is reported, and at once: the
    // message is read with no wait.
    editor->chooseFile(QUrl::fromLocalFile(images + "/doc.pdf"));
    EXPECT_EQ(model->errorMessageText(), "Could not load selected album artwork file.");
    EXPECT_EQ(view->scannerErrorTitle(), "Artwork Not Used");
}

TEST_F(PanelEditorsTest, AnEmptyOrTextFileNamedAsAPictureIsRefusedAndTheCoverKept)
{
    // Gives the cover of the song "First". A missing song and a song without a cover both come
    // back as no value.
    const auto coverOf = [](const QList<LocalTrack>& tracks) {
        for (const LocalTrack& t : tracks)
            if (t.title == "First")
                return t.albumArtURL;
        return std::optional<QString>();
    };
    const std::optional<QString> cover = coverOf(model->tracks());
    const QString images = makeTempDir("images");
    writeFile(images + "/empty.png", QByteArray());
    writeFile(images + "/notes.png", "just some text\n");

    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    AlbumEditorModel* editor = panels->albumEditor();
    const QString caption = editor->artworkCaption();
    QSignalSpy staged(editor, &AlbumEditorModel::stagingFinished);
    // Both names end in .png, so the name alone cannot give them away and the content has to be
    // looked at. One file goes in through the file chooser and the other as a drop, so both ways
    // in are covered.
    for (const char* name : {"empty.png", "notes.png"}) {
        // The last round's message and signals are cleared, or the second file could pass on what
        // the first one left behind.
        model->reportError(QString());
        staged.clear();
        const QUrl file = QUrl::fromLocalFile(images + QLatin1Char('/') + QLatin1String(name));
        if (QByteArray(name) == "empty.png")
            editor->chooseFile(file);
        else
            EXPECT_TRUE(editor->dropURLs({file}));
        // The refusal may already have been signalled when the call returns.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !staged.isEmpty(); }, 10000)) << name;
        // The signal's argument is the path of the copy. An empty one is how a refused staging is
        // told from a successful one.
        EXPECT_EQ(staged.first().first().toString(), QString()) << name;
        EXPECT_EQ(model->errorMessageText(),
                  "The selected file is not a picture Vireo can open, so the album keeps its current artwork.")
            << name;
        EXPECT_EQ(editor->artworkCaption(), caption) << name;
        EXPECT_FALSE(editor->showsClearButton()) << name;
    }
    EXPECT_TRUE(QDir(albumArtStagingDirectory()).entryList(QDir::Files).isEmpty());

    // Saving now changes no picture.
    saveAndWait(editor, [&] { editor->save(); });
    // The save itself goes through. It must find no trace of the refused files in the draft, or
    // the album would lose the cover it had.
    EXPECT_EQ(coverOf(model->tracks()), cover);
    EXPECT_EQ(coverOf(reloadedTracks()), cover);
}

TEST_F(PanelEditorsTest, TrackEditorPassesOnlyChangedFields)
{
    const LocalTrack first = *song("First");
    panels->trackEditor()->open(first);
    TrackEditorModel* editor = panels->trackEditor();
    EXPECT_EQ(editor->trackNumber(), "1");
    editor->setAlbum("  Record\n"); // unchanged once trimmed
    editor->setTitle("Opening");
    saveAndWait(editor, [&] { editor->save(); });
    EXPECT_EQ(view->activePanelName(), "");
    EXPECT_EQ(model->errorMessageText(), "");
    // The song is looked up by its new title, so this line also needs the title to have been
    // stored.
    EXPECT_EQ(song("Opening")->album, "Record");

    panels->trackEditor()->open(*song("Opening"));
    editor->setTrackNumber("zero");
    // The text is not checked in the panel. It reaches the model, which refuses it, and
    // saveFinished is sent for a failed save too, so the same helper can wait for it.
    saveAndWait(editor, [&] { editor->save(); });
    EXPECT_EQ(model->errorMessageText(), "Track number must be a positive number.");
    EXPECT_EQ(song("Opening")->trackNumber, 1);
}

TEST_F(PanelEditorsTest, ArtistEditorRefusesABlankNameAndStaysOpen)
{
    view->openArtistEditor("other");
    ASSERT_TRUE(panels->artistEditor()->hasDraft());
    ArtistEditorModel* editor = panels->artistEditor();
    EXPECT_EQ(editor->artistName(), "Other");
    editor->setArtistName("   ");
    EXPECT_FALSE(editor->canSave());
    // The refusal happens in the panel before anything is stored, yet it is reported like a failed
    // save and keeps the draft, so the user can go on typing.
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(model->errorMessageText(), "Artist name cannot be empty.");
    EXPECT_EQ(view->scannerErrorTitle(), "Artist Not Saved");
    EXPECT_EQ(view->activePanelName(), "editArtist");
    // The field holds the three blanks just as typed. Trimming belongs to the save: "  Others  "
    // below is stored as "Others".
    EXPECT_EQ(editor->artistName(), "   ");

    editor->setArtistName("  Others  ");
    saveAndWait(editor, [&] { EXPECT_TRUE(editor->save()); });
    EXPECT_NE(song("Solo"), nullptr);
    EXPECT_EQ(song("Solo")->artist, "Others");
}

TEST_F(PanelEditorsTest, ArtworkFixerAppliesTheChosenWebImage)
{
    // A small picture made in memory, so the fake web server can hand out real PNG bytes with no
    // file in between.
    QByteArray png;
    {
        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(Qt::red);
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
    }
    web.route("/art/full.png", FakeResponse::bytes(png, "image/png"));
    const QString base = web.baseUrl();
    // A fixed answer takes the place of the web search, and must be set before the fixer opens so
    // that the loading waited for below ends with it. The full-size address is the one given a
    // route on the fake server. The base address is captured by value, since the loader is kept by
    // the options model.
    panels->artworkOptions()->setLoader([base](QString, QString, CancelTokenPtr) -> QCoro::Task<QList<AlbumArtworkOption>> {
        co_return QList<AlbumArtworkOption>{{"x", QUrl(base + "/art/small.png"), QUrl(base + "/art/full.png"), "iTunes"}};
    });
    ASSERT_TRUE(panels->openArtworkFix("other", "set"));
    ArtworkFixerModel* fixer = panels->artworkFixer();
    EXPECT_EQ(view->activePanelName(), "fixArtwork");
    // Opening selects nothing by itself, so there is nothing to apply until an option is picked by
    // its id.
    EXPECT_FALSE(fixer->canApply());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panels->artworkOptions()->isLoading(); }, 2000));
    fixer->selectOption("x");
    EXPECT_TRUE(fixer->canApply());
    saveAndWait(fixer, [&] { fixer->apply(); });
    EXPECT_EQ(view->activePanelName(), "");
    EXPECT_EQ(model->errorMessageText(), "");
    ASSERT_NE(song("Solo"), nullptr);
    ASSERT_TRUE(song("Solo")->albumArtURL.has_value());
    EXPECT_TRUE(QFile::exists(*song("Solo")->albumArtURL) || song("Solo")->albumArtURL->contains("AlbumOverrides"))
        << song("Solo")->albumArtURL->toStdString();
    // The shown groups carry the new picture too, not the one they were built with.
    const QString applied = *song("Solo")->albumArtURL;
    // Walks the groups the window draws from, not the model's tracks. A song that is not shown and
    // a song without a picture both give an empty text, so neither can match the applied path.
    auto shownArtwork = [&] {
        for (const ArtistGroup& group : browsing->groupedTracks())
            for (const AlbumGroup& album : group.albums)
                for (const LocalTrack& track : album.tracks)
                    if (track.title == QLatin1String("Solo"))
                        return track.albumArtURL.value_or(QString());
        return QString();
    };
    // The groups are brought up to date separately from the tracks, so they may follow a moment
    // after the save has finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownArtwork() == applied; }, 5000)) << shownArtwork().toStdString();
}

TEST_F(PanelEditorsTest, ClosingClearsEveryDraftAndSwitchingKeepsThem)
{
    panels->trackEditor()->open(*song("First"));
    view->openArtistEditor("other");
    ASSERT_TRUE(panels->artistEditor()->hasDraft());
    EXPECT_EQ(view->activePanelName(), "editArtist");
    EXPECT_TRUE(panels->trackEditor()->hasDraft()); // switching leaves it
    view->startNewTagForAlbum("band|record");
    // By now a track draft, an artist draft and a new tag with its pending album have piled up
    // behind a single visible panel. Closing has to clear the hidden ones too, or an old draft
    // would turn up the next time its panel opens.
    view->closeSidePanel();
    EXPECT_FALSE(panels->trackEditor()->hasDraft());
    EXPECT_FALSE(panels->artistEditor()->hasDraft());
    EXPECT_FALSE(view->pendingAlbumIDForNewTag());
    EXPECT_EQ(panels->collectionCreator()->kind(), "");
}

TEST_F(PanelEditorsTest, StagedCopiesGoOnceSavedOrWhenThePanelCloses)
{
    const QString images = makeTempDir("images");
    // Two colours give two different byte sequences, so the stored file shows which of the choices
    // was saved.
    const QByteArray red = pictureBytes("PNG", Qt::red);
    const QByteArray blue = pictureBytes("PNG", Qt::blue);
    writeFile(images + "/a.png", red);
    writeFile(images + "/b.png", blue);
    // Hidden files are listed as well, so a temporary file with a leading dot would also count as
    // left behind.
    const auto stagedFiles = [] { return QDir(albumArtStagingDirectory()).entryList(QDir::Files | QDir::Hidden); };
    AlbumEditorModel* editor = panels->albumEditor();
    // True when the staging ended and gave a path. The spy is made anew for each call, so it
    // cannot be satisfied by the signal of an earlier picture.
    const auto choose = [&](const char* name) {
        QSignalSpy spy(editor, &AlbumEditorModel::stagingFinished);
        editor->chooseFile(QUrl::fromLocalFile(images + QLatin1Char('/') + QLatin1String(name)));
        return QTest::qWaitFor([&] { return !spy.isEmpty(); }, 20000) && !spy.first().first().toString().isEmpty();
    };

    // Two pictures chosen, then Cancel: both copies go.
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    ASSERT_TRUE(choose("a.png"));
    ASSERT_TRUE(choose("b.png"));
    // Choosing again does not remove the first copy; both wait for the panel to close.
    EXPECT_EQ(stagedFiles().size(), 2);
    editor->cancel();
    EXPECT_EQ(stagedFiles(), QStringList());

    // Saved: the copy the save stores goes once it is stored, the replaced one with the panel.
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    ASSERT_TRUE(choose("a.png"));
    ASSERT_TRUE(choose("b.png"));
    saveAndWait(editor, [&] { editor->save(); });
    EXPECT_EQ(model->errorMessageText(), "");
    EXPECT_EQ(stagedFiles(), QStringList());
    ASSERT_TRUE(song("First")->albumArtURL);
    QFile stored(*song("First")->albumArtURL);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The picture chosen last is the one stored, and byte for byte, so it is copied and not
    // encoded again.
    EXPECT_EQ(stored.readAll(), blue);

    // Another panel taking the editor's place, then closed: the copy goes.
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    ASSERT_TRUE(choose("a.png"));
    view->openArtistEditor("other");
    // Switching panels keeps the album draft, and the draft still needs its copy.
    EXPECT_EQ(stagedFiles().size(), 1);
    view->closeSidePanel();
    EXPECT_EQ(stagedFiles(), QStringList());

    // A staging that ends after the panel closed leaves nothing either.
    ASSERT_TRUE(panels->openAlbumEditor("band", "record"));
    QSignalSpy late(editor, &AlbumEditorModel::stagingFinished);
    editor->chooseFile(QUrl::fromLocalFile(images + "/a.png"));
    editor->cancel();
    // Checked after the signal, because a folder looked at earlier could be empty simply because
    // the copy had not been written yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !late.isEmpty(); }, 20000));
    EXPECT_EQ(stagedFiles(), QStringList());

    // Copies a session left behind when it ended with the panel open go at the next start.
    writeFile(albumArtStagingDirectory() + "/staged-0A1B2C3D-0000-4000-8000-000000000000.png", red);
    // A file without the staged- prefix, to show that the clean-up goes by name and does not empty
    // the folder.
    writeFile(albumArtStagingDirectory() + "/notes.txt", "not ours");
    // The old controller is destroyed before the new one is made, as between two sessions; a plain
    // assignment would have both alive for a moment. The clean-up is part of the start, so the
    // folder can be checked right after construction. The `editor` pointer came from the old
    // controller and must not be used any more.
    panels.reset();
    panels = std::make_unique<PanelsController>(view.get());
    EXPECT_EQ(stagedFiles(), QStringList{"notes.txt"});
}

// Whatever stops a restore (no backup, nothing to restore, a backup that cannot be read) is said
// under a title of its own, never as a failed scan.
TEST_F(PanelEditorsTest, ARestoreThatRestoresNothingIsShownUnderATitleOfItsOwn)
{
    // The launch's look-ups save what they find (behind a backup of their own) before the cases
    // write the library and the backups they are about.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLookingUp(); }, 30000));
    PreferencesModel* preferences = panels->preferences();
    // Starts a restore and waits for its end, whatever the outcome. The result says that it
    // finished, not that something was restored.
    const auto restore = [&] {
        QSignalSpy done(preferences, &PreferencesModel::restoreFinished);
        preferences->restoreBackup();
        return QTest::qWaitFor([&] { return !done.isEmpty(); }, 20000);
    };
    const QString database = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    struct Case {
        const char* name;
        std::function<void()> setUp; // the backups the restore finds
        QString message;             // how the message starts
    };
    const QList<Case> cases{
        {"no backup at all", [] {}, QStringLiteral("No metadata backup is available yet.")},
        {"every backup matches the library",
         [&] {
             // A backup taken of the library as it stands has nothing in it that differs, so there
             // is nothing to go back to.
             auto store = LocalLibraryStore::openBlocking(database);
             (void)await(store->createMetadataBackup(QStringLiteral("test"), true));
         },
         QStringLiteral("Every metadata backup matches the library as it is now")},
        {"the only backup that differs holds no songs",
         [&] {
             auto store = LocalLibraryStore::openBlocking(database);
             // The order makes the case: the songs are read, the library is emptied, the backup is
             // taken of the empty library, and the songs are put back. The library then has its
             // four songs again while the one backup holds none.
             const QList<LocalTrack> songs = await(store->loadLibrarySnapshot()).tracks;
             await(store->replaceScannedTracks(music, {}));
             (void)await(store->createMetadataBackup(QStringLiteral("test"), true));
             await(store->replaceScannedTracks(music, songs));
         },
         QStringLiteral("The only metadata backups that differ from the library hold no songs.")},
        {"the newest backup cannot be read",
         [&] {
             auto store = LocalLibraryStore::openBlocking(database);
             // The backup is made properly first, so it has a name and place the restore will
             // find, and is then overwritten with text that is no database.
             const QString path = await(store->createMetadataBackup(QStringLiteral("test"), false));
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("not a backup");
         },
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case finds only the backups it makes (a restore's safety backup included).
        QDir backups(AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        for (const QString& name : backups.entryList(QDir::Files))
            ASSERT_TRUE(backups.remove(name));
        // An ASSERT that fails inside the lambda would leave just the lambda. This wrapper notices
        // it and ends the test, so no restore runs on a half-made case.
        ASSERT_NO_FATAL_FAILURE(c.setUp());
        QSignalSpy alert(view.get(), &ContentView::scannerErrorChanged);
        ASSERT_TRUE(restore());
        EXPECT_TRUE(view->scannerErrorAlertIsPresented());
        // Cases may give the same title one after the other, so the signal shows that this restore
        // raised the alert.
        EXPECT_GE(alert.count(), 1);
        // The last case names no message and accepts whatever text comes, since a string always
        // starts with an empty one. Its title is still checked.
        EXPECT_TRUE(view->scannerErrorMessage().startsWith(c.message)) << view->scannerErrorMessage().toStdString();
        EXPECT_EQ(view->scannerErrorTitle(), "Backup Not Restored") << view->scannerErrorMessage().toStdString();
        // A restore that finds nothing usable must leave the library as it was, with its four
        // songs.
        EXPECT_EQ(model->tracks().size(), 4);
        // Without this, the next case would find the alert already presented and could pass
        // without raising its own.
        view->dismissScannerError();
    }

    // A failure of another kind has the usual title.
    model->reportError(QStringLiteral("Something else went wrong."));
    // The backup title belongs to that one failure and must not stick to the next error.
    EXPECT_EQ(view->scannerErrorTitle(), "Library Scan Failed");
}

// ---------------------------------------------------------------- album renames

namespace {

// One save in the album editor, opened on the album as the window shows it.
struct EditorStep {
    const char* album = nullptr; // nullptr: a later scan adds a real album "Morning Light"
    // A null name or year is not typed at all, so the field stays as the editor filled it in on
    // opening.
    const char* name = nullptr;  // typed album name
    const char* year = nullptr;  // typed year
    int picture = 0;             // a picture chosen in the editor (its number), 0 for none
};

// A row of saves in the editor and the albums they must leave behind. The albums are listed in
// name order, because the code that reads them back goes through a QMap, which sorts by key.
struct EditorRenameCase {
    const char* label;
    QList<EditorStep> steps;
    QStringList albums; // Band's albums afterwards: "name: songs, year, artwork"
};

// Checks album renames by turning each state of the library into short lines of text, one per
// album, and comparing those. The same text is built from the window's groups, the model's tracks
// and a reopened store, so a value lost on the way between them shows up as a difference.
class AlbumRenameTest : public PanelLibraryFixture {
protected:
    void SetUp() override
    {
        PanelLibraryFixture::SetUp();
        images = makeTempDir("images");
        seed(library(false));
        start();
    }

    // What a scan finds, without edits. With the flag set, the folder also holds a real album with
    // the name some cases use as a passing one. "Record Extras" begins with "Record", so matching
    // albums by the start of their name would mix them up. The cache: covers are plain labels with
    // no files behind them.
    QList<LocalTrack> library(bool withMorningLight) const
    {
        QList<LocalTrack> songs{makeSong(music, "r1.mp3", "R1", "Band", "Record", 2001, 1, 200, QString("cache:record")),
                                makeSong(music, "r2.mp3", "R2", "Band", "Record", 2001, 2, 200, QString("cache:record")),
                                makeSong(music, "x1.mp3", "X1", "Band", "Record Extras", 2003, 1, 200,
                                         QString("cache:extras")),
                                makeSong(music, "f1.mp3", "F1", "Band", "First Light", 1999, 1, 200, QString("cache:first")),
                                makeSong(music, "f2.mp3", "F2", "Band", "First Light", 1999, 2, 200, QString("cache:first")),
                                makeSong(music, "o1.mp3", "O1", "Other", "Set", 2010, 1, 200, QString("cache:set"))};
        if (withMorningLight)
            songs << makeSong(music, "m1.mp3", "M1", "Band", "Morning Light", 2012, 1, 200, QString("cache:morning"));
        return songs;
    }

    // Back to the scanned library without any edit.
    void reset()
    {
        {
            // A direct connection, because the override tables have to be emptied by hand. The
            // block ends its life before the model reads the store again.
            LibraryDatabase db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")),
                               AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
            // Edits live in the override tables and outlast a new scan, which the later-scan step
            // relies on. Replacing the songs alone would therefore not undo them.
            db.connection().exec("DELETE FROM album_overrides; DELETE FROM track_overrides;");
            db.replaceScannedTracks(music, library(false));
        }
        // The pictures go with the rows that named them, since each case ends by counting the
        // files in this folder.
        QDir(albumOverridesDirectory()).removeRecursively();
        // Picture numbers start again at 1 in each case, so the lists they index have to be empty.
        pictures.clear();
        shownReferences.clear();
        QCoro::waitFor(model->reloadLibraryFromStore());
    }

    // Turns a cover into a name that expectations can spell out. No cover gives "-", a reference
    // outside the overrides folder stays as it is, such as "cache:record", and a file in that
    // folder is recognised by its bytes, so its generated name does not matter. A file that cannot
    // be opened gets a label of its own and fails the comparison visibly.
    QString artworkLabel(const std::optional<QString>& reference) const
    {
        if (!reference)
            return QStringLiteral("-");
        if (!reference->startsWith(albumOverridesDirectory() + QLatin1Char('/')))
            return *reference;
        QFile file(*reference);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("missing picture");
        const QByteArray bytes = file.readAll();
        // The list counts from 0 and the labels from 1: bytes matching the second chosen picture
        // give "picture 2".
        for (qsizetype i = 0; i < pictures.size(); ++i)
            if (pictures[i] == bytes)
                return QStringLiteral("picture %1").arg(i + 1);
        return QStringLiteral("another picture");
    }

    // One line for an album, such as "Record: 3, 2005, picture 1". Different covers within it are
    // joined by a plus sign, so a picture that reached just part of the songs would read "picture
    // 1+cache:extras".
    QString summary(const QString& album, const QList<LocalTrack>& songs) const
    {
        std::optional<qint64> year;
        QStringList art;
        for (const LocalTrack& t : songs) {
            // The latest year stands for the album and songs without one are passed over: 2001,
            // 2001 and 2003 give 2003.
            if (t.albumYear && (!year || *t.albumYear > *year))
                year = t.albumYear;
            if (!art.contains(artworkLabel(t.albumArtURL)))
                art << artworkLabel(t.albumArtURL);
        }
        return QStringLiteral("%1: %2, %3, %4")
            .arg(album)
            .arg(songs.size())
            .arg(year ? QString::number(*year) : QStringLiteral("-"), art.join('+'));
    }

    // Groups Band's songs by the album name stored on them. The map puts the names in order, with
    // "Record" before "Record Extras", whatever order the songs came in.
    QStringList albumsOf(const QList<LocalTrack>& tracks) const
    {
        QMap<QString, QList<LocalTrack>> albums;
        for (const LocalTrack& t : tracks)
            if (t.artist == "Band")
                albums[t.album] << t;
        QStringList out;
        for (auto it = albums.cbegin(); it != albums.cend(); ++it)
            out << summary(it.key(), it.value());
        return out;
    }

    // The same lines as albumsOf, but taken from the groups the window shows, where the name comes
    // from the group and not from its songs. The map gives both lists the same order, so they can
    // be compared as text.
    QStringList windowAlbums() const
    {
        QMap<QString, QString> byName;
        for (const ArtistGroup& group : browsing->groupedTracks())
            if (group.key == "band")
                for (const AlbumGroup& album : group.albums)
                    byName.insert(album.album, summary(album.album, album.tracks));
        return byName.values();
    }

    // Finds an album by the name on screen and returns a copy, which stays valid when a save makes
    // the browsing state build its groups again.
    std::optional<AlbumGroup> shownAlbum(const QString& name) const
    {
        for (const ArtistGroup& group : browsing->groupedTracks())
            if (group.key == "band")
                for (const AlbumGroup& album : group.albums)
                    if (album.album == name)
                        return album;
        return std::nullopt;
    }

    // Carries out one step and waits until its effect has arrived. ASSERT failures leave just this
    // function, so the caller has to ask for them before it goes on.
    void run(const EditorStep& step)
    {
        if (!step.album) {
            // Plays a later scan: the songs are replaced through a separate store while the edits
            // saved so far stay, and the model then reads the library again.
            auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
            await(store->replaceScannedTracks(music, library(true)));
            QCoro::waitFor(model->reloadLibraryFromStore());
            return;
        }
        const auto album = shownAlbum(QString::fromLatin1(step.album));
        ASSERT_TRUE(album) << step.album;
        // The key is taken from the group found by its shown name, because after a rename it
        // cannot be worked out from the name the test knows.
        ASSERT_TRUE(panels->openAlbumEditor("band", album->key));
        AlbumEditorModel* editor = panels->albumEditor();
        if (step.name)
            editor->setAlbumName(QString::fromLatin1(step.name));
        if (step.year)
            editor->setReleaseYear(QString::fromLatin1(step.year));
        if (step.picture) {
            // Pictures must be numbered 1, 2 and so on within a case, since the number also says
            // where the bytes are found in the list.
            ASSERT_EQ(pictures.size(), step.picture - 1);
            // The number sets the hue, 60 for the first and 120 for the second, so the bytes
            // differ. Hues end below 360, which leaves room for five pictures.
            pictures << pictureBytes("PNG", QColor::fromHsv(60 * step.picture, 200, 200));
            const QString file = images + QStringLiteral("/cover-%1.png").arg(step.picture);
            writeFile(file, pictures.last());
            QSignalSpy staged(editor, &AlbumEditorModel::stagingFinished);
            editor->chooseFile(QUrl::fromLocalFile(file));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !staged.isEmpty(); }, 20000));
            // An empty path would mean the picture was refused, and the save would then pass
            // without testing it.
            ASSERT_FALSE(staged.first().first().toString().isEmpty());
        }
        // Made after the staging and before save(), so that a save which ends during the call is
        // still seen.
        QSignalSpy saved(editor, &AlbumEditorModel::saveFinished);
        editor->save();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !saved.isEmpty(); }, 20000));
        ASSERT_EQ(model->errorMessageText(), "");
        if (step.picture) {
            // The window gets a picture it has not shown before, so no cached image stands in.
            const auto shown = shownAlbum(QString::fromLatin1(step.name ? step.name : step.album));
            // The lookup uses the new name when this step also renamed the album. Without a shown
            // song there would be no reference to compare.
            ASSERT_TRUE(shown && !shown->tracks.isEmpty());
            const QString reference = shown->tracks.first().albumArtURL.value_or(QString());
            EXPECT_EQ(artworkLabel(reference), QStringLiteral("picture %1").arg(step.picture));
            EXPECT_FALSE(shownReferences.contains(reference)) << reference.toStdString();
            shownReferences << reference;
        }
    }

    QString images;
    QList<QByteArray> pictures;
    // The references seen so far in this case. One that comes back with new content would let an
    // image cached under it show the old picture.
    QStringList shownReferences;
};

} // namespace

TEST_F(AlbumRenameTest, RenamesKeepOtherAlbumsValuesAndSongsAndNewPicturesShowAtOnce)
{
    using S = EditorStep;
    // In the first case "Record" already has 2005 and picture 1 saved when "Record Extras" takes
    // its name. The saved values win over the newcomer's 2003 and cache:extras, giving three
    // songs. In the second, 1990 is typed under the passing name and must go back with the two
    // songs to "First Light", while the real "Morning Light" of the later scan keeps its own 2012
    // and cover. The last case asks the same of pictures: the second replaces the first and
    // returns with the songs.
    const EditorRenameCase cases[] = {
        {"Record Extras merged into Record, which has a saved year and picture",
         {S{"Record", nullptr, "2005", 1}, S{"Record Extras", "Record"}},
         {"First Light: 2, 1999, cache:first", "Record: 3, 2005, picture 1"}},
        {"First Light -> Morning Light -> First Light, then a real Morning Light",
         {S{"First Light", "Morning Light", "1990"}, S{"Morning Light", "First Light"}, S{}},
         {"First Light: 2, 1990, cache:first", "Morning Light: 1, 2012, cache:morning", "Record: 2, 2001, cache:record",
          "Record Extras: 1, 2003, cache:extras"}},
        {"a second picture replaces the first",
         {S{"First Light", nullptr, nullptr, 1}, S{"First Light", nullptr, nullptr, 2}},
         {"First Light: 2, 1999, picture 2", "Record: 2, 2001, cache:record", "Record Extras: 1, 2003, cache:extras"}},
        {"pictures and a name on the way, back, then a real Morning Light",
         {S{"First Light", "Morning Light", nullptr, 1}, S{"Morning Light", nullptr, nullptr, 2},
          S{"Morning Light", "First Light"}, S{}},
         {"First Light: 2, 1999, picture 2", "Morning Light: 1, 2012, cache:morning", "Record: 2, 2001, cache:record",
          "Record Extras: 1, 2003, cache:extras"}},
    };
    for (const EditorRenameCase& c : cases) {
        SCOPED_TRACE(c.label);
        reset();
        for (const EditorStep& step : c.steps) {
            run(step);
            // A fatal failure in run() ends that function alone. Going on would run the remaining
            // steps on a state they were not written for and hide the first cause.
            if (HasFatalFailure())
                return;
        }
        // Joined into one text, so a failure prints the whole set of albums side by side.
        const std::string expected = c.albums.join(" / ").toStdString();
        EXPECT_EQ(windowAlbums().join(" / ").toStdString(), expected) << "window";
        EXPECT_EQ(albumsOf(model->tracks()).join(" / ").toStdString(), expected) << "model";
        auto reopened = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        const QList<LocalTrack> saved = await(reopened->loadLibrarySnapshot()).tracks;
        EXPECT_EQ(albumsOf(saved).join(" / ").toStdString(), expected) << "reopened";
        // The other artist's album is edited in no case, so its line must still be the scanned
        // one.
        for (const LocalTrack& t : saved) {
            if (t.artist == "Other")
                EXPECT_EQ(summary(t.album, {t}), "Set: 1, 2010, cache:set");
        }

        // Every chosen picture is kept (backups may still name a replaced one), the shown ones among
        // them; no staged copy is left.
        QSet<QString> shownPictures;
        for (const LocalTrack& t : saved)
            if (t.albumArtURL && t.albumArtURL->startsWith(albumOverridesDirectory()))
                shownPictures.insert(QFileInfo(*t.albumArtURL).fileName());
        // After a case without pictures the folder may not exist, as reset() removes it; the list
        // is then empty and matches the count of 0.
        const QStringList kept = QDir(albumOverridesDirectory()).entryList(QDir::Files | QDir::Hidden);
        const QSet<QString> keptSet(kept.cbegin(), kept.cend());
        // Asks whether the shown names are a subset of the kept ones, so a replaced picture that
        // is still there does not fail it.
        EXPECT_TRUE(keptSet.contains(shownPictures));
        // Counts the steps that chose a picture: two in the last case, though one picture is shown
        // at the end.
        const auto chosen = std::count_if(c.steps.begin(), c.steps.end(), [](const EditorStep& s) { return s.picture != 0; });
        EXPECT_EQ(kept.size(), chosen);
        EXPECT_EQ(QDir(albumArtStagingDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

// ---------------------------------------------------------------- collections

class CollectionPanelsTest : public PanelLibraryFixture {
protected:
    void SetUp() override
    {
        PanelLibraryFixture::SetUp();
        // Three songs of 60 seconds on one album, which is where the totals 3:00 and 2:00 in the
        // tests below come from.
        seed({makeSong(music, "a.mp3", "Alpha", "Band", "Record", 2001, 1, 60),
              makeSong(music, "b.mp3", "Beta", "Band", "Record", 2001, 2, 60),
              makeSong(music, "c.mp3", "Gamma", "Band", "Record", 2001, 3, 60)});
        start(true);
        browsing->collections()->reload();
    }
    UserCollectionsStore* store() { return browsing->collections(); }
    QString collectionsFile() const { return AppPaths::appDataPath("Collections.json"); }
    // Reads a playlist's order from the file and not from the store, so a check on it also proves
    // that the change was saved. An unknown id gives an empty list, just like a playlist without
    // songs.
    QStringList storedPaths(const QString& id) const
    {
        DiskWriter::shared().flushAll(); // saves are written off the window's thread
        QFile f(collectionsFile());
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
};

TEST_F(CollectionPanelsTest, CreatorStripsTheAllPrefixAndRefusesClashingNames)
{
    CollectionCreatorModel* creator = panels->collectionCreator();
    // The key as the All page has it, with that page's own key in front. The tag must store
    // "band|record", or the same album would have two identities depending on the page it was
    // tagged from.
    view->startNewTagForAlbum("__all_artists__|band|record");
    EXPECT_EQ(creator->title(), "New Album Tag");
    EXPECT_FALSE(creator->canConfirm());
    creator->setName("  Road Trip ");
    EXPECT_TRUE(creator->canConfirm());
    creator->submit();
    ASSERT_EQ(store()->albumTags().size(), 1);
    const AlbumTagCollection tag = store()->albumTags().first();
    EXPECT_EQ(tag.name, "Road Trip");
    EXPECT_EQ(tag.albumIDs, QStringList{"band|record"});
    // Confirming also moves the window to the new tag's page, which is selected like an artist by
    // a prefixed key.
    EXPECT_EQ(browsing->selectedArtistKey(), "__tag__" + tag.id);
    EXPECT_EQ(view->activePanelName(), "");

    // Clash: case-insensitive in the user's locale, per kind.
    view->beginNewCollectionDraft("albumTag");
    creator->setName(QString::fromUtf8("ROAD TRIP"));
    creator->submit();
    EXPECT_EQ(store()->albumTags().size(), 1);
    view->beginNewCollectionDraft("playlist");
    creator->setName("road trip");
    creator->submit();
    EXPECT_EQ(store()->playlists().size(), 1);
    // Renaming to another letter case of its own name is fine.
    view->beginCollectionDraft("albumTag", tag.id, tag.name);
    EXPECT_EQ(creator->title(), "Rename Tag");
    EXPECT_EQ(creator->confirmTitle(), "Save");
    creator->setName("road TRIP");
    creator->submit();
    EXPECT_EQ(store()->albumTags().first().name, "road TRIP");

    // A pending album of a cancelled draft is gone.
    view->startNewTagForAlbum("band|record");
    creator->cancel();
    view->beginNewCollectionDraft("albumTag");
    creator->setName("Empty");
    creator->submit();
    for (const AlbumTagCollection& t : store()->albumTags())
        if (t.name == "Empty")
            EXPECT_TRUE(t.albumIDs.isEmpty());

    // The tag page over the created tag.
    TagPageModel* page = panels->tagPage();
    page->setTagID(tag.id);
    // One album with its three songs of 60 seconds: 180 seconds, written as 3:00.
    EXPECT_EQ(page->summary(), QString::fromUtf8("1 album \u2022 3 songs \u2022 3:00"));
    QList<int> played;
    QList<QString> started;
    // Two callbacks take the player's place: the first is given the song to start, the second the
    // queue and the position in it. `played` notes the queue's size and then that position, so 3
    // and 0 below mean three songs starting from the first.
    panels->setPlayback({[&](const LocalTrack& t, double) { started << t.title; },
                         [&](const QList<LocalTrack>& q, int i) { played << q.size() << i; }});
    page->play();
    EXPECT_EQ(started, QList<QString>{"Alpha"});
    EXPECT_EQ(played, (QList<int>{3, 0}));
    page->removeAlbum(0);
    // With no songs left, the summary drops its time part instead of showing a zero length.
    EXPECT_EQ(page->summary(), QString::fromUtf8("0 albums \u2022 0 songs"));
    EXPECT_FALSE(page->canPlay());
}

TEST_F(CollectionPanelsTest, PlaylistReorderingFollowsTheDragRules)
{
    const QString a = music + "/a.mp3", b = music + "/b.mp3", c = music + "/c.mp3";
    const QString id = *store()->createPlaylist("Mix");
    // Sets the order a, b, c outright, so the moves below start from a known state. The id from
    // createPlaylist is kept, because the page and the stored file are both looked up by it.
    store()->setPlaylists({TrackPlaylist{id, "Mix", {a, b, c}}});
    PlaylistPageModel* page = panels->playlistPage();
    page->setPlaylistID(id);
    ASSERT_EQ(page->tracks().size(), 3);
    EXPECT_TRUE(page->showsOrderToggle());
    EXPECT_EQ(page->beginDrag(c), 0); // not editing: no drag
    page->toggleOrderEditing();
    ASSERT_TRUE(page->isEditingOrder());

    // Drag the third row over the second and the first: two moves, each saved with a backup.
    const QString backups = AppPaths::appDataPath("CollectionBackups");
    const int backupsBefore = int(QDir(backups).entryList(QDir::Files).size());
    // An accepted drag gets a token other than the 0 that means refused, and the calls that follow
    // have to bring it along.
    const int token = page->beginDrag(c);
    EXPECT_EQ(page->draggingPath(), c);
    // The dragged row takes the place of the row it is over, at once and not on the drop: a, b, c
    // becomes a, c, b over b, and then c, a, b over a.
    page->dragEntered(b, id, token);
    EXPECT_EQ(storedPaths(id), (QStringList{a, c, b}));
    page->dragEntered(a, id, token);
    EXPECT_EQ(storedPaths(id), (QStringList{c, a, b}));
    EXPECT_GE(QDir(backups).entryList(QDir::Files).size(), backupsBefore + 2);
    // The order has already changed on the way, so the drop moves nothing more and just ends the
    // drag.
    EXPECT_TRUE(page->performDrop(a, id, token));
    EXPECT_EQ(page->draggingPath(), "");

    // A drag that ends outside any row leaves no dragged row behind.
    const int second = page->beginDrag(b);
    page->endDrag(second);
    EXPECT_EQ(page->draggingPath(), "");
    // Foreign text over a row (no token, or another list's drag) moves nothing.
    page->dragEntered(a, QString(), 0);
    // This token belongs to a drag that has ended, and the list is another one.
    page->dragEntered(a, "other-playlist", second);
    // With a drag now open, the next two calls each get one thing wrong: the right token with
    // another list, then the right list with another token. Both have to match before a row moves.
    const int third = page->beginDrag(b);
    page->dragEntered(a, "other-playlist", third);
    page->dragEntered(a, id, third + 1);
    EXPECT_EQ(storedPaths(id), (QStringList{c, a, b}));
    // Leaving order editing clears the dragged look.
    page->toggleOrderEditing();
    // The third drag was still open when editing was switched off, so this text would not be empty
    // without the clean-up.
    EXPECT_EQ(page->draggingPath(), "");
    EXPECT_FALSE(page->isEditingOrder());

    // Rows: play from the clicked song, removal keeps the page.
    QList<int> played;
    QStringList started;
    panels->setPlayback({[&](const LocalTrack& t, double) { started << t.title; },
                         [&](const QList<LocalTrack>& q, int i) { played << q.size() << i; }});
    // The order is c, a, b, so row 1 is "Alpha". The queue holds the whole list and starts at that
    // position, which leaves the songs before it within reach.
    page->playRow(1);
    EXPECT_EQ(started, QStringList{"Alpha"});
    EXPECT_EQ(played, (QList<int>{3, 1}));
    page->removeRow(0);
    // Row 0 was c, so a and b stay in their order, and their two minutes make up the summary.
    EXPECT_EQ(storedPaths(id), (QStringList{a, b}));
    EXPECT_EQ(page->summary(), QString::fromUtf8("2 songs \u2022 2:00"));
}

TEST_F(CollectionPanelsTest, OverviewsListOpenRenameAndDelete)
{
    CollectionsOverviewModel* tags = panels->tagsOverview();
    EXPECT_TRUE(tags->isEmpty());
    EXPECT_EQ(tags->emptyTitle(), "No Tags Yet");
    // The overview makes nothing itself. It opens the shared creator panel with its own kind set,
    // and the tag appears after that panel is confirmed.
    tags->create();
    EXPECT_EQ(view->activePanelName(), "createCollection");
    EXPECT_EQ(panels->collectionCreator()->kind(), "albumTag");
    panels->collectionCreator()->setName("Jazz");
    panels->collectionCreator()->submit();
    ASSERT_EQ(tags->cards().size(), 1);
    const QVariantMap card = tags->cards().first().toMap();
    EXPECT_EQ(card.value("subtitle").toString(), "0 albums");
    tags->rename(card.value("id").toString());
    // Renaming uses the same panel, filled with the current name. Closing the panel afterwards
    // leaves the tag as it was.
    EXPECT_EQ(panels->collectionCreator()->name(), "Jazz");
    view->closeSidePanel();
    browsing->setSelectedArtistKey("__tags__");
    tags->remove(card.value("id").toString());
    EXPECT_TRUE(tags->isEmpty());
    // Deleting from the overview must leave the user on it and not jump to another page.
    EXPECT_EQ(browsing->selectedArtistKey(), "__tags__");

    CollectionsOverviewModel* lists = panels->playlistsOverview();
    // The playlist is created with its first song and gets the second by a separate call, so the
    // card has to follow both changes.
    const QString id = *store()->createPlaylist("Two", music + "/a.mp3");
    store()->appendTrackToPlaylist(*song("Beta"), id);
    ASSERT_EQ(lists->cards().size(), 1);
    EXPECT_EQ(lists->cards().first().toMap().value("subtitle").toString(), QString::fromUtf8("2 songs \u2022 2:00"));
    lists->open(id);
    EXPECT_EQ(browsing->selectedArtistKey(), "__playlist__" + id);
}

// ---------------------------------------------------------------- preferences and wizard

TEST_F(CollectionPanelsTest, PreferencesRescanStartsAForcedScanAndButtonsFollowTheModel)
{
    PreferencesModel* prefs = panels->preferences();
    EXPECT_EQ(prefs->folderText(), music);
    EXPECT_EQ(prefs->rescanTitle(), "Rescan Library");
    EXPECT_EQ(prefs->chooseFolderTitle(), "Select New Folder");
    EXPECT_TRUE(prefs->libraryButtonsEnabled());
    view->handleOpenPreferences();
    EXPECT_EQ(view->activePanelName(), "settings");
    // The saved songs are not on disk: a forced walk finds the folder empty and saves that.
    QSignalSpy scanned(model.get(), &LibraryScannerViewModel::shownScanIDChanged);
    prefs->rescan();
    // Read without a wait: the panel closes, the scan counts as running and the buttons are off
    // before rescan() returns, so a second click cannot start another scan.
    EXPECT_EQ(view->activePanelName(), "");
    EXPECT_TRUE(model->isScanning());
    EXPECT_FALSE(prefs->libraryButtonsEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 30000));
    EXPECT_TRUE(prefs->libraryButtonsEnabled());
    EXPECT_TRUE(model->tracks().isEmpty()); // walked, not skipped
}

TEST_F(CollectionPanelsTest, PreferencesSettingsNameAndScrollTarget)
{
    PreferencesModel* prefs = panels->preferences();
    QSignalSpy changed(prefs, &PreferencesModel::settingsChanged);
    EXPECT_TRUE(prefs->prefersDarkMode());
    prefs->setPrefersDarkMode(false);
    // The fallback is true, so false can only come from a value that was really stored.
    EXPECT_FALSE(UserDefaults::instance().boolValue("vireo_prefers_dark_mode", true));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(prefs->miniPlayerPosition(), "top_right");
    prefs->setMiniPlayerPosition("bottom_left");
    EXPECT_EQ(prefs->miniPlayerPositionIndex(), 2);
    prefs->setMiniPlayerPosition("middle"); // not an option
    // An unknown position is ignored, and the earlier choice stays instead of falling back to the
    // default.
    EXPECT_EQ(prefs->miniPlayerPosition(), "bottom_left");
    prefs->commitLibraryName("   ");
    // A blank name does not reach listeners as an empty one; the server answers with its default.
    EXPECT_EQ(server->libraryName(), "My Library"); // what listeners see
    prefs->commitLibraryName("  Den  ");
    EXPECT_EQ(server->libraryName(), "Den");
    EXPECT_EQ(prefs->libraryName(), "Den"); // stored trimmed once committed

    // "Show Pairing QR Code" opens the panel with the target set: the panel takes it once.
    view->handleOpenPreferencesShowQRCode();
    EXPECT_EQ(view->activePanelName(), "settings");
    // Taking the target also clears it, so opening the preferences again later does not scroll to
    // the code a second time.
    EXPECT_EQ(prefs->takePendingScrollTarget(), "settings_qr_code");
    EXPECT_EQ(prefs->pendingScrollTarget(), "");
    EXPECT_EQ(prefs->takePendingScrollTarget(), "");
}

TEST_F(CollectionPanelsTest, PolishWizardTextsAndAnswers)
{
    // A summary with no gaps in its metadata. The texts are worked out from these numbers alone,
    // so no scan is needed for the first half of the test.
    LibraryPolishSummary s;
    s.folderPath = "/m";
    s.trackCount = 1234;
    s.albumCount = 3;
    EXPECT_FALSE(polishOffersWork(s));
    EXPECT_EQ(polishDismissTitle(s), "Done");
    EXPECT_EQ(polishIntroduction(s), "Vireo found your music, and the library already looks nicely filled in.");
    const QVariantList figures = polishFigures(s);
    ASSERT_EQ(figures.size(), 4);
    // The separator for thousands depends on the machine's locale, so the expected text is
    // formatted the same way and not spelled out.
    EXPECT_EQ(figures[0].toMap().value("value").toString(), QLocale().toString(1234));
    EXPECT_EQ(figures[3].toMap().value("title").toString(), "Needs Metadata");
    // A single song with gaps is enough to turn the closing text into an offer and "Done" into
    // "Not Now".
    s.incompleteMetadataTrackCount = 1;
    EXPECT_TRUE(polishOffersWork(s));
    EXPECT_EQ(polishDismissTitle(s), "Not Now");
    EXPECT_EQ(polishIntroduction(s),
              "Vireo found your music. Want it to clean up missing metadata before you start listening?");
    // Look-ups that could not reach their services say so, and never that the library is complete.
    for (const qint64 incomplete : {0, 1}) {
        // Runs with no incomplete song and with one, and expects the same text both times:
        // services that could not be reached take precedence over either of the usual
        // introductions. Two names are joined by "and", and the count chooses between "16 songs"
        // and "1 song".
        LibraryPolishSummary unreached = s;
        unreached.incompleteMetadataTrackCount = incomplete;
        unreached.unreachedServices = QStringList{"iTunes", "MusicBrainz"};
        unreached.lookupsPutOffTrackCount = 16;
        EXPECT_EQ(polishIntroduction(unreached), "Vireo found your music, but could not reach iTunes and MusicBrainz. "
                                                 "16 songs will be looked up later, the next time Vireo starts or scans.");
        unreached.unreachedServices = QStringList{"MusicBrainz"};
        unreached.lookupsPutOffTrackCount = 1;
        EXPECT_EQ(polishIntroduction(unreached), "Vireo found your music, but could not reach MusicBrainz. "
                                                 "1 song will be looked up later, the next time Vireo starts or scans.");
    }

    // A completed scan of a new folder presents the sheet; an answer remembers the folder.
    PolishWizardModel* wizard = panels->polishWizard();
    // Real files are needed from here on, as the seeded songs exist just in the database and a
    // scan would find an empty folder. A title and an artist are the tags given.
    for (const QString& name : {"n1.mp3", "n2.mp3", "n3.mp3"})
        makeTone(music + "/" + name, {"-metadata", "title=T" + name, "-metadata", "artist=Band"}, 0.2);
    QSignalSpy presented(wizard, &PolishWizardModel::summaryChanged);
    model->rescanLibrary();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 30000));
    // Offered once the scan's web look-ups have ended too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->finishedScanID() >= 1 && !model->isLookingUp(); }, 60000));
    // The sheet may follow the end of the look-ups by a turn of the event loop, so it is waited
    // for. The message shows the song count, the scan number and the last error, to tell a failed
    // scan from a sheet that was not offered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->isPresented(); }, 5000)) << model->tracks().size() << " " << model->shownScanID() << " "
                                       << model->errorMessageText().toStdString();
    EXPECT_TRUE(wizard->offersPolish()); // no album, year or track number
    wizard->dismiss();
    EXPECT_FALSE(wizard->isPresented());
    // Dismissing counts as an answer, and the folder's path is what is remembered. The second scan
    // is of the same folder, so it ends without the sheet.
    EXPECT_EQ(view->libraryPolishWizardShownFolderPath(), music);
    model->rescanLibrary();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 30000));
    EXPECT_FALSE(wizard->isPresented());
}

} // namespace
