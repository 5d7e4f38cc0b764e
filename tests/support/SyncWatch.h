#pragma once
// Records which threads ask the kernel to put a file on the disk (fsync, fdatasync), in this
// process and the libraries it loads (Qt's QSaveFile and QSettings, SQLite). The test binary
// that compiles SyncWatch.cpp replaces the C library's two calls with recording ones.
#include <thread>
#include <vector>

namespace vireo::test {

struct SyncCall {
    std::thread::id thread;
    bool dataOnly = false; // fdatasync
};

// Starts a fresh record; calls before it are forgotten.
void startSyncRecord();
// The calls since startSyncRecord().
std::vector<SyncCall> syncRecord();

} // namespace vireo::test
