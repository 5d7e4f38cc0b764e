// Stores one chosen picture as an album's override file, as the album editor does, and prints the
// file's path: the tests watch its system calls.
// Usage: override_artwork_writer <picture>
#include "library/pipeline/AlbumOverrideArtwork.h"

#include <QCoreApplication>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    if (argc != 2)
        return 2;
    try {
        const QString path = vireo::storeAlbumOverrideArtwork(QString::fromLocal8Bit(argv[1]), QStringLiteral("Band"),
                                                              QStringLiteral("Record"));
        std::printf("%s\n", qPrintable(path));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
