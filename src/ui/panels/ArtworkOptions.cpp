/*
 * Finds the songs an album edit covers and keeps the list of artwork choices offered for an album.
 * Each load starts the loader with its own cancel token and generation number: the token list
 * tells whether the model still wants any answer, the generation whether this answer is the
 * latest. An answer that passes both tests is filtered to web addresses, stored and announced. A
 * load without a loader ends at once with an empty list.
 */
#include "ui/panels/ArtworkOptions.h"

#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "metadata/AlbumArtCacheService.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QVariantMap>
#include <utility>

namespace vireo {

bool isHttpURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool isShowableArtworkOption(const AlbumArtworkOption& option)
{
    return isHttpURL(option.previewURL) && isHttpURL(option.fullsizeURL);
}

QStringList tracksForAlbum(const QList<LocalTrack>& libraryTracks, const QString& artist, const QString& album,
                           const QList<LocalTrack>& fallback)
{
    auto fallbackPaths = [&] {
        QStringList paths;
        for (const LocalTrack& t : fallback)
            paths << t.path();
        return paths;
    };
    const QString artistKey = normalizedArtistKey(artist, NameKeyVariant::Browsing);
    const QString albumKey = normalizedAlbumKey(album, NameKeyVariant::Browsing);
    // An empty key would match every song whose own name also normalizes to nothing, so such an
    // edit stays with the fallback songs.
    if (artistKey.isEmpty() || albumKey.isEmpty())
        return fallbackPaths();
    // Songs repeat their names: key each distinct text once.
    QHash<QString, bool> artistMatches;
    QHash<QString, bool> albumMatches;
    QStringList paths;
    for (const LocalTrack& t : libraryTracks) {
        auto a = artistMatches.constFind(t.artist);
        if (a == artistMatches.constEnd())
            a = artistMatches.insert(t.artist, normalizedArtistKey(t.artist, NameKeyVariant::Browsing) == artistKey);
        if (!*a)
            continue;
        // Reached only once the artist has matched, so album names of other artists cost nothing.
        // Twelve songs with the same artist and album text need one normalization of each.
        auto b = albumMatches.constFind(t.album);
        if (b == albumMatches.constEnd())
            b = albumMatches.insert(t.album, normalizedAlbumKey(t.album, NameKeyVariant::Browsing) == albumKey);
        if (*b)
            paths << t.path();
    }
    return paths.isEmpty() ? fallbackPaths() : paths;
}

namespace {
// The service and the names are taken by value: they live in the coroutine's frame until the load
// ends, however long the caller's own copies last.
QCoro::Task<QList<AlbumArtworkOption>> loadWithService(MusicBrainzMetadataService service, QString artist, QString album,
                                                       CancelTokenPtr cancel)
{
    auto task = service.albumArtworkOptions(artist, album, kAlbumArtworkOptionCount, cancel);
    QList<AlbumArtworkOption> result = co_await task;
    co_return result;
}
} // namespace

ArtworkOptionsModel::ArtworkOptionsModel(QObject* parent)
    : QObject(parent)
{
}

ArtworkOptionsModel::~ArtworkOptionsModel()
{
    // A cancel can end its load on the spot (an aborted request resumes it at once): the list is
    // taken first, so the ending load neither edits it under this loop nor touches the model.
    const QList<CancelTokenPtr> running = std::exchange(m_running, {});
    for (const CancelTokenPtr& cancel : running)
        cancel->cancel();
}

void ArtworkOptionsModel::useLibraryModel(LibraryScannerViewModel* model)
{
    // The model is held as a bare pointer and asked for its service at every load, so it must
    // still exist whenever beginLoading runs.
    m_loader = [model](QString artist, QString album, CancelTokenPtr cancel) {
        return loadWithService(model->metadataService(), std::move(artist), std::move(album), std::move(cancel));
    };
}

QVariantList ArtworkOptionsModel::optionsVariant() const
{
    QVariantList list;
    for (const AlbumArtworkOption& o : m_options)
        list << QVariantMap{{"id", o.id}, {"previewURL", o.previewURL.toString()},
                            {"fullsizeURL", o.fullsizeURL.toString()}, {"source", o.source}};
    return list;
}

std::optional<AlbumArtworkOption> ArtworkOptionsModel::optionWithID(const QString& id) const
{
    for (const AlbumArtworkOption& o : m_options)
        if (o.id == id)
            return o;
    return std::nullopt;
}

void ArtworkOptionsModel::beginLoading(const QString& artist, const QString& album)
{
    // Raised before anything else, so every answer still on its way is outdated from here on. With
    // loads 1 and 2 running, the answer of load 1 finds 1 != 2 and is dropped, whichever comes
    // first.
    const quint64 generation = ++m_generation;
    // The flag goes up before the list is emptied, so that a listener does not take the empty list
    // for a finished load without results.
    setLoading(true);
    setOptions({});
    if (!m_loader) {
        setLoading(false);
        return;
    }
    auto cancel = std::make_shared<CancelToken>();
    // Listed before the loader runs, because the answer below counts only while its token is still
    // in the list.
    m_running.append(cancel);
    QCoro::connect(m_loader(artist, album, cancel), this, [this, generation, cancel](QList<AlbumArtworkOption> list) {
        if (!m_running.removeOne(cancel))
            return; // cancelled by the model going
        if (generation != m_generation)
            return; // a newer load owns the list and the flag
        QList<AlbumArtworkOption> shown;
        for (const AlbumArtworkOption& o : list)
            if (isShowableArtworkOption(o))
                shown << o;
        // The list is in place before the flag falls and loadFinished goes out, so listeners of
        // either find the final choices.
        setOptions(shown);
        setLoading(false);
        emit loadFinished();
    });
}

void ArtworkOptionsModel::setOptions(QList<AlbumArtworkOption> options)
{
    if (options == m_options)
        return;
    m_options = std::move(options);
    emit optionsChanged();
}

void ArtworkOptionsModel::setLoading(bool loading)
{
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

} // namespace vireo
