#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace vireo {

class DesktopPlaybackController;
class NowPlayingInfoCenter;

// The player's face on the session bus (MPRIS 2): "org.mpris.MediaPlayer2.vireo" at
// /org/mpris/MediaPlayer2 with the root and Player interfaces. Media keys, desktop shells and
// playerctl see what plays (from the now-playing information) and send the five remote
// commands (play, pause, play-pause, next, previous) plus Stop. QtDBus does not emit
// org.freedesktop.DBus.Properties.PropertiesChanged itself, so this service sends it whenever
// the status or the metadata changes. Without a session bus it logs once and does nothing.
class MprisService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char* kServiceName = "org.mpris.MediaPlayer2.vireo";

    MprisService(DesktopPlaybackController* player, NowPlayingInfoCenter* info,
                 QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~MprisService() override;

    bool isRegistered() const { return m_registered; }
    QString serviceName() const { return m_serviceName; }

    // What the Player interface reports.
    QString playbackStatus() const;  // "Playing", "Paused" or "Stopped" (also for a track that failed)
    QVariantMap metadata() const;
    qint64 positionMicroseconds() const;
    DesktopPlaybackController* player() const { return m_player; }

    static QDBusObjectPath trackObjectPath(const QString& trackID);

signals:
    void raiseRequested();
    void quitRequested();

private:
    void publishChanges();
    void sendPropertiesChanged(const QString& interface, const QVariantMap& changed);

    QPointer<DesktopPlaybackController> m_player;
    NowPlayingInfoCenter* m_info = nullptr;
    QDBusConnection m_bus;
    QString m_serviceName;
    bool m_registered = false;
    QString m_lastStatus;
    QVariantMap m_lastMetadata;
};

class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(MprisService* service);
    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Vireo"); }
    QString desktopEntry() const { return QStringLiteral("vireo"); }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }
public slots:
    void Raise();
    void Quit();
private:
    MprisService* m_service;
};

class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ canControl)
    Q_PROPERTY(bool CanGoPrevious READ canControl)
    Q_PROPERTY(bool CanPlay READ canControl)
    Q_PROPERTY(bool CanPause READ canControl)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit MprisPlayerAdaptor(MprisService* service);
    QString playbackStatus() const { return m_service->playbackStatus(); }
    double rate() const { return 1.0; }
    QVariantMap metadata() const { return m_service->metadata(); }
    double volume() const;
    qlonglong position() const { return m_service->positionMicroseconds(); }
    bool canControl() const { return true; }
    bool canSeek() const { return false; }
public slots:
    void Play();
    void Pause();
    void PlayPause();
    void Next();
    void Previous();
    void Stop();
    void Seek(qlonglong offset);
    void SetPosition(const QDBusObjectPath& trackId, qlonglong position);
    void OpenUri(const QString& uri);
signals:
    void Seeked(qlonglong position);
private:
    MprisService* m_service;
};

} // namespace vireo
