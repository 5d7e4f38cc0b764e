#pragma once
#include "browse/BrowseTypes.h"
#include "library/store/LocalTrack.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace vireo {

class BrowsingModel;
class DesktopPlaybackController;
class LibraryScannerViewModel;

// "m:ss" of whole seconds (minutes unbounded); "0:00" for anything not a finite number above 0.
QString formatPlaybackTime(double seconds);

// The track whose artwork stands for an album and for the item now playing.
std::optional<LocalTrack> albumArtworkTrack(const AlbumGroup& album);
std::optional<LocalTrack> nowPlayingArtworkTrack(const std::optional<LocalTrack>& current,
                                                 const QList<LocalTrack>& libraryTracks);

// What the now-playing bar shows and does, for the player, the browsing model (its artist
// groups and search texts) and the library model (artwork of a sibling track). QML: the shell's
// `nowPlayingBar`, shown by NowPlayingBar.qml.
class NowPlayingBarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString titleText READ titleText NOTIFY changed)
    Q_PROPERTY(QString artistText READ artistText NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(QString remainingText READ remainingText NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(double sliderMaximum READ sliderMaximum NOTIFY changed)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY changed)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY changed)
    Q_PROPERTY(QString playSymbol READ playSymbol NOTIFY changed)
    Q_PROPERTY(QString artworkReference READ artworkReference NOTIFY changed)
    Q_PROPERTY(bool isCollapsed READ isCollapsed NOTIFY changed)
    // Why the current track could not be played; empty while nothing failed.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    NowPlayingBarModel(DesktopPlaybackController* player, BrowsingModel* browsing,
                       LibraryScannerViewModel* library, QObject* parent = nullptr);

    QString titleText() const;
    QString artistText() const;
    QString elapsedText() const;
    QString remainingText() const;
    double sliderValue() const;
    double sliderMaximum() const;
    bool previousEnabled() const;
    bool nextEnabled() const;
    QString playSymbol() const;
    QString artworkReference() const;
    bool isCollapsed() const;
    QString errorText() const;

    // The artist line: selects the current track's artist group, clearing an active search.
    Q_INVOKABLE void revealNowPlayingArtist();
    // The artwork button: expands a collapsed bar, else reveals the artist.
    Q_INVOKABLE void selectNowPlayingArtist();
    // The close button.
    Q_INVOKABLE void collapse();
    Q_INVOKABLE void playOrPause();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void next();
    Q_INVOKABLE void seek(double seconds);

signals:
    void changed();

private:
    QPointer<DesktopPlaybackController> m_player;
    QPointer<BrowsingModel> m_browsing;
    QPointer<LibraryScannerViewModel> m_library;
};

} // namespace vireo
