/*
 * Backs the preferences panel and its pairing rows with two models that keep no settings of their
 * own. Getters read the window, the library scanner or the server at the moment of the call, and
 * setters and actions hand the work on to them. The constructors funnel the sources' change
 * signals into a few broad ones, so one change makes QML read again each property that shares that
 * signal. The library and server pointers are tested before use, as either object may be missing
 * or go away; the view is a plain pointer and must outlive its model.
 */
#include "ui/panels/PreferencesModel.h"

#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/window/ContentView.h"

#include <QClipboard>
#include <QCoroTask>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QVariantMap>

namespace vireo {

namespace {
// The two lists run in parallel: entry i of one belongs to entry i of the other, so they must be
// changed together. Index 1 is also the fallback of miniPlayerPositionIndex(), so reordering moves
// that default.
const QStringList kPositionValues{"top_left", "top_right", "bottom_left", "bottom_right"};
const QStringList kPositionLabels{"Top Left", "Top Right", "Bottom Left", "Bottom Right"};
} // namespace

PreferencesModel::PreferencesModel(ContentView* view, QObject* parent)
    : QObject(parent), m_view(view), m_library(view->library())
{
    // A braced list compiles here only while its signals share one type; a signal with parameters
    // needs its own connect.
    for (auto signal : {&LibraryScannerViewModel::selectedFolderChanged, &LibraryScannerViewModel::isScanningChanged,
                        &LibraryScannerViewModel::isLoadingLibraryChanged})
        connect(m_library, signal, this, &PreferencesModel::libraryChanged);
    // The name and the mini-player position have no signal of their own in this model, so a change
    // of either also refreshes the switches.
    for (auto signal : {&ContentView::libraryNameChanged, &ContentView::cloudStreamingEnabledChanged,
                        &ContentView::prefersDarkModeChanged, &ContentView::enableMiniPlayerChanged,
                        &ContentView::miniPlayerPositionChanged})
        connect(view, signal, this, &PreferencesModel::settingsChanged);
    connect(view, &ContentView::pendingSettingsScrollTargetChanged, this, &PreferencesModel::pendingScrollTargetChanged);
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
    // Also false without a library. The actions below ask this again themselves, so a call
    // arriving after a scan has begun does nothing.
    return m_library && !m_library->isLoadingLibrary() && !m_library->isScanning();
}

QString PreferencesModel::libraryName() const { return m_view->libraryName(); }
bool PreferencesModel::cloudStreamingEnabled() const { return m_view->cloudStreamingEnabled(); }
void PreferencesModel::setCloudStreamingEnabled(bool on) { m_view->setCloudStreamingEnabled(on); }
bool PreferencesModel::prefersDarkMode() const { return m_view->prefersDarkMode(); }
void PreferencesModel::setPrefersDarkMode(bool on) { m_view->setPrefersDarkMode(on); }
bool PreferencesModel::enableMiniPlayer() const { return m_view->enableMiniPlayer(); }
void PreferencesModel::setEnableMiniPlayer(bool on) { m_view->setEnableMiniPlayer(on); }
QString PreferencesModel::miniPlayerPosition() const { return m_view->miniPlayerPosition(); }

void PreferencesModel::setMiniPlayerPosition(const QString& position)
{
    // A value outside the four is dropped silently: "center" leaves the stored position as it was
    // and no signal follows.
    if (kPositionValues.contains(position))
        m_view->setMiniPlayerPosition(position);
}

int PreferencesModel::miniPlayerPositionIndex() const
{
    // "bottom_left" gives 2; an unknown text gives -1 from indexOf, which becomes 1.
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
    // Stored once per commit; the window hands every stored change to the server, which
    // trims it and uses "My Library" for a blank one.
    m_view->setLibraryName(text);
}

void PreferencesModel::chooseFolder()
{
    if (m_library && libraryButtonsEnabled())
        m_view->requestLibraryFolder();
}

void PreferencesModel::rescan()
{
    // Tested before the panel closes, so a refused rescan leaves the panel open.
    if (!m_library || !libraryButtonsEnabled())
        return;
    m_view->closeSidePanel();
    m_library->rescanLibrary();
}

void PreferencesModel::restoreBackup()
{
    if (!m_library || !libraryButtonsEnabled())
        return;
    // The restore is a coroutine, so this returns before it has finished. With this model as the
    // context, the callback is dropped if the model is destroyed first. The signal carries no
    // result and does not tell whether a backup was restored.
    QCoro::connect(m_library->restoreLatestMetadataBackup(), this, [this] { emit restoreFinished(); });
}

QString PreferencesModel::pendingScrollTarget() const
{
    return m_view->pendingSettingsScrollTargetText();
}

QString PreferencesModel::takePendingScrollTarget()
{
    // Copied before clearing, since the window's text is empty afterwards. If the clearing makes
    // the panel ask again, that nested call finds nothing, sets nothing and so ends there.
    const QString target = m_view->pendingSettingsScrollTargetText();
    if (!target.isEmpty())
        m_view->setPendingSettingsScrollTargetText(QString());
    return target;
}

// ---------------------------------------------------------------- pairing rows

PairingSectionModel::PairingSectionModel(LocalHTTPServerService* server, QObject* parent)
    : QObject(parent), m_server(server)
{
    // Without a server nothing is connected, and the getters give their empty texts or dashes.
    if (!server)
        return;
    for (auto signal : {&LocalHTTPServerService::cloudSourceIDChanged, &LocalHTTPServerService::pairingCodeChanged,
                        &LocalHTTPServerService::pairingQRPayloadChanged, &LocalHTTPServerService::baseURLChanged,
                        &LocalHTTPServerService::cloudQRTokenChanged})
        connect(server, signal, this, &PairingSectionModel::changed);
    // Which stored value changed is not looked at, so the rows may be read again without need.
    connect(&server->defaults(), &UserDefaults::changed, this, &PairingSectionModel::changed);
}

QString PairingSectionModel::vireoID() const
{
    return m_server ? m_server->cloudSourceID() : QString();
}

QString PairingSectionModel::codeText() const
{
    // A missing code and an empty one look the same to the user: both show the dashes.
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

QString PairingSectionModel::localAddress() const
{
    return m_server ? m_server->baseURL().toString(QUrl::FullyEncoded) : QString();
}

QString PairingSectionModel::localAddressNote() const
{
    // A port of 0 on either side gives no note, as do equal ports. With 8000 preferred and 8001 in
    // use, the text names 8000 first and 8001 second; the order of the arg calls decides this.
    if (!m_server || m_server->serverPort() == 0 || m_server->preferredPort() == 0
        || m_server->serverPort() == m_server->preferredPort())
        return {};
    // A phone set up by hand for the usual port must be given this one.
    return QStringLiteral("Port %1 is in use by another program, so Vireo listens on port %2.")
        .arg(m_server->preferredPort())
        .arg(m_server->serverPort());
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
    // Asks the server and not codeText(), whose dashes would otherwise be copied as if they were a
    // code. Without a code the clipboard loses what it held.
    copyToClipboard(m_server ? m_server->pairingCode().value_or(QString()) : QString());
}

void PairingSectionModel::refreshPairingCode()
{
    // Nothing is emitted here; the rows learn of a new code through the server's
    // pairingCodeChanged.
    if (m_server)
        m_server->regeneratePairingCode();
}

bool PairingSectionModel::openQuickLink()
{
    // Goes through quickLink() so that its http and https check also guards what is opened. The
    // result tells only whether the desktop took the request, not whether the page loaded.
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
