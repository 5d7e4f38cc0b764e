/*
 * Scores how well a web answer fits a requested album and builds the search terms, queries and
 * picture addresses used to find its artwork. Both sides lose edition suffixes and secondary
 * artists before they are compared: AlbumMatchTexts prepares the request's side once, and
 * albumMatchScore prepares the answer's side on each call. liveDemoPenalty is a separate amount
 * that albumMatchScore does not include. The functions keep no state and do not depend on call
 * order.
 */
#include "ArtworkMatching.h"

#include "metadata/TextMatching.h"
#include "platform/ServiceEndpoints.h"

namespace vireo {

AlbumMatchTexts AlbumMatchTexts::make(const QString& trimmedArtist, const QString& trimmedAlbum)
{
    return {normalizedMatchText(stripEditionSuffix(trimmedAlbum)), normalizedMatchText(leadArtistName(trimmedArtist))};
}

double albumMatchScore(const QString& answerAlbumTitle, const QString& answerArtistName, const AlbumMatchTexts& texts)
{
    // The title decides and the artist mostly separates close titles: similarities of 0.9 and 0.5
    // give 0.738 + 0.09 = 0.828.
    return 0.82 * textSimilarity(stripEditionSuffix(answerAlbumTitle), texts.album)
        + 0.18 * textSimilarity(leadArtistName(answerArtistName), texts.artist);
}

double liveDemoPenalty(const QString& trimmedRequestedAlbum, const QString& answerAlbumTitle)
{
    if (isLiveRelease(trimmedRequestedAlbum) || isDemoOrOuttake(trimmedRequestedAlbum))
        return 0.0;
    // The answer is judged without its edition suffix, so a live or demo mark that stood only in
    // that suffix costs nothing.
    const QString stripped = stripEditionSuffix(answerAlbumTitle);
    return (isLiveRelease(stripped) || isDemoOrOuttake(stripped)) ? 0.45 : 0.0;
}

namespace {
QStringList distinctTerms(const QStringList& raw)
{
    QStringList kept;
    for (const QString& entry : raw) {
        const QString term = entry.trimmed();
        if (term.isEmpty())
            continue;
        bool repeat = false;
        // A plain scan is enough, as the callers below pass two entries each.
        for (const QString& earlier : kept) {
            if (QString::compare(earlier, term, Qt::CaseInsensitive) == 0) {
                repeat = true;
                break;
            }
        }
        if (!repeat)
            kept << term;
    }
    return kept;
}
} // namespace

QStringList artistSearchTerms(const QString& trimmedArtist)
{
    return distinctTerms({trimmedArtist, leadArtistName(trimmedArtist)});
}

QStringList albumSearchTerms(const QString& trimmedAlbum)
{
    return distinctTerms({trimmedAlbum, stripEditionSuffix(trimmedAlbum)});
}

QString musicBrainzPhrase(const QString& text)
{
    QString inner = text;
    inner.remove(QLatin1Char('"'));
    // A backslash left single at the end of the text would escape the closing quote and let the
    // phrase run on into the rest of the query.
    inner.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString musicBrainzReleaseQuery(const QString& artist, const QString& album)
{
    return QStringLiteral("artist:") + musicBrainzPhrase(artist) + QStringLiteral(" AND release:")
        + musicBrainzPhrase(album);
}

QString resizedITunesArtwork(const QString& artworkUrl100, const QString& size)
{
    QString out = artworkUrl100;
    // An address without that size part comes back unchanged.
    out.replace(QLatin1String("100x100bb"), size, Qt::CaseSensitive);
    return out;
}

QUrl coverArtArchiveURL(const QString& releaseId, const QString& size)
{
    // The id comes from a web answer: keep it one path segment.
    const QString id = QString::fromLatin1(QUrl::toPercentEncoding(releaseId));
    // Strict parsing turns a malformed address into an invalid QUrl instead of a silently repaired
    // one.
    return QUrl(ServiceEndpoints::current().coverArtArchive + QStringLiteral("/release/") + id + QLatin1Char('/') + size,
                QUrl::StrictMode);
}

QList<QUrl> preferStudioArtworkURLs(const QList<QUrl>& urls, const QString& album)
{
    // A live or demo request keeps the whole list, since the words filtered below are what its own
    // pictures may carry.
    if (urls.isEmpty() || isLiveRelease(album) || isDemoOrOuttake(album))
        return urls;
    QList<QUrl> kept;
    for (const QUrl& url : urls) {
        const QString text = normalizedMatchText(url.toString(QUrl::FullyEncoded));
        if (text.contains(QLatin1String("live")) || text.contains(QLatin1String("tour"))
            || text.contains(QLatin1String("concert")) || text.contains(QLatin1String("bootleg")))
            continue;
        kept << url;
    }
    return kept.isEmpty() ? urls : kept;
}

} // namespace vireo
