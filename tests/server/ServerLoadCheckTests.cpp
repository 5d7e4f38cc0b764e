// A real HTTP client against /health: 1,000 requests over 50 connections, no error, no leaked socket.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace vireo;
using namespace vireo::test;

namespace {
// Counts the descriptors of this process whose /proc/self/fd link points at "socket:[inode]". curl
// runs as a process of its own, so its ends of the connections are not in the number.
int openSocketCount()
{
    int sockets = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // These links name no existing file, and Qt lists such broken links only with QDir::System;
    // without it the sockets would be left out.
    for (const QFileInfo& entry : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.symLinkTarget().contains(QLatin1String("socket:")) || QFile::symLinkTarget(entry.filePath()).contains(QLatin1String("socket:")))
            ++sockets;
    }
    return sockets;
}

} // namespace

TEST(LoadCheck, ThousandHealthRequestsOverFiftyConnections)
{
    const QString curl = findProgram(QStringLiteral("curl"));
    if (curl.isEmpty())
        GTEST_SKIP() << "curl is not installed";
    freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    LocalHTTPServerService server(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !server.baseURL().isEmpty(); }));
    // Taken once the server listens, so its listening socket is already part of the baseline.
    const int socketsBefore = openSocketCount();

    const QString config = makeTempDir(QStringLiteral("load")) + QStringLiteral("/urls.txt");
    QByteArray lines;
    // Each URL needs its own output entry, or the answer's body would land on standard output
    // among the status codes.
    for (int i = 0; i < 1000; ++i)
        lines += "url = \"http://127.0.0.1:" + QByteArray::number(server.serverPort()) + "/health\"\noutput = \"/dev/null\"\n";
    writeFile(config, lines);

    const QStringList arguments{QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--parallel"),
                                QStringLiteral("--parallel-max"), QStringLiteral("50"), QStringLiteral("--max-time"),
                                QStringLiteral("20"), QStringLiteral("--write-out"), QStringLiteral("%{http_code}\\n"),
                                QStringLiteral("--config"), config};
    ProcessOptions options;
    options.timeoutMs = 120000;
    // Waiting this way keeps an event loop turning in this thread while curl runs.
    const ProcessResult result = QCoro::waitFor(runProcess(curl, arguments, options));
    ASSERT_TRUE(result.ok()) << result.standardError.toStdString();
    // Without trimming, the newline after the last code would give a 1001st, empty entry.
    const QList<QByteArray> codes = result.standardOutput.trimmed().split('\n');
    EXPECT_EQ(codes.size(), 1000);
    EXPECT_EQ(codes.count("200"), 1000) << result.standardError.toStdString();

    // Every connection is closed once answered.
    EXPECT_TRUE(waitUntil([&] { return openSocketCount() <= socketsBefore; }, 5000))
        << "open sockets: " << openSocketCount() << ", before: " << socketsBefore;
}
