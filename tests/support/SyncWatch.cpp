#include "SyncWatch.h"

#include <dlfcn.h>
#include <mutex>

namespace {
std::mutex recordMutex;
std::vector<vireo::test::SyncCall> record;

void note(bool dataOnly)
{
    std::lock_guard lock(recordMutex);
    record.push_back({std::this_thread::get_id(), dataOnly});
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    note(false);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    note(true);
    return real(fd);
}

namespace vireo::test {

void startSyncRecord()
{
    std::lock_guard lock(recordMutex);
    record.clear();
}

std::vector<SyncCall> syncRecord()
{
    std::lock_guard lock(recordMutex);
    return record;
}

} // namespace vireo::test
