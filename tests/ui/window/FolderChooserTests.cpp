// The library folder chooser: the desktop's chooser through a stand-in XDG portal on a private
// session bus, the in-window dialog when no portal answers, and where the chooser opens.
#include "PrivateSessionBus.h"
#include "StandInPortal.h"
#include "TestSupport.h"

#include "ui/window/QuickFolderChooser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusMetaType>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace vireo;
using namespace vireo::test;

namespace {

FolderChooser::Request scanRequest()
{
    FolderChooser::Request request;
    request.message = QStringLiteral("Choose a folder containing music files.");
    request.prompt = QStringLiteral("Scan Folder");
    return request;
}

struct Answer {
    bool called = false;
    std::optional<QString> folder;
};

} // namespace

// With a portal on the bus its chooser is asked for one folder; its answer (a folder, or
// nothing when cancelled or closed) is the chooser's, and the in-window dialog stays shut.
TEST(FolderChooser, AsksTheDesktopPortal)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString home = makeTempDir(QStringLiteral("chooser-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Music/Jazz")));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());

    struct Case {
        const char* name;
        uint response;
        QString uri;
        std::optional<QString> expected;
    };
    const QString jazz = home + QStringLiteral("/Music/Jazz");
    const QList<Case> cases{
        {"chosen", 0, QUrl::fromLocalFile(jazz).toString(), jazz},
        {"cancelled", 1, QString(), std::nullopt},
        // Escape or the chooser window's close button: still the user's answer.
        {"ended another way", 2, QString(), std::nullopt},
        {"chosen folder that is gone", 0, QUrl::fromLocalFile(home + QStringLiteral("/Gone")).toString(), std::nullopt},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDBusConnection portalBus = bus.connect(QStringLiteral("portal%1").arg(++serial));
        StandInPortal portal(portalBus, c.response, c.uri);
        ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                             QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

        QuickFolderChooser chooser;
        chooser.setPortalBus(bus.connect(QStringLiteral("app%1").arg(serial)));
        Answer answer;
        chooser.chooseFolder(scanRequest(), [&](std::optional<QString> folder) {
            answer.called = true;
            answer.folder = folder;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.called; }, 10000));
        EXPECT_EQ(answer.folder, c.expected);
        EXPECT_FALSE(chooser.isOpen()) << "the in-window dialog was not needed";
        EXPECT_EQ(portal.title, QStringLiteral("Choose a folder containing music files."));
        EXPECT_TRUE(portal.options.value(QStringLiteral("directory")).toBool());
        EXPECT_FALSE(portal.options.value(QStringLiteral("multiple")).toBool());
        EXPECT_EQ(portal.options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("Scan Folder"));
        EXPECT_EQ(portal.options.value(QStringLiteral("current_folder")).toByteArray(),
                  QByteArray(QFile::encodeName(home + QStringLiteral("/Music")) + '\0'));
        portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    }
    qputenv("HOME", savedHome);
}

// Choose Image asks the portal for one picture: a file, not a folder, under an image filter,
// opening in ~/Pictures; the file chosen is the answer (a folder or a missing file is not).
TEST(FolderChooser, AsksThePortalForOnePicture)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString home = makeTempDir(QStringLiteral("image-chooser-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Pictures")));
    const QString picture = home + QStringLiteral("/Pictures/cover #1.png");
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());

    struct Case {
        const char* name;
        QString uri;
        std::optional<QString> expected;
    };
    const QList<Case> cases{
        {"a picture", QUrl::fromLocalFile(picture).toString(), picture},
        {"a folder", QUrl::fromLocalFile(home + QStringLiteral("/Pictures")).toString(), std::nullopt},
        {"a file that is gone", QUrl::fromLocalFile(home + QStringLiteral("/gone.png")).toString(), std::nullopt},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDBusConnection portalBus = bus.connect(QStringLiteral("imageportal%1").arg(++serial));
        StandInPortal portal(portalBus, 0, c.uri);
        ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                             QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

        ImageFileChooser chooser;
        chooser.setPortalBus(bus.connect(QStringLiteral("imageapp%1").arg(serial)));
        Answer answer;
        chooser.chooseImage(QStringLiteral("Choose Artwork"), {QStringLiteral("png"), QStringLiteral("jpg")},
                            {QStringLiteral("image/png"), QStringLiteral("image/jpeg")},
                            [&](std::optional<QString> path) {
                                answer.called = true;
                                answer.folder = path;
                            });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.called; }, 10000));
        EXPECT_EQ(answer.folder, c.expected);
        EXPECT_FALSE(chooser.isOpen());
        EXPECT_FALSE(portal.options.value(QStringLiteral("directory")).toBool());
        EXPECT_FALSE(portal.options.value(QStringLiteral("multiple")).toBool());
        EXPECT_EQ(portal.options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("Choose Artwork"));
        EXPECT_EQ(portal.options.value(QStringLiteral("current_folder")).toByteArray(),
                  QByteArray(QFile::encodeName(home + QStringLiteral("/Pictures")) + '\0'));
        const PortalFilter images{QStringLiteral("Images"),
                                  {{1, QStringLiteral("image/png")}, {1, QStringLiteral("image/jpeg")}}};
        const auto filters = qdbus_cast<QList<PortalFilter>>(portal.options.value(QStringLiteral("filters")));
        EXPECT_EQ(filters, QList<PortalFilter>{images});
        EXPECT_EQ(qdbus_cast<PortalFilter>(portal.options.value(QStringLiteral("current_filter"))), images);
        // No window here (no display): no parent handle to give.
        EXPECT_EQ(portal.parent, QString());
        portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    }

    // Without a portal the in-window dialog is asked for a picture, opening in ~/Pictures, else home.
    ImageFileChooser chooser;
    chooser.setPortalBus(std::nullopt);
    Answer answer;
    chooser.chooseImage(QStringLiteral("Choose Artwork"), {QStringLiteral("png")}, {QStringLiteral("image/png")},
                        [&](std::optional<QString> path) {
                            answer.called = true;
                            answer.folder = path;
                        });
    ASSERT_TRUE(chooser.isOpen());
    EXPECT_TRUE(chooser.choosesFiles());
    EXPECT_EQ(chooser.startFolder(), home + QStringLiteral("/Pictures"));
    EXPECT_EQ(chooser.nameFilters(), QStringList{QStringLiteral("*.png")});
    chooser.finish(picture);
    EXPECT_EQ(answer.folder, picture);
    ASSERT_TRUE(QDir(home + QStringLiteral("/Pictures")).removeRecursively());
    EXPECT_EQ(chooser.startFolder(), home);
    qputenv("HOME", savedHome);
}

// A Response on the request object from any other client is not the user's answer: only the
// portal that was asked is heard. Here another client answers first with a folder of its own.
TEST(FolderChooser, HearsOnlyThePortalItAsked)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString home = makeTempDir(QStringLiteral("chooser-sender"));
    const QString chosen = home + QStringLiteral("/Chosen");
    const QString forged = home + QStringLiteral("/Forged");
    ASSERT_TRUE(QDir().mkpath(chosen));
    ASSERT_TRUE(QDir().mkpath(forged));

    QDBusConnection portalBus = bus.connect(QStringLiteral("askedportal"));
    StandInPortal portal(portalBus, 0, QUrl::fromLocalFile(chosen).toString());
    portal.answersByItself = false;
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    QuickFolderChooser chooser;
    chooser.setPortalBus(bus.connect(QStringLiteral("askingapp")));
    Answer answer;
    chooser.chooseFolder(scanRequest(), [&](std::optional<QString> folder) {
        answer.called = true;
        answer.folder = folder;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.handle.isEmpty(); }, 10000));

    // The other client's Response reaches the bus before the portal's: a round trip on its own
    // connection afterwards makes sure the bus has passed it on first.
    QDBusConnection other = bus.connect(QStringLiteral("otherclient"));
    StandInPortal impostor(other, 0, QUrl::fromLocalFile(forged).toString());
    impostor.handle = portal.handle;
    impostor.respond();
    const QDBusMessage ping = other.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    ASSERT_EQ(ping.type(), QDBusMessage::ReplyMessage);
    portal.respond();

    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.called; }, 10000));
    EXPECT_EQ(answer.folder, chosen);
    portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
}

// The portal's name for a parent window: "x11:<hex id>" on X11, nothing where no such handle exists.
TEST(FolderChooser, NamesTheParentWindowTheWayThePortalReadsIt)
{
    EXPECT_EQ(QuickFileChooser::portalParentWindow(QStringLiteral("xcb"), WId(0x2a00007)), QStringLiteral("x11:2a00007"));
    EXPECT_EQ(QuickFileChooser::portalParentWindow(QStringLiteral("xcb"), WId(0)), QString());
    EXPECT_EQ(QuickFileChooser::portalParentWindow(QStringLiteral("wayland"), WId(0x2a00007)), QString());
    EXPECT_EQ(QuickFileChooser::portalParentWindow(QStringLiteral("offscreen"), WId(7)), QString());
    EXPECT_EQ(QuickFileChooser::portalParentWindow(nullptr), QString());
}

// One chooser at a time: a second request (a quick second click) while one is up opens no
// other, brings the first forward and ends at once with nothing; the first one's answer counts.
// A portal that quits without answering ends its request, so the next click asks again.
TEST(FolderChooser, ASecondRequestBringsTheOpenChooserForward)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString chosen = makeTempDir(QStringLiteral("chooser-once"));
    enum class When { BeforeThePortalAnswersTheCall, WhileThePortalsChooserIsUp, InTheWindowsDialog, PortalQuits };
    const QList<std::pair<const char*, When>> cases{
        {"before the portal answers the call", When::BeforeThePortalAnswersTheCall},
        {"while the portal's chooser is up", When::WhileThePortalsChooserIsUp},
        {"in the window's own dialog", When::InTheWindowsDialog},
        {"the portal quits without answering", When::PortalQuits},
    };
    int serial = 0;
    for (const auto& [name, when] : cases) {
        SCOPED_TRACE(name);
        ++serial;
        const bool withPortal = when != When::InTheWindowsDialog;
        QDBusConnection portalBus = bus.connect(QStringLiteral("onceportal%1").arg(serial));
        StandInPortal portal(portalBus, 0, QUrl::fromLocalFile(chosen).toString());
        portal.answersByItself = false;
        if (withPortal) {
            ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                                 QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        }
        QuickFolderChooser chooser;
        if (withPortal)
            chooser.setPortalBus(bus.connect(QStringLiteral("onceapp%1").arg(serial)));
        else
            chooser.setPortalBus(std::nullopt);
        QSignalSpy forward(&chooser, &QuickFileChooser::broughtForward);
        Answer first;
        Answer second;
        chooser.chooseFolder(scanRequest(), [&](std::optional<QString> folder) {
            first.called = true;
            first.folder = folder;
        });
        if (when == When::WhileThePortalsChooserIsUp) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.handle.isEmpty(); }, 10000));
        }
        if (when == When::PortalQuits) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.handle.isEmpty(); }, 10000));
            portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return first.called; }, 10000)) << "the request waits for a portal that is gone";
            EXPECT_EQ(first.folder, std::nullopt);
            ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        }
        chooser.chooseFolder(scanRequest(), [&](std::optional<QString> folder) {
            second.called = true;
            second.folder = folder;
        });
        if (when == When::PortalQuits) {
            // The next click is a request of its own, answered by the portal.
            ASSERT_TRUE(QTest::qWaitFor([&] { return portal.calls == 2; }, 10000));
            portal.respond();
            ASSERT_TRUE(QTest::qWaitFor([&] { return second.called; }, 10000));
            EXPECT_EQ(second.folder, QFileInfo(chosen).absoluteFilePath());
            EXPECT_EQ(forward.count(), 0);
        } else {
            EXPECT_TRUE(second.called) << "the second request waits";
            EXPECT_EQ(second.folder, std::nullopt);
            EXPECT_FALSE(first.called) << "the chooser up was ended by the second request";
            EXPECT_EQ(forward.count(), 1);
            if (withPortal) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.handle.isEmpty(); }, 10000));
                portal.respond();
            } else {
                EXPECT_TRUE(chooser.isOpen());
                chooser.finish(chosen);
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return first.called; }, 10000));
            EXPECT_EQ(first.folder, QFileInfo(chosen).absoluteFilePath()) << "the first chooser's answer was ignored";
            if (withPortal) {
                EXPECT_EQ(portal.calls, 1) << "a second chooser was opened";
            }
        }
        EXPECT_FALSE(chooser.isPending());
        if (withPortal) {
            portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        }
    }
}

// Without a portal (none on the bus, no bus at all, or one that fails the call) the in-window
// dialog is asked for, and its answer is the chooser's.
TEST(FolderChooser, FallsBackToTheWindowDialog)
{
    // Nothing installed on the machine may answer for the portal here.
    PrivateSessionBus bus(PrivateSessionBus::Activation::None);
    ASSERT_TRUE(bus.isRunning());
    const QString folder = makeTempDir(QStringLiteral("chooser-pick"));
    QDBusConnection portalBus = bus.connect(QStringLiteral("failingportal"));
    StandInPortal failing(portalBus, 0, QString());
    failing.failsCalls = true;
    enum class Portal { NoneOnTheBus, NoBus, FailsTheCall };
    for (const Portal portal : {Portal::NoneOnTheBus, Portal::NoBus, Portal::FailsTheCall}) {
        SCOPED_TRACE(portal == Portal::NoneOnTheBus ? "bus without a portal"
                     : portal == Portal::NoBus     ? "no bus"
                                                   : "a portal that fails the call");
        if (portal == Portal::FailsTheCall) {
            ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &failing,
                                                 QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        }
        QuickFolderChooser chooser;
        chooser.setPortalBus(portal == Portal::NoBus ? std::nullopt
                                                     : std::optional<QDBusConnection>(bus.connect(QStringLiteral("noportal"))));
        Answer answer;
        chooser.chooseFolder(scanRequest(), [&](std::optional<QString> chosen) {
            answer.called = true;
            answer.folder = chosen;
        });
        // However long a busy machine takes to tell that no portal answers.
        ASSERT_TRUE(QTest::qWaitFor([&] { return chooser.isOpen(); }, 120000));
        EXPECT_FALSE(answer.called);
        EXPECT_EQ(chooser.prompt(), QStringLiteral("Scan Folder"));
        chooser.finish(QUrl::fromLocalFile(folder).toString());
        EXPECT_TRUE(answer.called);
        EXPECT_EQ(answer.folder, QFileInfo(folder).absoluteFilePath());
        EXPECT_FALSE(chooser.isOpen());
    }
    EXPECT_EQ(failing.calls, 1);
}

// The in-window dialog's rows come from the path itself: names holding '#', '?' or '%' are listed
// as they are; folders first, then the files the filters let through, hidden ones left out.
TEST(FolderChooser, ListsWhatAFolderHoldsWhateverItsNames)
{
    const QString root = makeTempDir(QStringLiteral("chooser-entries"));
    for (const char* name : {"A#1", "b?2", "C%41", "CA", ".hidden"})
        ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + QLatin1String(name) + QStringLiteral("/in")));
    for (const char* name : {"cover #1.PNG", "notes.txt", "x%20.jpg"})
        ASSERT_TRUE(writeFile(root + QStringLiteral("/C%41/") + QLatin1String(name), QByteArray("x")));
    const auto names = [](const QVariantList& entries) {
        QStringList out;
        for (const QVariant& e : entries)
            out << e.toMap().value(QStringLiteral("fileName")).toString() + (e.toMap().value(QStringLiteral("fileIsDir")).toBool() ? "/" : "");
        return out;
    };
    QuickFolderChooser folders;
    EXPECT_EQ(names(folders.entries(root)), (QStringList{"A#1/", "b?2/", "C%41/", "CA/"}));
    EXPECT_EQ(names(folders.entries(root + QStringLiteral("/C%41"))), QStringList{"in/"});
    EXPECT_EQ(folders.entries(root + QStringLiteral("/A#1")).first().toMap().value(QStringLiteral("filePath")).toString(),
              root + QStringLiteral("/A#1/in"));

    ImageFileChooser images;
    images.setPortalBus(std::nullopt);
    images.chooseImage(QStringLiteral("Choose Artwork"), {QStringLiteral("png"), QStringLiteral("jpg")}, {}, [](auto) {});
    EXPECT_EQ(names(images.entries(root + QStringLiteral("/C%41"))), (QStringList{"in/", "cover #1.PNG", "x%20.jpg"}));
    images.finish(QString());
}

// The chooser opens in ~/Music when there is one, else in the home folder (never the working
// folder); typed paths are read with "~" for home.
TEST(FolderChooser, StartsInMusicElseHomeAndReadsTypedPaths)
{
    const QString home = makeTempDir(QStringLiteral("chooser-start"));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toLocal8Bit());
    QuickFolderChooser chooser;
    EXPECT_EQ(chooser.startFolder(), QDir::homePath());
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Music")));
    EXPECT_EQ(chooser.startFolder(), QDir::homePath() + QStringLiteral("/Music"));

    const QString music = QDir::homePath() + QStringLiteral("/Music");
    const QList<std::pair<QString, QString>> typed{
        {QStringLiteral("~/Music"), music},
        {QStringLiteral("~/Music/"), music},
        {QStringLiteral("  ~/Music  "), music},
        {QUrl::fromLocalFile(music).toString(), music},
        {QStringLiteral("~"), QDir::homePath()},
        {QStringLiteral("Music"), QString()}, // relative: never the working folder
        {QStringLiteral("~/Nothing"), QString()},
        {QString(), QString()},
    };
    for (const auto& [text, expected] : typed)
        EXPECT_EQ(chooser.resolveFolder(text), expected) << text.toStdString();

    // A request that names where to start (the library chosen before) opens there while it exists.
    chooser.setPortalBus(std::nullopt);
    const QString library = home + QStringLiteral("/Library");
    ASSERT_TRUE(QDir().mkpath(library));
    for (const auto& [asked, opened] : QList<std::pair<QString, QString>>{
             {library, library}, {home + QStringLiteral("/Gone"), music}, {QString(), music}}) {
        FolderChooser::Request request = scanRequest();
        request.startFolder = asked;
        chooser.chooseFolder(request, [](std::optional<QString>) {});
        ASSERT_TRUE(chooser.isOpen());
        EXPECT_EQ(chooser.requestStartFolder(), opened) << asked.toStdString();
        chooser.finish(QString());
    }
    qputenv("HOME", savedHome);
}

