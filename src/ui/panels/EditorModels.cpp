#include "ui/panels/EditorModels.h"

#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/ArtworkStaging.h"
#include "ui/panels/PanelText.h"
#include "ui/panels/SidePanelHost.h"

#include <QCoroTask>
#include <QFileInfo>

namespace vireo {

AlbumEditKeys albumEditKeys(const QString& pageArtistKey, const AlbumGroup& album)
{
    if (pageArtistKey != QLatin1String(kAllArtistsKey))
        return {pageArtistKey, album.key};
    // The composite key is "<artist key>|<album key>"; the artist key of the album's songs
    // tells where it splits even when a name holds a "|".
    if (!album.tracks.isEmpty()) {
        const QString artistKey = normalizedArtistKey(album.tracks.first().artist, NameKeyVariant::Browsing);
        const QString prefix = artistKey + QLatin1Char('|');
        if (album.key.startsWith(prefix))
            return {artistKey, album.key.mid(prefix.size())};
    }
    const qsizetype bar = album.key.indexOf(QLatin1Char('|'));
    if (bar < 0)
        return {pageArtistKey, album.key};
    return {album.key.left(bar), album.key.mid(bar + 1)};
}

// ---------------------------------------------------------------- track editor

TrackEditorModel::TrackEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, QObject* parent)
    : QObject(parent), m_host(host), m_library(library)
{
    connect(host, &SidePanelHost::draftsCleared, this, &TrackEditorModel::clear);
}

#define VIREO_DRAFT_SETTER(Class, setter, field)                                                                       \
    void Class::setter(const QString& v)                                                                               \
    {                                                                                                                  \
        if (!m_draft || m_draft->field == v)                                                                           \
            return;                                                                                                    \
        m_draft->field = v;                                                                                            \
        emit draftChanged();                                                                                           \
    }

VIREO_DRAFT_SETTER(TrackEditorModel, setArtist, artist)
VIREO_DRAFT_SETTER(TrackEditorModel, setAlbum, album)
VIREO_DRAFT_SETTER(TrackEditorModel, setTitle, title)
VIREO_DRAFT_SETTER(TrackEditorModel, setTrackNumber, trackNumber)

void TrackEditorModel::open(const LocalTrack& track)
{
    TrackEditDraft d;
    d.track = track;
    d.artist = d.originalArtist = track.artist;
    d.album = d.originalAlbum = track.album;
    d.title = d.originalTitle = track.title;
    d.trackNumber = d.originalTrackNumber = track.trackNumber ? QString::number(*track.trackNumber) : QString();
    m_draft = d;
    emit draftChanged();
    m_host->setActivePanel(QLatin1String(SidePanel::editTrack));
}

bool TrackEditorModel::openPath(const QString& path)
{
    if (!m_library)
        return false;
    for (const LocalTrack& t : m_library->tracks()) {
        if (t.path() == path) {
            open(t);
            return true;
        }
    }
    return false;
}

void TrackEditorModel::save()
{
    if (!m_draft || !m_library)
        return;
    const TrackEditDraft d = *m_draft;
    const auto artist = changedFieldValue(d.originalArtist, d.artist);
    const auto album = changedFieldValue(d.originalAlbum, d.album);
    const auto title = changedFieldValue(d.originalTitle, d.title);
    const auto number = changedFieldValue(d.originalTrackNumber, d.trackNumber);
    m_host->closeSidePanel();
    QCoro::connect(m_library->saveTrackOverride(d.track, artist, album, title, number), this,
                   [this] { emit saveFinished(); });
}

void TrackEditorModel::cancel()
{
    m_host->closeSidePanel();
}

void TrackEditorModel::clear()
{
    if (!m_draft)
        return;
    m_draft.reset();
    emit draftChanged();
}

// ---------------------------------------------------------------- album editor

AlbumEditorModel::AlbumEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                                   QObject* parent)
    : QObject(parent), m_host(host), m_library(library), m_options(options)
{
    connect(host, &SidePanelHost::draftsCleared, this, &AlbumEditorModel::clear);
}

VIREO_DRAFT_SETTER(AlbumEditorModel, setAlbumName, albumName)
VIREO_DRAFT_SETTER(AlbumEditorModel, setReleaseYear, releaseYear)

QString AlbumEditorModel::artworkCaption() const
{
    if (!m_draft)
        return {};
    if (m_draft->artOverrideSourceURL)
        return QFileInfo(*m_draft->artOverrideSourceURL).fileName();
    if (m_draft->artOverrideRemoteURL)
        return m_draft->artOverrideRemoteURL->toString();
    if (m_draft->currentAlbumArtURL)
        return QStringLiteral("Using current artwork");
    return QStringLiteral("No artwork override selected");
}

bool AlbumEditorModel::showsClearButton() const
{
    return m_draft && (m_draft->artOverrideSourceURL || m_draft->artOverrideRemoteURL);
}

QString AlbumEditorModel::selectedRemoteURL() const
{
    return m_draft && m_draft->artOverrideRemoteURL ? m_draft->artOverrideRemoteURL->toString() : QString();
}

void AlbumEditorModel::setDropTargeted(bool v)
{
    if (v == m_dropTargeted)
        return;
    m_dropTargeted = v;
    emit isDropTargetedChanged();
}

QString AlbumEditorModel::chooserNameFilter() const
{
    return chooserArtworkNameFilter();
}

void AlbumEditorModel::open(const QString& artistKey, const QString& artistName, const AlbumGroup& group)
{
    const LocalTrack* first = group.tracks.isEmpty() ? nullptr : &group.tracks.first();
    const AlbumEditKeys keys = albumEditKeys(artistKey, group);
    AlbumEditDraft d;
    d.artistKey = keys.artistKey;
    d.albumKey = keys.albumKey;
    d.artist = first ? first->artist : artistName;
    d.album = first ? first->album : group.album;
    d.trackPaths = tracksForAlbum(m_library ? m_library->tracks() : QList<LocalTrack>{}, d.artist, d.album, group.tracks);
    d.albumName = d.originalAlbumName = d.album;
    d.releaseYear = d.originalReleaseYear = group.albumYear ? QString::number(*group.albumYear) : QString();
    if (first)
        d.currentAlbumArtURL = first->albumArtURL;
    m_draft = d;
    ++m_draftSerial;
    emit draftChanged();
    m_options->beginLoading(d.artist, d.album);
    m_host->setActivePanel(QLatin1String(SidePanel::editAlbum));
}

void AlbumEditorModel::selectOption(const QString& optionID)
{
    const auto option = m_options->optionWithID(optionID);
    if (!m_draft || !option || !isShowableArtworkOption(*option))
        return;
    m_draft->artOverrideSourceURL.reset();
    m_draft->artOverrideRemoteURL = option->fullsizeURL;
    m_draft->clearArtOverride = false;
    emit draftChanged();
}

void AlbumEditorModel::chooseFile(const QUrl& fileURL)
{
    if (!m_draft || fileURL.isEmpty())
        return;
    const auto file = chosenArtworkFile(fileURL);
    if (!file) {
        if (m_library)
            m_library->reportError(QLatin1String(kArtworkStagingFailedMessage));
        emit stagingFinished(QString());
        return;
    }
    stage(*file);
}

bool AlbumEditorModel::dropURLs(const QList<QUrl>& urls)
{
    const QUrl* first = nullptr;
    for (const QUrl& url : urls) {
        if (url.isLocalFile() && url.host().isEmpty()) {
            first = &url;
            break;
        }
    }
    if (!first)
        return false;
    if (const auto file = droppedArtworkFile(*first); file && m_draft)
        stage(*file);
    return true;
}

void AlbumEditorModel::stage(const QString& sourcePath)
{
    const quint64 serial = m_draftSerial;
    QCoro::connect(stageAlbumArtworkFile(sourcePath), this, [this, serial](std::optional<QString> staged) {
        if (!staged) {
            if (m_library)
                m_library->reportError(QLatin1String(kArtworkStagingFailedMessage));
            emit stagingFinished(QString());
            return;
        }
        // The copy stays on disk; it only joins the draft it was made for.
        if (m_draft && serial == m_draftSerial) {
            m_draft->artOverrideSourceURL = *staged;
            m_draft->artOverrideRemoteURL.reset();
            m_draft->clearArtOverride = false;
            emit draftChanged();
        }
        emit stagingFinished(*staged);
    });
}

void AlbumEditorModel::clearArtwork()
{
    if (!m_draft)
        return;
    m_draft->artOverrideSourceURL.reset();
    m_draft->artOverrideRemoteURL.reset();
    m_draft->clearArtOverride = true;
    emit draftChanged();
}

void AlbumEditorModel::refreshMetadata()
{
    if (!m_draft)
        return;
    const QStringList paths = m_draft->trackPaths;
    m_host->closeSidePanel();
    if (m_library)
        m_library->refreshAlbumMetadata(paths);
}

void AlbumEditorModel::save()
{
    if (!m_draft || !m_library)
        return;
    const AlbumEditDraft d = *m_draft;
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = d.artist;
    edit.album = d.album;
    edit.artistKey = d.artistKey;
    edit.albumKey = d.albumKey;
    edit.trackPaths = d.trackPaths;
    edit.albumName = changedFieldValue(d.originalAlbumName, d.albumName);
    edit.releaseYear = changedFieldValue(d.originalReleaseYear, d.releaseYear);
    edit.artOverrideSourceURL = d.artOverrideSourceURL;
    edit.artOverrideRemoteURL = d.artOverrideRemoteURL;
    edit.clearArtOverride = d.clearArtOverride;
    m_host->closeSidePanel();
    QCoro::connect(m_library->saveAlbumOverride(edit), this, [this] { emit saveFinished(); });
}

void AlbumEditorModel::cancel()
{
    m_host->closeSidePanel();
}

void AlbumEditorModel::clear()
{
    if (!m_draft)
        return;
    m_draft.reset();
    ++m_draftSerial;
    emit draftChanged();
}

// ---------------------------------------------------------------- artwork fixer

ArtworkFixerModel::ArtworkFixerModel(SidePanelHost* host, LibraryScannerViewModel* library,
                                     ArtworkOptionsModel* options, QObject* parent)
    : QObject(parent), m_host(host), m_library(library), m_options(options)
{
    connect(host, &SidePanelHost::draftsCleared, this, &ArtworkFixerModel::clear);
}

QString ArtworkFixerModel::currentArtworkSource() const
{
    return m_draft ? artworkImageSource(m_draft->currentAlbumArtURL) : QString();
}

QString ArtworkFixerModel::selectedRemoteURL() const
{
    return m_draft && m_draft->selectedRemoteArtworkURL ? m_draft->selectedRemoteArtworkURL->toString() : QString();
}

void ArtworkFixerModel::open(const QString& artistKey, const QString& artistName, const AlbumGroup& group)
{
    const LocalTrack* first = group.tracks.isEmpty() ? nullptr : &group.tracks.first();
    const AlbumEditKeys keys = albumEditKeys(artistKey, group);
    ArtworkFixDraft d;
    d.artistKey = keys.artistKey;
    d.albumKey = keys.albumKey;
    d.artist = first ? first->artist : artistName;
    d.album = first ? first->album : group.album;
    d.trackPaths = tracksForAlbum(m_library ? m_library->tracks() : QList<LocalTrack>{}, d.artist, d.album, group.tracks);
    if (first)
        d.currentAlbumArtURL = first->albumArtURL;
    m_draft = d;
    emit draftChanged();
    m_options->beginLoading(d.artist, d.album);
    m_host->setActivePanel(QLatin1String(SidePanel::fixArtwork));
}

void ArtworkFixerModel::selectOption(const QString& optionID)
{
    const auto option = m_options->optionWithID(optionID);
    if (!m_draft || !option || !isShowableArtworkOption(*option))
        return;
    m_draft->selectedRemoteArtworkURL = option->fullsizeURL;
    emit draftChanged();
}

void ArtworkFixerModel::apply()
{
    if (!m_draft || !m_draft->selectedRemoteArtworkURL || !m_library)
        return;
    const ArtworkFixDraft d = *m_draft;
    if (!isHttpURL(*d.selectedRemoteArtworkURL))
        return;
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = d.artist;
    edit.album = d.album;
    edit.artistKey = d.artistKey;
    edit.albumKey = d.albumKey;
    edit.trackPaths = d.trackPaths;
    edit.artOverrideRemoteURL = d.selectedRemoteArtworkURL;
    m_host->closeSidePanel();
    QCoro::connect(m_library->saveAlbumOverride(edit), this, [this] { emit saveFinished(); });
}

void ArtworkFixerModel::cancel()
{
    m_host->closeSidePanel();
}

void ArtworkFixerModel::clear()
{
    if (!m_draft)
        return;
    m_draft.reset();
    emit draftChanged();
}

// ---------------------------------------------------------------- artist editor

ArtistEditorModel::ArtistEditorModel(SidePanelHost* host, LibraryScannerViewModel* library, QObject* parent)
    : QObject(parent), m_host(host), m_library(library)
{
    connect(host, &SidePanelHost::draftsCleared, this, &ArtistEditorModel::clear);
}

VIREO_DRAFT_SETTER(ArtistEditorModel, setArtistName, artistName)

void ArtistEditorModel::open(const ArtistGroup& group)
{
    ArtistEditDraft d;
    d.artistKey = group.key;
    QString name = group.artist;
    if (!group.albums.isEmpty() && !group.albums.first().tracks.isEmpty())
        name = group.albums.first().tracks.first().artist;
    d.originalArtistName = d.artistName = name;
    for (const AlbumGroup& album : group.albums)
        for (const LocalTrack& t : album.tracks)
            d.trackPaths << t.path();
    m_draft = d;
    emit draftChanged();
    m_host->setActivePanel(QLatin1String(SidePanel::editArtist));
}

bool ArtistEditorModel::save()
{
    if (!m_draft || !m_library)
        return false;
    const QString name = m_draft->artistName.trimmed();
    if (name.isEmpty()) {
        m_library->reportError(QLatin1String(kEmptyNameMessage));
        return false;
    }
    const QString key = m_draft->artistKey;
    const QStringList paths = m_draft->trackPaths;
    m_host->closeSidePanel();
    QCoro::connect(m_library->saveArtistNameOverride(name, key, paths), this, [this] { emit saveFinished(); });
    return true;
}

void ArtistEditorModel::cancel()
{
    m_host->closeSidePanel();
}

void ArtistEditorModel::clear()
{
    if (!m_draft)
        return;
    m_draft.reset();
    emit draftChanged();
}

} // namespace vireo
