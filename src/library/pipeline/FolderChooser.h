#pragma once
#include <QString>
#include <functional>
#include <optional>

namespace vireo {

// What the library model asks of a folder dialog. The window supplies one (a platform file
// dialog); tests supply their own.
class FolderChooser {
public:
    struct Request {
        QString message;                  // "Choose a folder containing music files."
        QString prompt;                   // confirm button: "Scan Folder"
        bool canChooseDirectories = true;
        bool canChooseFiles = false;
        bool allowsMultipleSelection = false;
        bool canCreateDirectories = false;
        QString startFolder;              // where it opens; empty: the chooser's own choice
    };
    using Completion = std::function<void(std::optional<QString> folderPath)>;

    virtual ~FolderChooser() = default;
    // Shows the chooser and calls done once, on the caller's thread, with the chosen folder or
    // nothing when the user dismissed it. May call done before returning.
    virtual void chooseFolder(const Request& request, Completion done) = 0;
};

} // namespace vireo
