/*
 * Turns folder and picture requests into the FileRequest of the base chooser, whose choose() shows
 * the dialog and calls the completion once. What is decided here is the mode, the start folder and
 * the filters.
 */
#include "QuickFolderChooser.h"

#include <QFileInfo>

namespace vireo {

QuickFolderChooser::QuickFolderChooser(QObject* parent)
    : QuickFileChooser(parent)
{
}

QString QuickFolderChooser::startFolder() const
{
    return homeFolderOr(QStringLiteral("Music"));
}

void QuickFolderChooser::chooseFolder(const Request& request, Completion done)
{
    FileRequest files;
    files.message = request.message;
    files.prompt = request.prompt;
    // Folders win when a request allows both: files are chosen only if directories are ruled out.
    files.choosesFiles = !request.canChooseDirectories && request.canChooseFiles;
    files.allowsMultipleSelection = request.allowsMultipleSelection;
    // A start folder that is empty, gone or really a file is replaced by the default one.
    files.startFolder = !request.startFolder.isEmpty() && QFileInfo(request.startFolder).isDir() ? request.startFolder
                                                                                              : startFolder();
    choose(files, std::move(done));
}

ImageFileChooser::ImageFileChooser(QObject* parent)
    : QuickFileChooser(parent)
{
}

QString ImageFileChooser::startFolder() const
{
    return homeFolderOr(QStringLiteral("Pictures"));
}

void ImageFileChooser::chooseImage(const QString& prompt, const QStringList& extensions, const QStringList& mimeTypes,
                                   Answer done)
{
    FileRequest files;
    files.message = prompt;
    files.prompt = prompt;
    files.choosesFiles = true;
    files.startFolder = startFolder();
    files.filter.name = tr("Images");
    // The two dialogs filter differently: the portal gets MIME type rules, the in-window dialog
    // gets globs, so "png" becomes "*.png". Both lists have to describe the same formats.
    for (const QString& type : mimeTypes)
        files.filter.rules.append({1, type});
    for (const QString& ext : extensions)
        files.nameFilters << QStringLiteral("*.") + ext;
    choose(files, std::move(done));
}

} // namespace vireo
