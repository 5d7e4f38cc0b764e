#include "ui/panels/PreferencesModel.h"

#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/SidePanelHost.h"

#include <QClipboard>
#include <QCoroTask>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QVariantMap>

namespace vireo {

namespace {
const QStringList kPositionValues{"top_left", "top_right", "bottom_left", "bottom_right"};
const QStringList kPositionLabels{"Top Left", "Top Right", "Bottom Left", "Bottom Right"};
} // namespace

PreferencesModel::PreferencesModel(SidePanelHost* host, LibraryScannerViewModel* library, LocalHTTPServerService* server,
                                   UserDefaults* defaults, QObject* parent)
    : QObject(parent), m_host(host), m_library(library), m_server(server), m_defaults(defaults)
{
    if (library) {
        for (auto signal : {&LibraryScannerViewModel::selectedFolderChanged, &LibraryScannerViewModel::isScanningChanged,
                            &LibraryScannerViewModel::isLoadingLibraryChanged})
            connect(library, signal, this, &PreferencesModel::libraryChanged);
    }
    connect(&this->defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        static const QStringList watched{PreferenceKeys::libraryName, PreferenceKeys::cloudStreamingEnabled,
                                         PreferenceKeys::prefersDarkMode, PreferenceKeys::enableMiniPlayer,
                                         PreferenceKeys::miniPlayerPosition};
        if (watched.contains(key))
            emit settingsChanged();
    });
    if (server)
        connect(server, &LocalHTTPServerService::libraryNameChanged, this, &PreferencesModel::settingsChanged);
}

UserDefaults& PreferencesModel::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::instance();
}

QString PreferencesModel::folderText() const
{
    const QString folder = m_library ? m_library->selectedFolderPath() : QString();
    return folder.isEmpty() ? QStringLiteral("No library folder selected") : folder;
}

QString PreferencesModel::chooseFolderTitle() const
{
    return m_library && m_library->selectedFolder() ? QStringLiteral("Select New Folder")
                                                    : QStringLiteral("Choose Library Folder");
}

QString PreferencesModel::rescanTitle() const
{
    return m_library && m_library->selectedFolder() ? QStringLiteral("Rescan Library") : QStringLiteral("Scan Library");
}

bool PreferencesModel::libraryButtonsEnabled() const
{
    return m_library && !m_library->isLoadingLibrary() && !m_library->isScanning();
}

QString PreferencesModel::libraryName() const
{
    return defaults().string(QLatin1String(PreferenceKeys::libraryName)).value_or(QStringLiteral("My Library"));
}

bool PreferencesModel::cloudStreamingEnabled() const
{
    return defaults().boolValue(QLatin1String(PreferenceKeys::cloudStreamingEnabled), true);
}

void PreferencesModel::setCloudStreamingEnabled(bool on)
{
    if (on != cloudStreamingEnabled() || !defaults().contains(QLatin1String(PreferenceKeys::cloudStreamingEnabled)))
        defaults().setValue(QLatin1String(PreferenceKeys::cloudStreamingEnabled), on);
}

bool PreferencesModel::prefersDarkMode() const
{
    return defaults().boolValue(QLatin1String(PreferenceKeys::prefersDarkMode), true);
}

void PreferencesModel::setPrefersDarkMode(bool on)
{
    if (on != prefersDarkMode() || !defaults().contains(QLatin1String(PreferenceKeys::prefersDarkMode)))
        defaults().setValue(QLatin1String(PreferenceKeys::prefersDarkMode), on);
}

bool PreferencesModel::enableMiniPlayer() const
{
    return defaults().boolValue(QLatin1String(PreferenceKeys::enableMiniPlayer), false);
}

void PreferencesModel::setEnableMiniPlayer(bool on)
{
    if (on != enableMiniPlayer() || !defaults().contains(QLatin1String(PreferenceKeys::enableMiniPlayer)))
        defaults().setValue(QLatin1String(PreferenceKeys::enableMiniPlayer), on);
}

QString PreferencesModel::miniPlayerPosition() const
{
    return defaults().string(QLatin1String(PreferenceKeys::miniPlayerPosition)).value_or(QStringLiteral("top_right"));
}

void PreferencesModel::setMiniPlayerPosition(const QString& position)
{
    if (!kPositionValues.contains(position))
        return;
    if (position != miniPlayerPosition() || !defaults().contains(QLatin1String(PreferenceKeys::miniPlayerPosition)))
        defaults().setValue(QLatin1String(PreferenceKeys::miniPlayerPosition), position);
}

int PreferencesModel::miniPlayerPositionIndex() const
{
    const int i = int(kPositionValues.indexOf(miniPlayerPosition()));
    return i < 0 ? 1 : i; // any other value means top right
}

QVariantList PreferencesModel::positionOptions() const
{
    QVariantList list;
    for (int i = 0; i < kPositionValues.size(); ++i)
        list << QVariantMap{{"label", kPositionLabels[i]}, {"value", kPositionValues[i]}};
    return list;
}

void PreferencesModel::commitLibraryName(const QString& text)
{
    if (m_server)
        m_server->setLibraryName(text);
    else
        defaults().setValue(QLatin1String(PreferenceKeys::libraryName), text.trimmed().isEmpty() ? QStringLiteral("My Library") : text.trimmed());
    emit settingsChanged();
}

void PreferencesModel::chooseFolder()
{
    if (m_library && libraryButtonsEnabled())
        m_library->chooseLibraryFolder();
}

void PreferencesModel::rescan()
{
    if (!m_library || !libraryButtonsEnabled())
        return;
    m_host->closeSidePanel();
    m_library->rescanLibrary();
}

void PreferencesModel::restoreBackup()
{
    if (!m_library || !libraryButtonsEnabled())
        return;
    QCoro::connect(m_library->restoreLatestMetadataBackup(), this, [this] { emit restoreFinished(); });
}

void PreferencesModel::openPreferences()
{
    m_host->setActivePanel(QLatin1String(SidePanel::settings));
}

void PreferencesModel::openPreferencesShowQRCode()
{
    m_host->setActivePanel(QLatin1String(SidePanel::settings));
    if (m_server)
        m_server->ensurePairingCredentials(true);
    setPendingScrollTarget(QLatin1String(kQRCodeAnchor));
}

QString PreferencesModel::takePendingScrollTarget()
{
    const QString target = m_pendingScrollTarget;
    if (!target.isEmpty()) {
        m_pendingScrollTarget.clear();
        emit pendingScrollTargetChanged();
    }
    return target;
}

void PreferencesModel::setPendingScrollTarget(const QString& target)
{
    if (target == m_pendingScrollTarget)
        return;
    m_pendingScrollTarget = target;
    emit pendingScrollTargetChanged();
}

// ---------------------------------------------------------------- pairing rows

PairingSectionModel::PairingSectionModel(LocalHTTPServerService* server, QObject* parent)
    : QObject(parent), m_server(server)
{
    if (!server)
        return;
    for (auto signal : {&LocalHTTPServerService::cloudSourceIDChanged, &LocalHTTPServerService::pairingCodeChanged,
                        &LocalHTTPServerService::pairingQRPayloadChanged, &LocalHTTPServerService::baseURLChanged,
                        &LocalHTTPServerService::cloudQRTokenChanged})
        connect(server, signal, this, &PairingSectionModel::changed);
    connect(&server->defaults(), &UserDefaults::changed, this, &PairingSectionModel::changed);
}

QString PairingSectionModel::vireoID() const
{
    return m_server ? m_server->cloudSourceID() : QString();
}

QString PairingSectionModel::codeText() const
{
    const auto code = m_server ? m_server->pairingCode() : std::nullopt;
    return code && !code->isEmpty() ? *code : QStringLiteral("------");
}

QString PairingSectionModel::quickLink() const
{
    const auto url = m_server ? m_server->cloudQuickLinkURL() : std::nullopt;
    return url && isHttpURL(*url) ? url->toString(QUrl::FullyEncoded) : QString();
}

QString PairingSectionModel::qrPayload() const
{
    return m_server ? m_server->pairingQRPayload().value_or(QString()) : QString();
}

void PairingSectionModel::copyToClipboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->clear();
    clipboard->setText(text);
}

void PairingSectionModel::copyPairingCode()
{
    copyToClipboard(m_server ? m_server->pairingCode().value_or(QString()) : QString());
}

void PairingSectionModel::refreshPairingCode()
{
    if (m_server)
        m_server->regeneratePairingCode();
}

bool PairingSectionModel::openQuickLink()
{
    const QString link = quickLink();
    if (link.isEmpty())
        return false;
    return QDesktopServices::openUrl(QUrl(link));
}

void PairingSectionModel::qrBlockShown()
{
    if (m_server)
        m_server->ensurePairingCredentials(false);
}

} // namespace vireo
