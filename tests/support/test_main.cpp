#include "TestSupport.h"
#include "platform/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

#ifdef VIREO_TEST_GUI
#include <QGuiApplication>
#endif

int main(int argc, char** argv)
{
    // Keep every run away from the user's real folders, before Qt reads the environment.
    const QString root = vireo::test::scratchRoot();
    const QString runtime = root + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/cache")));
    // No shader cache on disk for the software renderer under X: every run starts with an empty
    // cache anyway, and on a busy machine glibc 2.36's condition variables can hold the render
    // thread for tens of seconds in the signal that hands a compiled shader to the cache's writers.
    qputenv("MESA_SHADER_CACHE_DISABLE", "true");
    // No test starts a sound server of the machine's: with no server to reach, the audio sink
    // would try to start one on every play, sleeping on the window's thread while it waits.
    qputenv("JACK_NO_START_SERVER", "1");
    // One media plugin registry for every test run of this user, as a desktop keeps one in its
    // cache: each run's fresh cache folder would otherwise make the media backend check every
    // plugin on the machine again at its first start, which on a busy machine outlasts the
    // waits of the tests that play. A test of that first start names its own registry.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY_1_0")) {
        const QString registry = QDir::tempPath() + QStringLiteral("/vireo-test-media-registry-%1").arg(::getuid());
        QDir().mkpath(registry);
        QFile::setPermissions(registry, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("GST_REGISTRY_1_0", QFile::encodeName(registry + QStringLiteral("/registry.bin")));
    }
    vireo::test::freshDataHome();
    // A test that forgets to point a service at its fake reaches a closed port here, never the web.
    vireo::ServiceEndpoints closed;
    const QString nowhere = QStringLiteral("http://127.0.0.1:1");
    closed.iTunes = closed.musicBrainz = closed.coverArtArchive = closed.acoustID = closed.discogs = closed.lastFM = nowhere;
    closed.cloudRelay = nowhere;
    vireo::ServiceEndpoints::setDefaults(closed);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    ::testing::InitGoogleTest(&argc, argv);
#ifdef VIREO_TEST_GUI
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    return RUN_ALL_TESTS();
}
