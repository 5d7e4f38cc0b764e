// Scans the folder given as the only argument and prints what the scanner reported, one line
// each: "report <processed> <total> <message>", then "track <path>". Exit 1 when the scan threw.
// Tests run it where they need the kernel to refuse access to a file (in a user namespace, where
// even root has no rights over files it does not own).
#include "library/scan/LibraryScanner.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc != 2)
        return 2;
    vireo::LibraryScanner::ScanOptions options;
    options.probeProgram = QStringLiteral("/nonexistent/ffprobe");
    const vireo::LibraryScanner::ProgressHook progress = [&](qint64 processed, qint64 total, const QString& message) {
        out << "report " << processed << ' ' << total << ' ' << message << '\n';
    };
    try {
        const QList<vireo::LocalTrack> tracks =
            vireo::LibraryScanner::scanBlocking(QString::fromLocal8Bit(argv[1]), options, {}, progress);
        for (const vireo::LocalTrack& track : tracks)
            out << "track " << track.url << '\n';
    } catch (const std::exception& error) {
        out << "error " << error.what() << '\n';
        return 1;
    }
    return 0;
}
