/*
 * Runs the pairing section's model against a live LocalHTTPServerService bound to the loopback
 * address and checks the QR picture, the address line, the copied code and the quick link. Each
 * test starts from a fresh data home, waits until the server reports a base address, and then
 * builds the model over a plain pointer to it, so the server has to outlive the model. The QR
 * check goes the whole way round: payload from the model, picture from the payload, text read back
 * by the external zbarimg program.
 */
#include "PanelTestSupport.h"
#include "server/LocalHTTPServerService.h"
#include "ui/panels/PairingQRCode.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>

using namespace vireo;
using namespace vireo::test;

namespace {

// What zbarimg reads from the picture, or nothing.
std::optional<QString> decodeQR(const QImage& image)
{
    // zbarimg reads files, so the picture goes through a PNG, which is lossless and keeps the hard
    // module edges.
    const QString file = makeTempDir("qr") + "/code.png";
    if (!image.save(file))
        return std::nullopt;
    QProcess zbar;
    // Raw output leaves out the symbology name that zbarimg otherwise prints before the data, so
    // what arrives can be compared with the payload directly.
    zbar.start(QStringLiteral("zbarimg"), {"--quiet", "--raw", "-Sbinary", file});
    // A program that cannot be started makes waitForFinished return false, so a missing zbarimg
    // and a picture it cannot read both end as nothing.
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0)
        return std::nullopt;
    QByteArray out = zbar.readAllStandardOutput();
    // One newline at most is taken off. Trimming would also eat white space belonging to the
    // payload, and the test compares the two exactly.
    if (out.endsWith('\n'))
        out.chop(1);
    return QString::fromUtf8(out);
}

class PairingPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ServiceEndpoints::reset();
        // Registration goes to a closed port and fails quietly.
        UserDefaults::instance().setValue("mac.cloud.baseURL", "http://connect.127.0.0.1.invalid:9/");
    }

    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // wait keeps the event loop turning while the server starts. EXPECT is used because ASSERT
    // cannot return from a function with a result, so a server that did not come up is still
    // handed back after the failure is recorded.
    std::unique_ptr<LocalHTTPServerService> makeServer()
    {
        LocalServerOptions options;
        options.preferredPort = 0;
        options.listenAddress = QHostAddress::LocalHost;
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !server->baseURL().isEmpty(); }, 5000));
        return server;
    }
};

TEST_F(PairingPanelTest, QRCodeDecodesToThePayloadWithCloudStreamingOnAndOff)
{
    ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty()) << "zbar-tools is needed";
    for (const bool cloud : {true, false}) {
        UserDefaults::instance().setValue("mac.cloud.streamingEnabled", cloud);
        auto server = makeServer();
        PairingSectionModel pairing(server.get());
        pairing.qrBlockShown();
        const QString payload = pairing.qrPayload();
        ASSERT_FALSE(payload.isEmpty()) << cloud;
        // Comparing with the flag checks both directions: the token must be there with streaming
        // on and absent with it off.
        EXPECT_EQ(payload.contains("oneTimePairingToken"), cloud);
        const QImage image = makePairingQRCodeImage(payload);
        ASSERT_FALSE(image.isNull());
        // Every module is a 12 x 12 block of pure black or white.
        EXPECT_EQ(image.width() % 12, 0);
        // A step of 5 is smaller than a 12 pixel module, so no module is skipped: the first is
        // sampled at 0, 5 and 10, the next at 15 and 20.
        for (int y = 0; y < image.height(); y += 5)
            for (int x = 0; x < image.width(); x += 5) {
                const int v = qGray(image.pixel(x, y));
                ASSERT_TRUE(v == 0 || v == 255);
            }
        EXPECT_EQ(decodeQR(image), payload) << cloud;

        // Refreshing the code gives another payload and picture.
        const QString before = pairing.codeText();
        pairing.refreshPairingCode();
        EXPECT_NE(pairing.codeText(), before);
        EXPECT_EQ(pairing.codeText().size(), 6);
        // The payload is read twice here, so two reads with no refresh between them must agree.
        EXPECT_EQ(decodeQR(makePairingQRCodeImage(pairing.qrPayload())), pairing.qrPayload());
    }
}

// Preferences show the address phones reach, with the port in use: when another program holds
// the usual port, the one taken instead, and a note saying so.
TEST_F(PairingPanelTest, ShowsTheAddressWithThePortInUse)
{
    QTcpServer holder; // the usual port, held by someone else
    // The system picks the port, and that number then plays the usual port in the second case, so
    // no fixed port has to be free on the machine.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    struct Case {
        const char* name;
        quint16 preferred;
        bool taken;
    };
    for (const Case& c : {Case{"usual port free", 0, false}, Case{"usual port taken", holder.serverPort(), true}}) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options;
        options.preferredPort = c.preferred;
        options.listenAddress = QHostAddress::LocalHost;
        LocalHTTPServerService server(nullptr, nullptr, options);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server.baseURL().isEmpty(); }, 30000));
        PairingSectionModel pairing(&server);
        const quint16 port = server.serverPort();
        ASSERT_NE(port, 0);
        EXPECT_NE(port, holder.serverPort());
        // The host part is left open. The colon matters: without it an address on port 15000 would
        // pass for port 5000.
        EXPECT_TRUE(pairing.localAddress().endsWith(QStringLiteral(":%1").arg(port))) << pairing.localAddress().toStdString();
        if (c.taken)
            EXPECT_EQ(pairing.localAddressNote(), QStringLiteral("Port %1 is in use by another program, so Vireo listens on port %2.")
                                                      .arg(holder.serverPort())
                                                      .arg(port));
        else
            EXPECT_EQ(pairing.localAddressNote(), QString());
    }
}

TEST_F(PairingPanelTest, CodeCopyAndQuickLink)
{
    UserDefaults::instance().setValue("mac.cloud.streamingEnabled", true);
    UserDefaults::instance().setValue("mac.cloud.baseURL", "https://connect.vireo.invalid/");
    auto server = makeServer();
    PairingSectionModel pairing(server.get());
    EXPECT_EQ(pairing.vireoID(), server->cloudSourceID());
    pairing.copyPairingCode();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), server->pairingCode().value());
    const QString link = pairing.quickLink();
    // The link's host is derived from the base address: connect.vireo.invalid is expected to come
    // out as cloud.vireo.invalid.
    EXPECT_TRUE(link.startsWith("https://cloud.vireo.invalid/?sourceId=")) << link.toStdString();

    // A base address that is not http or https gives no link to open.
    UserDefaults::instance().setValue("mac.cloud.baseURL", "javascript://connect.example/alert(1)");
    EXPECT_EQ(pairing.quickLink(), "");
    EXPECT_FALSE(pairing.openQuickLink());
    UserDefaults::instance().setValue("mac.cloud.baseURL", "file://connect.example/etc");
    EXPECT_EQ(pairing.quickLink(), "");

    UserDefaults::instance().setValue("mac.cloud.streamingEnabled", false);
    EXPECT_EQ(pairing.quickLink(), "");
}

} // namespace
