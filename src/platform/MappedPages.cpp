/*
 * Lists the process's mappings from /proc/self/smaps and uses that list to ask the kernel to page
 * out unmodified LLVM library pages. The parser builds each Mapping from a header line and then
 * marks it from the detail lines below it.
 */
#include "platform/MappedPages.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace vireo {

std::vector<Mapping> ownMappings()
{
    std::vector<Mapping> mappings;
    FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps)
        return mappings;
    mappings.reserve(1024);
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, smaps) > 0) {
        unsigned long start = 0, end = 0;
        char permissions[8] = {};
        int pathAt = 0;
        // %n is not counted in the result, so 3 means both addresses and the permissions were
        // read, and pathAt above 0 that the inode field was passed too. A detail line such as
        // "Rss: 4 kB" fails at the first address.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions, &pathAt) >= 3 && pathAt > 0) {
            std::string path(line + pathAt);
            while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
                path.pop_back();
            mappings.push_back({std::uintptr_t(start), std::uintptr_t(end), permissions, std::move(path), false});
            continue;
        }
        long kib = 0;
        // Detail lines follow their header, so they belong to the last mapping: "Anonymous: 8 kB"
        // marks it as written, "Anonymous: 0 kB" does not.
        if (!mappings.empty()
            && (std::sscanf(line, "Anonymous: %ld", &kib) == 1 || std::sscanf(line, "Private_Dirty: %ld", &kib) == 1
                || std::sscanf(line, "Shared_Dirty: %ld", &kib) == 1 || std::sscanf(line, "Swap: %ld", &kib) == 1)
            && kib > 0)
            mappings.back().written = true;
    }
    std::free(line);
    std::fclose(smaps);
    return mappings;
}

void releaseShaderCompilerPages()
{
    for (const Mapping& mapping : ownMappings()) {
        const std::string::size_type slash = mapping.path.rfind('/');
        const bool compiler = slash != std::string::npos && mapping.path.compare(slash + 1, 7, "libLLVM") == 0;
        // Its code and constants only: the kernel reclaims those pages only where no other
        // process maps them, and writes nothing back.
        if (compiler && mapping.isPrivateFile() && !mapping.isWritable() && !mapping.written)
            ::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_PAGEOUT);
    }
}

} // namespace vireo
