#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vireo {

// One mapping of this process's address space, as the kernel lists it.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions; // "r-xp": read, write, run, private or shared
    std::string path;        // the mapped file; empty or "[heap]"-like for the rest
    bool written = false;    // holds pages of its own: written, anonymous or swapped out

    bool isPrivateFile() const { return permissions.size() == 4 && permissions[3] == 'p' && path.starts_with('/'); }
    bool isWritable() const { return permissions.size() > 1 && permissions[1] == 'w'; }
};

// Every mapping of this process (none when the list cannot be read).
std::vector<Mapping> ownMappings();

// Hands the system the pages of the shader compiler's code (LLVM, which the software renderer
// loads to compile each kind of drawing) that no other process maps: tens of megabytes that run
// only while a new kind of drawing is compiled, which the window's warm-up has done. Nothing is
// lost: a page needed again is read back from the library's file. Safe from any thread.
void releaseShaderCompilerPages();

} // namespace vireo
