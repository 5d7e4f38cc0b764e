// Watches one folder in a process of its own, so a test can run it under a limit of watches of
// its own (in a user namespace). Prints "watching <folders> <walking: 0 or 1>" once ready, then
// "changed" for every report; the watcher's log goes to standard error.
// Usage: folder_watch_child <folder> <walk interval in ms>
#include "library/pipeline/FolderWatcher.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    vireo::FolderWatcher watcher;
    watcher.setWalkInterval(QByteArray(argv[2]).toInt());
    if (!watcher.start(QString::fromLocal8Bit(argv[1])))
        return 1;
    QObject::connect(&watcher, &vireo::FolderWatcher::changed, [] {
        std::printf("changed\n");
        std::fflush(stdout);
    });
    QObject::connect(&watcher, &vireo::FolderWatcher::ready, [&watcher] {
        std::printf("watching %lld %d\n", static_cast<long long>(watcher.watchedFolders()),
                    watcher.isWalkingInstead() ? 1 : 0);
        std::fflush(stdout);
    });
    return app.exec();
}
