#pragma once
#include "browse/BrowseTypes.h"
#include "library/store/LocalTrack.h"
#include "metadata/MusicBrainzMetadataService.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace vireo {

class ArtworkOptionsModel;
class LibraryScannerViewModel;
class SidePanelHost;

struct TrackEditDraft {
    LocalTrack track;
    QString artist, album, title, trackNumber;
    QString originalArtist, originalAlbum, originalTitle, originalTrackNumber;
};

struct AlbumEditDraft {
    QString artistKey;
    QString albumKey;
    QString artist;
    QString album;
    QStringList trackPaths;
    QString albumName;
    QString releaseYear;
    std::optional<QString> currentAlbumArtURL;
    std::optional<QString> artOverrideSourceURL; // staged copy (a local path)
    std::optional<QUrl> artOverrideRemoteURL;
    bool clearArtOverride = false;
    QString originalAlbumName;
    QString originalReleaseYear;
};

struct ArtistEditDraft {
    QString artistKey;
    QString originalArtistName;
    QString artistName;
    QStringList trackPaths;
};

struct ArtworkFixDraft {
    QString artistKey;
    QString albumKey;
    QString artist;
    QString album;
    QStringList trackPaths;
    std::optional<QString> currentAlbumArtURL;
    std::optional<QUrl> selectedRemoteArtworkURL;
};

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
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist WRITE setArtist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album WRITE setAlbum NOTIFY draftChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY draftChanged)
    Q_PROPERTY(QString trackNumber READ trackNumber WRITE setTrackNumber NOTIFY draftChanged)
public:
    TrackEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, QObject* parent = nullptr);

    const std::optional<TrackEditDraft>& draft() const { return m_draft; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString artist() const { return m_draft ? m_draft->artist : QString(); }
    QString album() const { return m_draft ? m_draft->album : QString(); }
    QString title() const { return m_draft ? m_draft->title : QString(); }
    QString trackNumber() const { return m_draft ? m_draft->trackNumber : QString(); }
    void setArtist(const QString& v);
    void setAlbum(const QString& v);
    void setTitle(const QString& v);
    void setTrackNumber(const QString& v);

    void open(const LocalTrack& track);
    // Opens the library song with that path (the pages hand paths to QML).
    Q_INVOKABLE bool openPath(const QString& path);
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();
    void clear();

signals:
    void draftChanged();
    void saveFinished();

private:
    SidePanelHost* m_host;
    QPointer<LibraryScannerViewModel> m_library;
    std::optional<TrackEditDraft> m_draft;
};

// ---------------------------------------------------------------- album editor
class AlbumEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album NOTIFY draftChanged)
    Q_PROPERTY(QString albumName READ albumName WRITE setAlbumName NOTIFY draftChanged)
    Q_PROPERTY(QString releaseYear READ releaseYear WRITE setReleaseYear NOTIFY draftChanged)
    Q_PROPERTY(QString artworkCaption READ artworkCaption NOTIFY draftChanged)
    Q_PROPERTY(bool showsClearButton READ showsClearButton NOTIFY draftChanged)
    Q_PROPERTY(QString selectedRemoteURL READ selectedRemoteURL NOTIFY draftChanged)
    Q_PROPERTY(bool isDropTargeted READ isDropTargeted WRITE setDropTargeted NOTIFY isDropTargetedChanged)
    Q_PROPERTY(QString chooserNameFilter READ chooserNameFilter CONSTANT)
public:
    AlbumEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                     QObject* parent = nullptr);

    const std::optional<AlbumEditDraft>& draft() const { return m_draft; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString artist() const { return m_draft ? m_draft->artist : QString(); }
    QString album() const { return m_draft ? m_draft->album : QString(); }
    QString albumName() const { return m_draft ? m_draft->albumName : QString(); }
    QString releaseYear() const { return m_draft ? m_draft->releaseYear : QString(); }
    void setAlbumName(const QString& v);
    void setReleaseYear(const QString& v);
    QString artworkCaption() const;
    bool showsClearButton() const;
    QString selectedRemoteURL() const;
    bool isDropTargeted() const { return m_dropTargeted; }
    void setDropTargeted(bool v);
    QString chooserNameFilter() const;

    // The artist page's key and display name, and the album card's group.
    void open(const QString& artistKey, const QString& artistName, const AlbumGroup& album);
    Q_INVOKABLE void selectOption(const QString& optionID);
    // The file the chooser returned; its extension is checked, then it is staged.
    Q_INVOKABLE void chooseFile(const QUrl& fileURL);
    // A drop on the drop area: false (refused) when no item is a local file URL; otherwise
    // the first such file is staged when it is an accepted image, else ignored.
    Q_INVOKABLE bool dropURLs(const QList<QUrl>& urls);
    Q_INVOKABLE void clearArtwork();
    Q_INVOKABLE void refreshMetadata();
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();
    void clear();

signals:
    void draftChanged();
    void isDropTargetedChanged();
    void saveFinished();
    // A staging finished (staged path, or empty after a failure).
    void stagingFinished(const QString& stagedPath);

private:
    void stage(const QString& sourcePath);

    SidePanelHost* m_host;
    QPointer<LibraryScannerViewModel> m_library;
    ArtworkOptionsModel* m_options;
    std::optional<AlbumEditDraft> m_draft;
    quint64 m_draftSerial = 0;
    bool m_dropTargeted = false;
};

// ---------------------------------------------------------------- artwork fixer
class ArtworkFixerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artist READ artist NOTIFY draftChanged)
    Q_PROPERTY(QString album READ album NOTIFY draftChanged)
    Q_PROPERTY(QString currentArtworkSource READ currentArtworkSource NOTIFY draftChanged)
    Q_PROPERTY(QString selectedRemoteURL READ selectedRemoteURL NOTIFY draftChanged)
    Q_PROPERTY(bool canApply READ canApply NOTIFY draftChanged)
public:
    ArtworkFixerModel(SidePanelHost* host, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                      QObject* parent = nullptr);

    const std::optional<ArtworkFixDraft>& draft() const { return m_draft; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString artist() const { return m_draft ? m_draft->artist : QString(); }
    QString album() const { return m_draft ? m_draft->album : QString(); }
    QString currentArtworkSource() const;
    QString selectedRemoteURL() const;
    bool canApply() const { return m_draft && m_draft->selectedRemoteArtworkURL; }

    void open(const QString& artistKey, const QString& artistName, const AlbumGroup& album);
    Q_INVOKABLE void selectOption(const QString& optionID);
    Q_INVOKABLE void apply();
    Q_INVOKABLE void cancel();
    void clear();

signals:
    void draftChanged();
    void saveFinished();

private:
    SidePanelHost* m_host;
    QPointer<LibraryScannerViewModel> m_library;
    ArtworkOptionsModel* m_options;
    std::optional<ArtworkFixDraft> m_draft;
};

// ---------------------------------------------------------------- artist editor
class ArtistEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY draftChanged)
    Q_PROPERTY(QString artistName READ artistName WRITE setArtistName NOTIFY draftChanged)
public:
    static constexpr const char* kEmptyNameMessage = "Artist name cannot be empty.";

    ArtistEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, QObject* parent = nullptr);

    const std::optional<ArtistEditDraft>& draft() const { return m_draft; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString artistName() const { return m_draft ? m_draft->artistName : QString(); }
    void setArtistName(const QString& v);

    void open(const ArtistGroup& group);
    // False (panel stays open, message shown) for a blank name.
    Q_INVOKABLE bool save();
    Q_INVOKABLE void cancel();
    void clear();

signals:
    void draftChanged();
    void saveFinished();

private:
    SidePanelHost* m_host;
    QPointer<LibraryScannerViewModel> m_library;
    std::optional<ArtistEditDraft> m_draft;
};

} // namespace vireo
