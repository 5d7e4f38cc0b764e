#pragma once
#include "browse/BrowseTypes.h"
#include "library/store/LocalTrack.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "ui/window/PanelTypes.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace vireo {

class ArtworkOptionsModel;
class LibraryScannerViewModel;
class ContentView;
class ImageFileChooser;

// The keys an album edit is stored under. On the all-artists page the group is
// "__all_artists__" and the album key is "<artist key>|<album key>": no song carries those
// keys, so the album's own artist and album keys are used instead.
struct AlbumEditKeys {
    QString artistKey;
    QString albumKey;
};
AlbumEditKeys albumEditKeys(const QString& pageArtistKey, const AlbumGroup& album);

// ---------------------------------------------------------------- track editor
class TrackEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist WRITE setArtist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album WRITE setAlbum NOTIFY draftChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY draftChanged)
    Q_PROPERTY(QString trackNumber READ trackNumber WRITE setTrackNumber NOTIFY draftChanged)
public:
    TrackEditorModel(ContentView* view, LibraryScannerViewModel* library, QObject* parent = nullptr);

    const std::optional<TrackEditDraft>& draft() const;
    bool hasDraft() const { return draft().has_value(); }
    QString artist() const { return draft() ? draft()->artist : QString(); }
    QString album() const { return draft() ? draft()->album : QString(); }
    QString title() const { return draft() ? draft()->title : QString(); }
    QString trackNumber() const { return draft() ? draft()->trackNumber : QString(); }
    void setArtist(const QString& v);
    void setAlbum(const QString& v);
    void setTitle(const QString& v);
    void setTrackNumber(const QString& v);

    void open(const LocalTrack& track);
    // Opens the library song with that path (the pages hand paths to QML).
    Q_INVOKABLE bool openPath(const QString& path);
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();
    void saveFinished();

private:
    ContentView* m_view;
    QPointer<LibraryScannerViewModel> m_library;
};

// ---------------------------------------------------------------- album editor
class AlbumEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album NOTIFY draftChanged)
    Q_PROPERTY(QString albumName READ albumName WRITE setAlbumName NOTIFY draftChanged)
    Q_PROPERTY(QString releaseYear READ releaseYear WRITE setReleaseYear NOTIFY draftChanged)
    Q_PROPERTY(QString artworkCaption READ artworkCaption NOTIFY draftChanged)
    // Save is off while the name is blank: an album keeps a name.
    Q_PROPERTY(bool canSave READ canSave NOTIFY draftChanged)
    Q_PROPERTY(bool showsClearButton READ showsClearButton NOTIFY draftChanged)
    Q_PROPERTY(QString selectedRemoteURL READ selectedRemoteURL NOTIFY draftChanged)
    Q_PROPERTY(bool isDropTargeted READ isDropTargeted WRITE setDropTargeted NOTIFY isDropTargetedChanged)
    Q_PROPERTY(QString chooserNameFilter READ chooserNameFilter CONSTANT)
public:
    AlbumEditorModel(ContentView* view, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                     QObject* parent = nullptr);

    const std::optional<AlbumEditDraft>& draft() const;
    bool hasDraft() const { return draft().has_value(); }
    QString artist() const { return draft() ? draft()->artist : QString(); }
    QString album() const { return draft() ? draft()->album : QString(); }
    QString albumName() const { return draft() ? draft()->albumName : QString(); }
    QString releaseYear() const { return draft() ? draft()->releaseYear : QString(); }
    void setAlbumName(const QString& v);
    void setReleaseYear(const QString& v);
    QString artworkCaption() const;
    // An album that has a name keeps one (an album without one may stay so).
    bool canSave() const
    {
        return draft() && !(draft()->albumName.trimmed().isEmpty() && !draft()->originalAlbumName.trimmed().isEmpty());
    }
    bool showsClearButton() const;
    QString selectedRemoteURL() const;
    bool isDropTargeted() const { return m_dropTargeted; }
    void setDropTargeted(bool v);
    QString chooserNameFilter() const;

    // The artist page's key and display name, and the album card's group.
    void open(const QString& artistKey, const QString& artistName, const AlbumGroup& album);
    Q_INVOKABLE void selectOption(const QString& optionID);
    // "Choose Image": the desktop's chooser (or the window's own dialog) for one picture; the
    // file chosen goes through chooseFile.
    Q_INVOKABLE void chooseImage();
    // The file the chooser returned; its extension is checked, then it is staged.
    Q_INVOKABLE void chooseFile(const QUrl& fileURL);
    // A drop on the drop area: false (refused) when no item is a local file URL; otherwise
    // the first such file is staged when it is an accepted image, else ignored.
    Q_INVOKABLE bool dropURLs(const QList<QUrl>& urls);
    Q_INVOKABLE void clearArtwork();
    Q_INVOKABLE void refreshMetadata();
    // False (nothing saved, panel stays open) while the name is blank.
    Q_INVOKABLE bool save();
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();
    void isDropTargetedChanged();
    void saveFinished();
    // A staging finished (staged path, or empty after a failure).
    void stagingFinished(const QString& stagedPath);

private:
    void stage(const QString& sourcePath);

    ContentView* m_view;
    QPointer<LibraryScannerViewModel> m_library;
    ArtworkOptionsModel* m_options;
    ImageFileChooser* m_ownChooser = nullptr; // when the window brings none
    quint64 m_draftSerial = 0;
    bool m_dropTargeted = false;
    // Copies staged for the open draft: removed when the panel closes; the one a save hands
    // on is removed once that save has copied it.
    QStringList m_stagedCopies;
    // The name of the file each staged copy was made from: the caption shows it, not the copy's.
    QHash<QString, QString> m_stagedFrom;
};

// ---------------------------------------------------------------- artwork fixer
class ArtworkFixerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album NOTIFY draftChanged)
    Q_PROPERTY(QString currentArtworkReference READ currentArtworkReference NOTIFY draftChanged)
    Q_PROPERTY(QString selectedRemoteURL READ selectedRemoteURL NOTIFY draftChanged)
    Q_PROPERTY(bool canApply READ canApply NOTIFY draftChanged)
public:
    ArtworkFixerModel(ContentView* view, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                      QObject* parent = nullptr);

    const std::optional<ArtworkFixDraft>& draft() const;
    bool hasDraft() const { return draft().has_value(); }
    QString artist() const { return draft() ? draft()->artist : QString(); }
    QString album() const { return draft() ? draft()->album : QString(); }
    QString currentArtworkReference() const;
    QString selectedRemoteURL() const;
    bool canApply() const { return draft() && draft()->selectedRemoteArtworkURL; }

    void open(const QString& artistKey, const QString& artistName, const AlbumGroup& album);
    Q_INVOKABLE void selectOption(const QString& optionID);
    Q_INVOKABLE void apply();
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();
    void saveFinished();

private:
    ContentView* m_view;
    QPointer<LibraryScannerViewModel> m_library;
    ArtworkOptionsModel* m_options;
};

// ---------------------------------------------------------------- artist editor
class ArtistEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artistName READ artistName WRITE setArtistName NOTIFY draftChanged)
    // Save is off while the name is blank.
    Q_PROPERTY(bool canSave READ canSave NOTIFY draftChanged)
public:
    static constexpr const char* kEmptyNameMessage = "Artist name cannot be empty.";
    static constexpr const char* kNotSavedTitle = "Artist Not Saved";

    ArtistEditorModel(ContentView* view, LibraryScannerViewModel* library, QObject* parent = nullptr);

    const std::optional<ArtistEditDraft>& draft() const;
    bool hasDraft() const { return draft().has_value(); }
    QString artistName() const { return draft() ? draft()->artistName : QString(); }
    bool canSave() const { return draft() && !draft()->artistName.trimmed().isEmpty(); }
    void setArtistName(const QString& v);

    void open(const ArtistGroup& group);
    // False (panel stays open, message shown) for a blank name.
    Q_INVOKABLE bool save();
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();
    void saveFinished();

private:
    ContentView* m_view;
    QPointer<LibraryScannerViewModel> m_library;
};

} // namespace vireo
