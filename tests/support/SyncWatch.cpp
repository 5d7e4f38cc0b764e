/*
 * Defines fsync, fdatasync, waitpid and wait4 in the test binary, so calls bound to these symbols
 * arrive here first. Each wrapper notes the calling thread and target, then forwards to the next
 * definition and returns its result. One mutex guards the shared list, which is cleared to start a
 * record and copied out to read it.
 */
#include "SyncWatch.h"

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::mutex recordMutex;
std::vector<vireo::test::SyncCall> record;

std::string fileOf(int fd)
{
    char path[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero, so the returned length bounds the string; a failure
    // gives an empty target.
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

void note(bool dataOnly, int fd)
{
    std::string target = fileOf(fd);
    std::lock_guard lock(recordMutex);
    record.push_back({std::this_thread::get_id(), dataOnly, false, std::move(target)});
}

void noteWait(pid_t pid)
{
    std::lock_guard lock(recordMutex);
    record.push_back({std::this_thread::get_id(), false, true, "process " + std::to_string(pid)});
}

template <typename F>
F next(const char* name)
{
    // RTLD_NEXT skips this binary's own definition, which would otherwise call itself without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    note(false, fd);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    note(true, fd);
    return real(fd);
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options)
{
    static const auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    // Noted before the wait, so a blocking or failing call is recorded too; pid -1 gives "process
    // -1".
    noteWait(pid);
    return real(pid, status, options);
}

extern "C" pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage)
{
    static const auto real = next<pid_t (*)(pid_t, int*, int, struct rusage*)>("wait4");
    noteWait(pid);
    return real(pid, status, options, usage);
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
