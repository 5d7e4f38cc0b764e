#pragma once
#include <QString>

namespace vireo {

// A file opened for reading and the path it really has, every link resolved, as the descriptor
// itself tells it: whatever happens to the name afterwards cannot change what was opened.
struct OpenedPath {
    int fd = -1;           // read-only, close-on-exec, never 0 to 2; the caller closes it
    QString resolvedPath;  // empty when the system cannot tell
    int error = 0;         // errno when fd is -1; EXDEV from openInsideFolder for a file elsewhere
};

// Opens without blocking (a FIFO in a file's place cannot hang the open).
OpenedPath openResolved(const QString& path);

// The path with every link resolved; empty when it cannot be resolved (a dangling link, a loop).
QString fullyResolvedPath(const QString& path);

// True when a resolved path lies below a resolved folder (never the folder itself).
bool liesInsideFolder(const QString& resolvedPath, const QString& resolvedFolder);

// openResolved, kept only when the opened file lies inside the folder once links on both sides
// are resolved; otherwise closed again with EXDEV. The folder's resolution is reused for a second.
OpenedPath openInsideFolder(const QString& path, const QString& folder);

} // namespace vireo
