#pragma once
#include "library/pipeline/FolderChooser.h"
#include "ui/window/QuickFileChooser.h"

namespace vireo {

// The library model's folder chooser: the window's chooser asked for one folder, opening in
// ~/Music (else the home folder).
class QuickFolderChooser : public QuickFileChooser, public FolderChooser {
    Q_OBJECT
public:
    explicit QuickFolderChooser(QObject* parent = nullptr);

    void chooseFolder(const Request& request, Completion done) override;
    // Where the chooser opens: ~/Music when it exists, else the home folder.
    QString startFolder() const;
};

// The album editor's picture chooser: one image file, opening in ~/Pictures (else the home folder).
class ImageFileChooser : public QuickFileChooser {
    Q_OBJECT
public:
    explicit ImageFileChooser(QObject* parent = nullptr);

    // `extensions` in lower case ("png"); `mimeTypes` what the desktop's chooser filters by.
    void chooseImage(const QString& prompt, const QStringList& extensions, const QStringList& mimeTypes,
                     Answer done);
    QString startFolder() const;
};

} // namespace vireo
