#pragma once
#include "library/store/LocalTrack.h"
#include "metadata/MusicBrainzMetadataService.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>

namespace vireo {

class LibraryScannerViewModel;

// How many choices the album panels ask for.
inline constexpr int kAlbumArtworkOptionCount = 3;

// Only choices whose preview and full-size addresses are http or https are shown or chosen.
bool isShowableArtworkOption(const AlbumArtworkOption& option);
bool isHttpURL(const QUrl& url);

// The songs an album edit applies to: every library song whose artist and album keys (the
// browser's keys) equal those of the given names, in library order; the fallback's paths when
// either key is empty or nothing matches.
QStringList tracksForAlbum(const QList<LocalTrack>& libraryTracks, const QString& artist, const QString& album,
                           const QList<LocalTrack>& fallback);

// The shared artwork choices of the album editor and the artwork fixer. Only the latest load
// may fill the list and clear the loading flag: an earlier, slower answer is dropped. Loads still
// running when the model is destroyed are cancelled: nobody waits for them, and what they would
// use (the network session) may be gone by the time their turn in the request queue comes.
class ArtworkOptionsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QVariantList options READ optionsVariant NOTIFY optionsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
public:
    using Loader =
        std::function<QCoro::Task<QList<AlbumArtworkOption>>(QString artist, QString album, CancelTokenPtr cancel)>;

    explicit ArtworkOptionsModel(QObject* parent = nullptr);
    ~ArtworkOptionsModel() override;

    // Loads through a copy of the library model's metadata service.
    void useLibraryModel(LibraryScannerViewModel* model);
    void setLoader(Loader loader) { m_loader = std::move(loader); }

    const QList<AlbumArtworkOption>& options() const { return m_options; }
    QVariantList optionsVariant() const;
    bool isLoading() const { return m_isLoading; }
    std::optional<AlbumArtworkOption> optionWithID(const QString& id) const;

    // Shows the loading state at once and starts a load; only destroying the model cancels it.
    void beginLoading(const QString& artist, const QString& album);

signals:
    void optionsChanged();
    void isLoadingChanged();
    // After a load's answer was taken (not for dropped ones).
    void loadFinished();

private:
    void setOptions(QList<AlbumArtworkOption> options);
    void setLoading(bool loading);

    Loader m_loader;
    QList<AlbumArtworkOption> m_options;
    bool m_isLoading = false;
    quint64 m_generation = 0;
    QList<CancelTokenPtr> m_running;
};

} // namespace vireo
