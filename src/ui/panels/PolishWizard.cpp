#include "ui/panels/PolishWizard.h"

#include "browse/DashboardFigures.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "platform/UserDefaults.h"
#include "ui/panels/PanelText.h"

#include <QVariantMap>

namespace vireo {

QString libraryAlbumKey(const LocalTrack& track)
{
    return normalizedArtistKey(track.artist, NameKeyVariant::Browsing) + QLatin1Char('|')
        + normalizedAlbumKey(track.album, NameKeyVariant::Browsing);
}

LibraryPolishSummary makeLibraryPolishSummary(const QString& folderPath, const QList<LocalTrack>& tracks)
{
    const DashboardStats stats = computeDashboardStats(tracks);
    LibraryPolishSummary s;
    s.id = QUuid::createUuid();
    s.folderPath = folderPath;
    s.trackCount = tracks.size();
    s.albumCount = stats.albumCount;
    s.missingArtworkAlbumCount = stats.missingArtworkAlbumCount;
    s.incompleteMetadataTrackCount = stats.incompleteMetadataTrackCount;
    return s;
}

PolishWizardModel::PolishWizardModel(LibraryScannerViewModel* library, UserDefaults* defaults, QObject* parent)
    : QObject(parent), m_library(library), m_defaults(defaults)
{
    if (library)
        connect(library, &LibraryScannerViewModel::completedScanIDChanged, this, &PolishWizardModel::presentIfNeeded);
}

UserDefaults& PolishWizardModel::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::instance();
}

QString PolishWizardModel::introduction() const
{
    return offersPolish()
        ? QStringLiteral("Vireo found your music. Want it to clean up missing metadata before you start listening?")
        : QStringLiteral("Vireo found your music, and the library already looks nicely filled in.");
}

QVariantList PolishWizardModel::figures() const
{
    if (!m_summary)
        return {};
    auto figure = [](const char* title, qint64 value, const char* symbol) {
        return QVariantMap{{"title", QString::fromLatin1(title)}, {"value", localizedCount(value)},
                           {"systemImage", QString::fromLatin1(symbol)}};
    };
    return {figure("Tracks", m_summary->trackCount, "music.note"), figure("Albums", m_summary->albumCount, "square.stack"),
            figure("Missing Artwork", m_summary->missingArtworkAlbumCount, "photo"),
            figure("Needs Metadata", m_summary->incompleteMetadataTrackCount, "tag")};
}

bool PolishWizardModel::offersPolish() const
{
    return m_summary && (m_summary->missingArtworkAlbumCount > 0 || m_summary->incompleteMetadataTrackCount > 0);
}

void PolishWizardModel::presentIfNeeded()
{
    if (!m_library || m_library->completedScanID() < 1)
        return;
    const QString folder = m_library->selectedFolderPath();
    const QString shown = defaults().string(QLatin1String(kPolishWizardShownFolderKey)).value_or(QString());
    if (folder.isEmpty() || folder == shown || m_library->tracks().isEmpty())
        return;
    present(makeLibraryPolishSummary(folder, m_library->tracks()));
}

void PolishWizardModel::present(const LibraryPolishSummary& summary)
{
    m_summary = summary;
    emit summaryChanged();
}

void PolishWizardModel::answer()
{
    if (!m_summary)
        return;
    defaults().setValue(QLatin1String(kPolishWizardShownFolderKey), m_summary->folderPath);
    m_summary.reset();
    emit summaryChanged();
}

void PolishWizardModel::polish()
{
    if (!m_summary)
        return;
    answer();
    if (m_library)
        m_library->startFirstRunPolish();
}

void PolishWizardModel::dismiss()
{
    answer();
}

} // namespace vireo
