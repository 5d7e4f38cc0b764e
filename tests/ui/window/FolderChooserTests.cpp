// The library folder chooser: the desktop's chooser through a stand-in XDG portal on a private
// session bus, the in-window dialog when no portal answers, and where the chooser opens.
#include "PrivateSessionBus.h"
#include "TestSupport.h"

#include "ui/window/QuickFolderChooser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// org.freedesktop.portal.FileChooser as a desktop offers it: OpenFile answers with a request
// object at once and reports the user's choice later through that object's Response signal.
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    StandInPortal(QDBusConnection bus, uint response, QString chosenUri)
        : m_bus(std::move(bus)), m_response(response), m_uri(std::move(chosenUri))
    {
    }

    QString title;
    QVariantMap options;

public slots:
    QDBusObjectPath OpenFile(const QString& parentWindow, const QString& dialogTitle, const QVariantMap& dialogOptions,
                             const QDBusMessage& message)
    {
        Q_UNUSED(parentWindow);
        title = dialogTitle;
        options = dialogOptions;
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/')
                               + dialogOptions.value(QStringLiteral("handle_token")).toString();
        QTimer::singleShot(50, this, [this, handle] {
            QDBusMessage signal = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                             QStringLiteral("Response"));
            QVariantMap results;
            if (!m_uri.isEmpty())
                results.insert(QStringLiteral("uris"), QStringList{m_uri});
            signal << m_response << results;
            m_bus.send(signal);
        });
        return QDBusObjectPath(handle);
    }

private:
    QDBusConnection m_bus;
    uint m_response;
    QString m_uri;
};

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
// nothing when cancelled) is the chooser's, and the in-window dialog stays shut.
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

// Without a portal (none on the bus, or no bus at all) the in-window dialog is asked for, and
// its answer is the chooser's.
TEST(FolderChooser, FallsBackToTheWindowDialog)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString folder = makeTempDir(QStringLiteral("chooser-pick"));
    for (const bool withBus : {true, false}) {
        SCOPED_TRACE(withBus ? "bus without a portal" : "no bus");
        QuickFolderChooser chooser;
        chooser.setPortalBus(withBus ? std::optional<QDBusConnection>(bus.connect(QStringLiteral("noportal")))
                                     : std::nullopt);
        Answer answer;
        chooser.chooseFolder(scanRequest(), [&](std::optional<QString> chosen) {
            answer.called = true;
            answer.folder = chosen;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return chooser.isOpen(); }, 10000));
        EXPECT_FALSE(answer.called);
        EXPECT_EQ(chooser.prompt(), QStringLiteral("Scan Folder"));
        chooser.finish(QUrl::fromLocalFile(folder).toString());
        EXPECT_TRUE(answer.called);
        EXPECT_EQ(answer.folder, QFileInfo(folder).absoluteFilePath());
        EXPECT_FALSE(chooser.isOpen());
    }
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
    qputenv("HOME", savedHome);
}

#include "FolderChooserTests.moc"
