#pragma once
// Records which threads ask the kernel to put a file on the disk (fsync, fdatasync) or wait for
// a child process (waitpid, wait4), in this process and the libraries it loads (Qt's QSaveFile
// and QSettings, SQLite, GStreamer). The test binary that compiles SyncWatch.cpp replaces the C
// library's calls with recording ones (link it with exported symbols, so libraries loaded later
// find them too).
#include <string>
#include <thread>
#include <vector>

namespace vireo::test {

struct SyncCall {
    std::thread::id thread;
    bool dataOnly = false; // fdatasync
    bool wait = false; // a wait for a child process, not a sync
    std::string target; // the synced file, or the child waited for
};

// Starts a fresh record; calls before it are forgotten.
void startSyncRecord();
// The calls since startSyncRecord().
std::vector<SyncCall> syncRecord();

} // namespace vireo::test
