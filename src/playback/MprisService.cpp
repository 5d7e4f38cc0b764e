/*
 * Exposes the player on D-Bus. The service object registers its path and name and computes status,
 * metadata and position on demand. Two adaptor children carry the D-Bus interfaces: property reads
 * go through the service to the player or the now-playing information, and transport calls go
 * straight to the player. In the other direction, signals from the player and the information
 * centre lead to publishChanges, which compares fresh values with the last ones sent and
 * broadcasts only the differences. If registration fails, no signals are connected and the object
 * stays idle.
 */
#include "MprisService.h"

#include "playback/DesktopPlaybackController.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/Logging.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace vireo {

MprisService::MprisService(DesktopPlaybackController* player, NowPlayingInfoCenter* info, QDBusConnection bus,
                           QObject* parent)
    : QObject(parent)
    , m_player(player)
    , m_info(info)
    , m_bus(bus)
{
    if (!m_bus.isConnected()) {
        // Static, so the message appears once per process however many services are constructed.
        static bool logged = false;
        if (!logged) {
            logged = true;
            qCWarning(lcPlayback, "No session bus: media keys and desktop now-playing controls are off (%s)",
                      qUtf8Printable(m_bus.lastError().message()));
        }
        return;
    }
    // Created before registerObject, whose default options export the adaptors' interfaces, so
    // both are in place once the path is reachable. The service is their QObject parent and
    // deletes them.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    if (!m_bus.registerObject(QString::fromLatin1(kObjectPath), this)) {
        qCWarning(lcPlayback, "Cannot register the MPRIS object: %s", qUtf8Printable(m_bus.lastError().message()));
        return;
    }
    // A second player in one session (tests, a second user session on the bus) gets its own name.
    m_serviceName = QString::fromLatin1(kServiceName);
    // The name is claimed after the object is registered, so a client that sees the name appear
    // finds the object behind it. With process ID 4321 the fallback name ends in
    // ".vireo.instance4321".
    if (!m_bus.registerService(m_serviceName)) {
        m_serviceName += QStringLiteral(".instance%1").arg(QCoreApplication::applicationPid());
        if (!m_bus.registerService(m_serviceName)) {
            qCWarning(lcPlayback, "Cannot take an MPRIS name: %s", qUtf8Printable(m_bus.lastError().message()));
            m_bus.unregisterObject(QString::fromLatin1(kObjectPath));
            return;
        }
    }
    // Set only when both path and name are held; the destructor relies on it to release the two
    // together. The values stored next are the baseline for the first publishChanges.
    m_registered = true;
    m_lastStatus = playbackStatus();
    m_lastMetadata = metadata();
    if (m_info)
        connect(m_info, &NowPlayingInfoCenter::nowPlayingInfoChanged, this, &MprisService::publishChanges);
    if (m_player) {
        connect(m_player, &DesktopPlaybackController::currentTrackChanged, this, &MprisService::publishChanges);
        connect(m_player, &DesktopPlaybackController::isPlayingChanged, this, &MprisService::publishChanges);
        connect(m_player, &DesktopPlaybackController::isStoppedChanged, this, &MprisService::publishChanges);
    }
}

MprisService::~MprisService()
{
    if (m_registered) {
        m_bus.unregisterService(m_serviceName);
        m_bus.unregisterObject(QString::fromLatin1(kObjectPath));
    }
}

QDBusObjectPath MprisService::trackObjectPath(const QString& trackID)
{
    // A track ID is a file path, and D-Bus object paths allow only letters, digits and underscores
    // between slashes. Hashing gives a valid element that is the same for the same ID on every
    // call; 24 of the 40 hex digits are kept.
    const QByteArray hash = QCryptographicHash::hash(trackID.toUtf8(), QCryptographicHash::Sha1).toHex().left(24);
    return QDBusObjectPath(QStringLiteral("/org/vireo/track/t") + QString::fromLatin1(hash));
}

QString MprisService::playbackStatus() const
{
    // Mixing the centre's reference with nullopt makes this expression a temporary copy, which the
    // const reference keeps alive to the end of the function.
    const auto& info = m_info ? m_info->nowPlayingInfo() : std::nullopt;
    // Stopped is tested before playing or paused, and missing information counts as stopped even
    // if the player still has a track.
    if (!info || !m_player || !m_player->hasCurrentTrack() || m_player->isStopped())
        return QStringLiteral("Stopped");
    return m_player->isPlaying() ? QStringLiteral("Playing") : QStringLiteral("Paused");
}

QVariantMap MprisService::metadata() const
{
    QVariantMap map;
    const auto& info = m_info ? m_info->nowPlayingInfo() : std::nullopt;
    if (!info)
        return map;
    const QString trackID = info->value(NowPlayingInfoCenter::TrackID).toString();
    map.insert(QStringLiteral("mpris:trackid"),
               QVariant::fromValue(trackID.isEmpty() ? QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"))
                                                     : trackObjectPath(trackID)));
    map.insert(QStringLiteral("xesam:title"), info->value(NowPlayingInfoCenter::Title).toString());
    // The artist goes out as a list because xesam:artist is defined as a list of strings.
    map.insert(QStringLiteral("xesam:artist"), QStringList{info->value(NowPlayingInfoCenter::Artist).toString()});
    map.insert(QStringLiteral("xesam:album"), info->value(NowPlayingInfoCenter::AlbumTitle).toString());
    const double duration = info->value(NowPlayingInfoCenter::PlaybackDuration).toDouble();
    // An unknown or zero duration leaves the key out instead of reporting a length of 0. Lengths
    // are in microseconds: 215.5 s becomes 215500000.
    if (duration > 0)
        map.insert(QStringLiteral("mpris:length"), qlonglong(duration * 1e6));
    const QString art = info->value(NowPlayingInfoCenter::ArtworkURL).toString();
    if (!art.isEmpty())
        map.insert(QStringLiteral("mpris:artUrl"), art);
    return map;
}

qint64 MprisService::positionMicroseconds() const
{
    // Read live from the player rather than from the information map, and not part of
    // publishChanges, so clients get it by asking.
    return m_player ? qint64(m_player->currentProgressSeconds() * 1e6) : 0;
}

void MprisService::publishChanges()
{
    // The information centre signals after every write, including those that only move the elapsed
    // time. Neither status nor metadata contains that time, so such calls end with an empty map
    // and send nothing. When one track change triggers several connected signals, later calls
    // likewise send only what has changed since.
    QVariantMap changed;
    const QString status = playbackStatus();
    if (status != m_lastStatus) {
        m_lastStatus = status;
        changed.insert(QStringLiteral("PlaybackStatus"), status);
    }
    const QVariantMap meta = metadata();
    if (meta != m_lastMetadata) {
        m_lastMetadata = meta;
        changed.insert(QStringLiteral("Metadata"), meta);
    }
    if (!changed.isEmpty())
        sendPropertiesChanged(QStringLiteral("org.mpris.MediaPlayer2.Player"), changed);
}

void MprisService::sendPropertiesChanged(const QString& interface, const QVariantMap& changed)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The last argument lists properties invalidated without a value; it is empty because the new
    // values travel in the changed map.
    signal << interface << changed << QStringList();
    m_bus.send(signal);
}

// ---- adaptors ----

MprisRootAdaptor::MprisRootAdaptor(MprisService* service)
    : QDBusAbstractAdaptor(service)
    , m_service(service)
{
}

void MprisRootAdaptor::Raise()
{
    emit m_service->raiseRequested();
}

void MprisRootAdaptor::Quit()
{
    emit m_service->quitRequested();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MprisService* service)
    : QDBusAbstractAdaptor(service)
    , m_service(service)
{
}

double MprisPlayerAdaptor::volume() const
{
    // Full volume is reported when there is no player or it has no audio output.
    auto* player = m_service->player();
    return player && player->audioOutput() ? player->audioOutput()->volume() : 1.0;
}

// The remote commands: each does nothing without a track (or queue) and always succeeds.
void MprisPlayerAdaptor::Play()
{
    if (auto* p = m_service->player())
        p->resume();
}

void MprisPlayerAdaptor::Pause()
{
    if (auto* p = m_service->player())
        p->pause();
}

void MprisPlayerAdaptor::PlayPause()
{
    if (auto* p = m_service->player())
        p->togglePlayPause();
}

void MprisPlayerAdaptor::Next()
{
    if (auto* p = m_service->player())
        p->nextTrack();
}

void MprisPlayerAdaptor::Previous()
{
    if (auto* p = m_service->player())
        p->previousTrack();
}

void MprisPlayerAdaptor::Stop()
{
    if (auto* p = m_service->player())
        p->stop();
}

// Seeking from outside is not offered (CanSeek is false); the calls are accepted and ignored.
void MprisPlayerAdaptor::Seek(qlonglong)
{
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath&, qlonglong)
{
}

void MprisPlayerAdaptor::OpenUri(const QString&)
{
}

} // namespace vireo
