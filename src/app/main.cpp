#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vireo"));
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        const QString dataDir = vireo::AppPaths::ensureAppDataDir();
        qCInfo(lcLibrary, "Data folder: %s", qUtf8Printable(dataDir));
    } catch (const vireo::VireoError& error) {
        std::fprintf(stderr, "vireo: %s\n", qUtf8Printable(error.description()));
        return 1;
    }
    return app.exec();
}
