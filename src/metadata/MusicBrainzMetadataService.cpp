/*
 * Looks up missing tags, a release year and cover pictures for tracks and albums at AcoustID,
 * MusicBrainz, Discogs, Last.fm, iTunes and the Cover Art Archive. The public look-up methods hand
 * a copy of the service to a coroutine in the unnamed namespace, which does the work. The longest
 * path is enrichTrack: it gathers candidates from the sources one after another, picks and checks
 * the best, merges its fields into the track, and then looks for a cover under the old and the
 * merged names. Web searches go through the lookup session when there is one, and pictures are
 * stored through the art cache.
 */
#include "MusicBrainzMetadataService.h"

#include "metadata/ArtworkKey.h"
#include "metadata/ArtworkMatching.h"
#include "metadata/LookupSession.h"
#include "metadata/RequestPacer.h"
#include "metadata/TextMatching.h"
#include "metadata/WebRequest.h"
#include "platform/ProcessRunner.h"
#include "platform/ServiceEndpoints.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace vireo {

using Service = MusicBrainzMetadataService;
using Candidates = QList<TrackMetadataCandidate>;
using Option = MusicBrainzMetadataService::AlbumArtworkOption;

// Every awaited task is made in a local first: GCC 12 mishandles temporaries inside a co_await
// expression.

namespace {

const ServiceEndpoints& endpoints()
{
    return ServiceEndpoints::current();
}

// Used for all services here except Discogs, whose request is built with discogsUserAgent and an
// Authorization header.
QList<RawHeader> standardHeaders()
{
    QList<RawHeader> headers;
    headers << RawHeader("User-Agent", standardUserAgent());
    return headers;
}

// Every request of a lookup goes through the job's lookup session when the service has one (one
// request per address and service within the job, no more requests to a service found unreachable).
// A service that asked for a rest is not asked until it is over.
QCoro::Task<HttpResult> serviceGet(Service self, QString name, QUrl url, QList<RawHeader> headers, int timeoutMs,
                                   CancelTokenPtr cancel, RequestPacer* pacer = nullptr)
{
    auto request = serviceRequest(self.lookupSession(), name, self.session(), url, headers, timeoutMs, cancel, pacer);
    co_return co_await std::move(request);
}

// A service this job's session found unreachable answers every request at once with that failure.
// The searches ask first and skip making their queries: with the service down, a large library's
// look-ups were mostly spent building addresses that were never sent, on the window's thread.
bool knownUnreachable(const Service& self, const QString& service, const CancelTokenPtr& cancel)
{
    // Without a session nothing is remembered between requests, so the answer is false and the
    // request is simply tried.
    const LookupSessionPtr session = self.lookupSession();
    if (!session || !session->isUnreachable(service))
        return false;
    noteIncomplete(cancel); // as the failed request would have
    return true;
}

// Every MusicBrainz request waits for its turn in the one queue the whole application shares.
QCoro::Task<HttpResult> sendMusicBrainzGet(Service self, QUrl url, CancelTokenPtr cancel)
{
    auto request = serviceGet(self, QStringLiteral("MusicBrainz"), url, standardHeaders(), Service::kSearchTimeoutMs,
                              cancel, &musicBrainzPacer());
    const HttpResult answer = co_await std::move(request);
    co_return answer;
}

// An absolute address made from answer text; invalid (empty) when the text does not form one.
std::optional<QUrl> absoluteURL(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Strict parsing turns down malformed text instead of repairing it. A text such as "cover.jpg"
    // parses but is relative, so it is dropped by the next test.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

// The same test as absoluteURL for an address that is already a QUrl, such as one from
// coverArtArchiveURL, so that callers can skip an unusable one with a plain if.
std::optional<QUrl> validURL(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

// The fully encoded form is the one spelling of an address that goes into cache keys, option ids
// and the comparison of duplicates. Changing the format changes the cache keys, so pictures
// already stored would no longer be found under them.
QString absoluteText(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

// The "artist" item of the Discogs and Last.fm requests: no value for the placeholder.
QueryItem artistItem(const QString& artist)
{
    if (isUnknownArtist(artist))
        return QueryItem::bare(QStringLiteral("artist"));
    return QueryItem::text(QStringLiteral("artist"), artist);
}

// A double quote delimits a phrase in the MusicBrainz search syntax, so one inside a title or
// artist would end the phrase early. The text 7" Mix becomes 7 Mix.
QString quoteFree(const QString& text)
{
    QString out = text;
    out.remove(QLatin1Char('"'));
    return out;
}

// A placeholder name would match albums that have nothing to do with the track, so it is refused
// like an empty text. Callers trim both texts first; otherwise a text of blanks would not count as
// empty.
bool refusedAlbumInput(const QString& artist, const QString& album)
{
    return artist.isEmpty() || album.isEmpty() || isUnknownArtist(artist) || isUnknownAlbum(album);
}

// Highest score first. The sort is stable and compares scores alone, so entries with equal scores
// stay in the order in which the service sent them.
template <typename T>
void stableSortByScore(QList<QPair<double, T>>& scored)
{
    std::stable_sort(scored.begin(), scored.end(),
                     [](const QPair<double, T>& a, const QPair<double, T>& b) { return a.first > b.first; });
}

// ---------------------------------------------------------------- fingerprinter

std::optional<AudioFingerprint> parseFpcalcOutput(const QByteArray& output)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(output);
    // One broken byte sequence discards the whole output, since a fingerprint decoded with
    // replacement characters would be worthless for matching.
    if (decoder.hasError())
        return std::nullopt;
    std::optional<QString> fingerprint;
    std::optional<qint64> duration;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The two lines may come in either order, and the first usable one of each kind counts. The
    // numbers 12 and 9 below are the lengths of the two prefixes.
    for (const QString& line : lines) {
        if (!fingerprint && line.startsWith(QLatin1String("FINGERPRINT=")))
            fingerprint = line.mid(12);
        else if (!duration && line.startsWith(QLatin1String("DURATION="))) {
            bool ok = false;
            const double seconds = line.mid(9).trimmed().toDouble(&ok);
            // "DURATION=245.6" gives 246. A length below one second, not finite or not a number
            // leaves the duration empty without losing the fingerprint, and a later DURATION line
            // may still fill it. The upper bound also keeps the rounded value well inside the
            // integer's range.
            if (ok && std::isfinite(seconds) && seconds >= 1.0 && seconds < 1.0e7)
                duration = static_cast<qint64>(std::llround(seconds));
        }
    }
    if (!fingerprint)
        return std::nullopt;
    return AudioFingerprint{*fingerprint, duration};
}

QCoro::Task<std::optional<AudioFingerprint>> runFpcalcImpl(Service self, QString filePath, CancelTokenPtr cancel)
{
    // A program set through withFingerprinterProgram takes precedence; the search for fpcalc is
    // made only when none was set.
    const QString program = self.fingerprinterProgram().isEmpty() ? findProgram(QStringLiteral("fpcalc"))
                                                                   : self.fingerprinterProgram();
    // A program that cannot start would hold the start for its whole wait; look first.
    const QFileInfo programInfo(program);
    if (program.isEmpty() || !programInfo.isFile() || !programInfo.isExecutable() || isCancelled(cancel))
        co_return std::nullopt;

    // fpcalc analyses at most the first 120 seconds of audio, which bounds the work for long
    // files.
    QStringList arguments;
    arguments << QStringLiteral("-length") << QStringLiteral("120") << filePath;
    ProcessOptions options;
    options.timeoutMs = Service::kFingerprinterTimeLimitMs;
    // An abandoned enrichment must not leave its fingerprinter running.
    options.onStarted = [cancel](QProcess* process) {
        // The callback runs once the process has started, which may be after the token was
        // cancelled. The signal would then already have been sent and a connection made now would
        // never fire, so the state is tested first and the process killed directly.
        if (!cancel)
            return;
        if (cancel->isCancelled()) {
            process->kill();
            return;
        }
        // The process is the context object of the connection, so the connection ends with the
        // process and a later cancel cannot reach a deleted one.
        QObject::connect(cancel.get(), &CancelToken::cancelled, process, [process] { process->kill(); });
    };
    auto fingerprinter0 = runProcess(program, arguments, options);
    const ProcessResult result = co_await std::move(fingerprinter0);
    // The exit status is not trusted: fpcalc reports decoder noise with a non-zero status even
    // after printing a good fingerprint, so its output decides.
    if (!result.started || result.timedOut || isCancelled(cancel))
        co_return std::nullopt;
    co_return parseFpcalcOutput(result.standardOutput);
}

// ---------------------------------------------------------------- candidate sources

QCoro::Task<Candidates> lookupAcoustIDImpl(Service self, AudioFingerprint fingerprint, QString key, CancelTokenPtr cancel)
{
    // The service matches the fingerprint against the file's real length.
    const qint64 duration = fingerprint.durationSeconds.value_or(120);
    QList<QueryItem> items;
    // The meta value asks for recordings together with their releases; makeAcoustIDCandidate reads
    // title, artist, album, year and cover addresses from these.
    items << QueryItem::text(QStringLiteral("client"), key)
          << QueryItem::fixed(QStringLiteral("meta"), QStringLiteral("recordings+releases"))
          << QueryItem::fixed(QStringLiteral("format"), QStringLiteral("json"))
          << QueryItem::text(QStringLiteral("fingerprint"), fingerprint.fingerprint)
          << QueryItem::fixed(QStringLiteral("duration"), QString::number(duration));
    const QUrl url = buildServiceUrl(endpoints().acoustID, QStringLiteral("/v2/lookup"), items);
    if (!url.isValid())
        throw WebLookupError(QStringLiteral("AcoustID: no valid address"));
    auto acoustIDLookup = serviceGet(self, QStringLiteral("AcoustID"), url, standardHeaders(), Service::kFingerprintLookupTimeoutMs, cancel);
    const HttpResult answer = co_await std::move(acoustIDLookup);
    // Stricter than the other track searches: an answer with an error status throws here too,
    // where those treat it as having found nothing. gatherTrackCandidates catches it and goes on
    // with the next source.
    if (!answer.isSuccess())
        throw WebLookupError(QStringLiteral("AcoustID: request failed"));
    const std::optional<AcoustIDResponse> response = decodeAcoustIDResponse(answer.body);
    if (!response)
        throw WebLookupError(QStringLiteral("AcoustID: unreadable answer"));
    Candidates candidates;
    // The score belongs to the result, not to the recording, so all recordings under one result
    // share it. Two results with three and one recordings give four candidates.
    for (const AcoustIDResult& result : response->results) {
        for (const AcoustIDRecording& recording : result.recordings)
            candidates << Service::makeAcoustIDCandidate(recording, result.score);
    }
    co_return candidates;
}

// Takes artist from the first credit and album, year and cover from the first release; further
// credits and releases are ignored. Missing parts stay empty, so a recording without releases
// still yields a candidate with title and artist.
TrackMetadataCandidate recordingCandidate(const MBRecording& recording)
{
    TrackMetadataCandidate candidate;
    candidate.source = QString::fromLatin1(CandidateSource::MusicBrainz);
    // The fixed confidences order the sources against each other: 0.7 here, 0.58 for Discogs and
    // 0.55 for Last.fm. AcoustID candidates carry the service's own score, but at least 0.5.
    candidate.confidence = 0.7;
    candidate.title = recording.title;
    if (!recording.artistCredit.isEmpty())
        candidate.artist = recording.artistCredit.first().name;
    if (!recording.releases.isEmpty()) {
        const MBRelease& first = recording.releases.first();
        candidate.album = first.title;
        if (first.date)
            candidate.albumYear = yearFromDateText(*first.date);
        if (first.id) {
            // The address is only composed from the release id; nothing has asked yet whether the
            // archive holds a cover for it. That shows when cacheFirstArtwork tries to download
            // it.
            if (const auto url = validURL(coverArtArchiveURL(*first.id, QStringLiteral("front-250"))))
                candidate.artworkURLs << *url;
        }
    }
    return candidate;
}

QCoro::Task<Candidates> searchMusicBrainzRecordingImpl(Service self, LocalTrack track, CancelTokenPtr cancel)
{
    // Throws the same error as a request that got no answer, so a caller can tell "could not ask"
    // from an empty list, which means nothing was found.
    if (knownUnreachable(self, QStringLiteral("MusicBrainz"), cancel))
        throw WebLookupError(QStringLiteral("MusicBrainz: request failed"));
    const QString title = quoteFree(track.title);
    const QString artist = quoteFree(track.artist);
    // The queries run from narrow to wide: title with artist first, then the title alone. For an
    // empty or placeholder artist only the title query is made.
    QStringList queries;
    const QString recordingClause = QStringLiteral("recording:") + musicBrainzPhrase(title);
    if (!artist.isEmpty() && !isUnknownArtist(artist))
        queries << recordingClause + QStringLiteral(" AND artist:") + musicBrainzPhrase(artist);
    queries << recordingClause;

    Candidates gathered;
    for (const QString& query : queries) {
        QList<QueryItem> items;
        items << QueryItem::text(QStringLiteral("query"), query)
              << QueryItem::fixed(QStringLiteral("fmt"), QStringLiteral("json"))
              << QueryItem::fixed(QStringLiteral("limit"), QStringLiteral("3"));
        const QUrl url = buildServiceUrl(endpoints().musicBrainz, QStringLiteral("/ws/2/recording"), items);
        if (!url.isValid())
            continue;
        auto recordingSearch = sendMusicBrainzGet(self, url, cancel);
        const HttpResult answer = co_await std::move(recordingSearch);
        // No answer at all ends the search, while an answer with an error status only moves on to
        // the wider query. Nothing gathered is lost by throwing, because the loop returns as soon
        // as it has a candidate.
        if (!answer.isResponse())
            throw WebLookupError(QStringLiteral("MusicBrainz: request failed"));
        if (!answer.isSuccess())
            continue;
        const std::optional<MBRecordingSearchResponse> response = decodeMBRecordingSearchResponse(answer.body);
        if (!response)
            throw WebLookupError(QStringLiteral("MusicBrainz: unreadable answer"));
        for (const MBRecording& recording : response->recordings)
            gathered << recordingCandidate(recording);
        // Stopping at the first query that found something saves a turn in the shared MusicBrainz
        // queue and keeps title-only matches from mixing with the narrower ones.
        if (!gathered.isEmpty())
            co_return gathered;
    }
    co_return gathered;
}

// Asks for up to three releases that contain the track. An invalid address or an error status
// gives an empty list; no answer or an unreadable one throws.
QCoro::Task<Candidates> searchDiscogsImpl(Service self, LocalTrack track, QString token, CancelTokenPtr cancel)
{
    QList<QueryItem> items;
    items << QueryItem::text(QStringLiteral("track"), track.title) << artistItem(track.artist)
          << QueryItem::fixed(QStringLiteral("type"), QStringLiteral("release"))
          << QueryItem::fixed(QStringLiteral("per_page"), QStringLiteral("3"));
    const QUrl url = buildServiceUrl(endpoints().discogs, QStringLiteral("/database/search"), items);
    if (!url.isValid())
        co_return Candidates{};
    QList<RawHeader> headers;
    // The token goes into a header and so stays out of the address by which the session shares
    // answers.
    headers << RawHeader("User-Agent", discogsUserAgent()) << RawHeader("Authorization", "Discogs token=" + token.toUtf8());
    auto discogsSearch = serviceGet(self, QStringLiteral("Discogs"), url, headers, Service::kSearchTimeoutMs, cancel);
    const HttpResult answer = co_await std::move(discogsSearch);
    if (!answer.isResponse())
        throw WebLookupError(QStringLiteral("Discogs: request failed"));
    if (!answer.isSuccess())
        co_return Candidates{};
    const std::optional<DiscogsSearchResponse> response = decodeDiscogsSearchResponse(answer.body);
    if (!response)
        throw WebLookupError(QStringLiteral("Discogs: unreadable answer"));
    Candidates candidates;
    // The track is passed along because a result describes a release, not a track, and its
    // candidate borrows the title from the track.
    for (const DiscogsResult& result : response->results)
        candidates << Service::makeDiscogsCandidate(result, track);
    co_return candidates;
}

// Yields at most one candidate, as this service is asked for one named track instead of being
// searched. The failure rules are those of searchDiscogsImpl.
QCoro::Task<Candidates> fetchLastFMTrackInfoImpl(Service self, LocalTrack track, QString key, CancelTokenPtr cancel)
{
    QList<QueryItem> items;
    items << QueryItem::fixed(QStringLiteral("method"), QStringLiteral("track.getInfo"))
          << QueryItem::text(QStringLiteral("api_key"), key) << QueryItem::text(QStringLiteral("track"), track.title)
          << artistItem(track.artist) << QueryItem::fixed(QStringLiteral("format"), QStringLiteral("json"));
    const QUrl url = buildServiceUrl(endpoints().lastFM, QStringLiteral("/2.0/"), items);
    if (!url.isValid())
        co_return Candidates{};
    auto trackInfoRequest = serviceGet(self, QStringLiteral("Last.fm"), url, standardHeaders(), Service::kSearchTimeoutMs, cancel);
    const HttpResult answer = co_await std::move(trackInfoRequest);
    if (!answer.isResponse())
        throw WebLookupError(QStringLiteral("Last.fm: request failed"));
    if (!answer.isSuccess())
        co_return Candidates{};
    const std::optional<LastFMTrackInfoResponse> response = decodeLastFMTrackInfoResponse(answer.body);
    if (!response)
        throw WebLookupError(QStringLiteral("Last.fm: unreadable answer"));
    // A readable answer without a track means that the service does not know it, which is an empty
    // result and not an error.
    if (!response->track)
        co_return Candidates{};
    const LastFMTrack& info = *response->track;
    TrackMetadataCandidate candidate;
    candidate.source = QString::fromLatin1(CandidateSource::LastFM);
    candidate.confidence = 0.55;
    candidate.title = info.name;
    candidate.artist = info.artist.name;
    if (info.album) {
        candidate.album = info.album->title;
        // The images keep the order in which they were sent. Entries whose text is empty or not an
        // absolute address are dropped.
        for (const LastFMImage& image : info.album->image) {
            if (const auto url = absoluteURL(image.text))
                candidate.artworkURLs << *url;
        }
    }
    co_return Candidates{candidate};
}

// Asks the sources strictly one after another, so the list is ordered AcoustID, MusicBrainz,
// Discogs, Last.fm. Each source has its own try block: a failing one adds nothing and must not
// cost the candidates of the others. A source that needs a key is skipped when there is none,
// while MusicBrainz is asked in any case.
QCoro::Task<Candidates> gatherTrackCandidatesImpl(Service self, LocalTrack track, CancelTokenPtr cancel)
{
    Candidates candidates;
    // The fingerprint serves only the AcoustID look-up, so without a key for it the costly
    // fingerprinter run is skipped as well.
    if (const std::optional<QString> key = self.acoustIDKey()) {
        auto fingerprinting = self.runFpcalc(track.url, cancel);
        std::optional<AudioFingerprint> fingerprint = co_await std::move(fingerprinting);
        if (fingerprint) {
            // The length comes from the first place that has one: the fingerprinter, then the
            // track, and at last the default of 120 seconds in lookupAcoustIDImpl.
            if (!fingerprint->durationSeconds)
                fingerprint->durationSeconds = track.durationSeconds;
            try {
                auto acoustIDCandidates = self.lookupAcoustID(*fingerprint, *key, cancel);
                candidates += co_await std::move(acoustIDCandidates);
            } catch (const std::exception&) {
            }
        }
    }
    try {
        auto musicBrainzCandidates = self.searchMusicBrainzRecording(track, cancel);
        candidates += co_await std::move(musicBrainzCandidates);
    } catch (const std::exception&) {
    }
    if (const std::optional<QString> token = self.discogsToken()) {
        try {
            auto discogsCandidates = self.searchDiscogs(track, *token, cancel);
            candidates += co_await std::move(discogsCandidates);
        } catch (const std::exception&) {
        }
    }
    if (const std::optional<QString> key = self.lastFMKey()) {
        try {
            auto lastFMCandidates = self.fetchLastFMTrackInfo(track, *key, cancel);
            candidates += co_await std::move(lastFMCandidates);
        } catch (const std::exception&) {
        }
    }
    co_return candidates;
}

// ---------------------------------------------------------------- album artwork

// MusicBrainz's release search for an artist and an album, with up to limit answers.
QUrl musicBrainzReleaseSearchURL(const QString& artist, const QString& album, int limit)
{
    // The limit is part of the address, and a session shares answers by address. The cover and the
    // year look-up both ask for 8 and can share one request; the artwork choices ask for 12 and
    // send their own.
    QList<QueryItem> items;
    items << QueryItem::text(QStringLiteral("query"), musicBrainzReleaseQuery(artist, album))
          << QueryItem::fixed(QStringLiteral("fmt"), QStringLiteral("json"))
          << QueryItem::fixed(QStringLiteral("limit"), QString::number(limit));
    return buildServiceUrl(endpoints().musicBrainz, QStringLiteral("/ws/2/release"), items);
}

// The iTunes album answers for every pair of artist and album search terms, pair by pair; a
// pair whose request fails or whose answer cannot be read adds nothing.
QCoro::Task<QList<ITunesAlbumResult>> searchITunesAlbums(Service self, QString artist, QString album,
                                                         CancelTokenPtr cancel = {})
{
    QList<ITunesAlbumResult> results;
    // Reports an empty list and not an error, so callers go on to their other sources. The token
    // has been marked incomplete by then, which keeps this apart from "nothing found".
    if (knownUnreachable(self, QStringLiteral("iTunes"), cancel))
        co_return results;
    const QStringList artistTerms = artistSearchTerms(artist);
    const QStringList albumTerms = albumSearchTerms(album);
    // The number of requests is the product of both lists: two artist terms and three album terms
    // make six. An album found by several pairs appears several times in the results, so callers
    // must cope with duplicates.
    for (const QString& artistTerm : artistTerms) {
        for (const QString& albumTerm : albumTerms) {
            QList<QueryItem> items;
            items << QueryItem::text(QStringLiteral("term"), artistTerm + QLatin1Char(' ') + albumTerm)
                  << QueryItem::fixed(QStringLiteral("entity"), QStringLiteral("album"))
                  << QueryItem::fixed(QStringLiteral("limit"), QStringLiteral("20"));
            const QUrl url = buildServiceUrl(endpoints().iTunes, QStringLiteral("/search"), items);
            if (!url.isValid())
                continue;
            auto request = serviceGet(self, QStringLiteral("iTunes"), url, standardHeaders(), Service::kSearchTimeoutMs, cancel);
            const HttpResult answer = co_await std::move(request);
            if (!answer.isSuccess())
                continue;
            if (const std::optional<ITunesSearchResponse> response = decodeITunesSearchResponse(answer.body))
                results << response->results;
        }
    }
    co_return results;
}

// Best accepted iTunes album for the trimmed texts, after every search pair was asked.
QCoro::Task<std::optional<ITunesAlbumResult>> findITunesAlbum(Service self, QString artist, QString album,
                                                             CancelTokenPtr cancel)
{
    const AlbumMatchTexts texts = AlbumMatchTexts::make(artist, album);
    std::optional<ITunesAlbumResult> best;
    // Starting at zero with a strict comparison means that a result scoring zero or less is never
    // chosen, and that of equal results the earlier one stays.
    double bestScore = 0.0;
    auto search = searchITunesAlbums(self, artist, album, cancel);
    const QList<ITunesAlbumResult> results = co_await std::move(search);
    for (const ITunesAlbumResult& result : results) {
        const QString title = result.collectionName.value_or(QString());
        // The penalty counts only for choosing between results. A result scoring 0.80 with a
        // penalty of 0.30 ranks at 0.50 and loses to one with a plain 0.70.
        const double score = albumMatchScore(title, result.artistName.value_or(QString()), texts)
            - liveDemoPenalty(album, title);
        if (score > bestScore) {
            best = result;
            bestScore = score;
        }
    }
    if (!best)
        co_return std::nullopt;
    const QString title = best->collectionName.value_or(QString());
    // The winner is measured again without the penalty: one with a plain score of 0.70 and a
    // penalty of 0.10 ranked at 0.60 but still passes the floor of 0.64. If the winner fails here
    // or below, no runner-up is tried.
    if (albumMatchScore(title, best->artistName.value_or(QString()), texts) < 0.64)
        co_return std::nullopt;
    // A single or EP often carries the name of an album's track and scores well, so it is accepted
    // only when the wanted album is itself one. The edition suffix is removed first, so that it
    // cannot hide the marker.
    if (isSingleOrEP(stripEditionSuffix(title)) && !isSingleOrEP(album))
        co_return std::nullopt;
    co_return best;
}

QCoro::Task<std::optional<QString>> cacheITunesArtwork(Service self, ITunesAlbumResult album, QString artistTrimmed,
                                                       QString albumTrimmed, CancelTokenPtr cancel)
{
    if (!album.artworkUrl100)
        co_return std::nullopt;
    const std::optional<QUrl> url = absoluteURL(resizedITunesArtwork(*album.artworkUrl100, QStringLiteral("1200x1200bb")));
    if (!url || !self.artCache())
        co_return std::nullopt;
    // The key is made from the names, not from the picture's address, so the same artist and album
    // lead to the same key whichever iTunes entry was accepted. The bar keeps "AB" with "C" apart
    // from "A" with "BC".
    const QString key = QStringLiteral("art-itunes-") + artworkKeyNumber(artistTrimmed + QLatin1Char('|') + albumTrimmed);
    // The session is handed on so that a picture address wanted by several tracks of one job needs
    // only one download.
    auto pictureDownload = self.artCache()->cacheRemoteArtwork(*url, key, cancel, self.lookupSession());
    const std::optional<QString> stored = co_await std::move(pictureDownload);
    if (!stored)
        co_return std::nullopt;
    co_return AlbumArtCacheService::referenceForKey(*stored);
}

// Finds the best accepted album and stores its picture. Trimming comes before the refusal test and
// before the key is built, so names that differ only in outer blanks share one stored picture.
QCoro::Task<std::optional<QString>> lookupITunesArtworkImpl(Service self, QString artist, QString album,
                                                            CancelTokenPtr cancel)
{
    artist = artist.trimmed();
    album = album.trimmed();
    if (refusedAlbumInput(artist, album))
        co_return std::nullopt;
    auto albumSearch = findITunesAlbum(self, artist, album, cancel);
    const std::optional<ITunesAlbumResult> accepted = co_await std::move(albumSearch);
    if (!accepted)
        co_return std::nullopt;
    auto artworkDownload = cacheITunesArtwork(self, *accepted, artist, album, cancel);
    co_return co_await std::move(artworkDownload);
}

// Takes year and picture from iTunes, and turns to the Cover Art Archive for the picture alone.
// The year therefore stays empty when iTunes has no accepted album, even if the fallback finds a
// cover.
QCoro::Task<Service::ArtworkAndYear> lookupAlbumArtworkAndYearImpl(Service self, QString artist, QString album,
                                                                   CancelTokenPtr cancel)
{
    artist = artist.trimmed();
    album = album.trimmed();
    Service::ArtworkAndYear out;
    if (refusedAlbumInput(artist, album))
        co_return out;
    auto albumSearch = findITunesAlbum(self, artist, album, cancel);
    const std::optional<ITunesAlbumResult> accepted = co_await std::move(albumSearch);
    if (accepted) {
        // The year is stored before the download, so a failed picture does not lose it: an album
        // dated 1997 without a usable picture returns 1997 together with whatever cover the
        // fallback finds.
        if (accepted->releaseDate)
            out.year = yearFromDateText(*accepted->releaseDate);
        auto artworkDownload = cacheITunesArtwork(self, *accepted, artist, album, cancel);
        out.artworkReference = co_await std::move(artworkDownload);
        if (out.artworkReference)
            co_return out;
    }
    auto coverArtFallback = self.lookupCoverArtArchiveArtwork(artist, album, cancel);
    out.artworkReference = co_await std::move(coverArtFallback);
    co_return out;
}

// Works in two steps: MusicBrainz is searched for the release that matches best, and that
// release's id then leads to its picture in the Cover Art Archive. Each failure on the way ends in
// an empty result, not in an exception.
QCoro::Task<std::optional<QString>> lookupCoverArtArchiveArtworkImpl(Service self, QString artist, QString album,
                                                                     CancelTokenPtr cancel)
{
    artist = artist.trimmed();
    album = album.trimmed();
    if (knownUnreachable(self, QStringLiteral("MusicBrainz"), cancel))
        co_return std::nullopt;
    const QUrl url = musicBrainzReleaseSearchURL(artist, album, 8);
    if (!url.isValid())
        co_return std::nullopt;
    auto releaseSearch = sendMusicBrainzGet(self, url, cancel);
    const HttpResult answer = co_await std::move(releaseSearch);
    if (!answer.isSuccess())
        co_return std::nullopt;
    const std::optional<MBReleaseSearchResponse> response = decodeMBReleaseSearchResponse(answer.body);
    if (!response || response->releases.isEmpty())
        co_return std::nullopt;

    const AlbumMatchTexts texts = AlbumMatchTexts::make(artist, album);
    QList<QPair<double, MBReleaseSearchItem>> ranked;
    for (const MBReleaseSearchItem& release : response->releases) {
        const QString credit = release.artistCredit.isEmpty() ? QString()
                                                              : release.artistCredit.first().name.value_or(QString());
        ranked << qMakePair(albumMatchScore(release.title.value_or(QString()), credit, texts), release);
    }
    stableSortByScore(ranked);
    // The list cannot be empty here, since an answer without releases has returned above. Both
    // names refer into the list, so it must not be changed while they are in use.
    const auto& [score, best] = ranked.first();
    // Only the best release is considered. If it scores below 0.62 or has no id, the look-up ends
    // without trying the second.
    if (score < 0.62 || !best.id || !self.artCache())
        co_return std::nullopt;
    const QString id = *best.id;
    const QString releaseNumber = artworkKeyNumber(artist + QLatin1Char('|') + album + QLatin1Char('|') + id);
    // From large to small: a smaller size is asked only after the larger one could not be stored,
    // so the first success is the largest available picture.
    static const char* const sizes[] = {"front-1200", "front-500", "front-250"};
    QList<QUrl> addresses;
    for (const char* size : sizes) {
        if (const auto address = validURL(coverArtArchiveURL(id, QString::fromLatin1(size))))
            addresses << *address;
    }
    for (const QUrl& address : addresses) {
        // The address is part of the key, so each size has an entry of its own and a small picture
        // cannot take the place of a large one.
        const QString key = QStringLiteral("art-mb-") + releaseNumber + QLatin1Char('-') + artworkKeyNumber(absoluteText(address));
        auto coverDownload = self.artCache()->cacheRemoteArtwork(address, key, cancel, self.lookupSession());
        const std::optional<QString> stored = co_await std::move(coverDownload);
        if (stored)
            co_return AlbumArtCacheService::referenceForKey(*stored);
    }
    co_return std::nullopt;
}

// Downloads the addresses in the given order and stops at the first that can be stored, so the
// caller decides the preference by sorting. The key joins the seed and the address: the same
// picture asked for with another seed is stored under another key.
QCoro::Task<std::optional<QString>> cacheFirstArtworkImpl(Service self, QList<QUrl> urls, QString seed,
                                                          CancelTokenPtr cancel)
{
    if (urls.isEmpty() || !self.artCache())
        co_return std::nullopt;
    const QString seedNumber = artworkKeyNumber(seed);
    for (const QUrl& url : urls) {
        const QString key = QStringLiteral("art-") + seedNumber + QLatin1Char('-') + artworkKeyNumber(absoluteText(url));
        auto pictureDownload = self.artCache()->cacheRemoteArtwork(url, key, cancel, self.lookupSession());
        const std::optional<QString> stored = co_await std::move(pictureDownload);
        if (stored)
            co_return AlbumArtCacheService::referenceForKey(*stored);
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------- release year

QCoro::Task<std::optional<qint64>> searchMusicBrainzReleaseImpl(Service self, QString artist, QString album,
                                                                CancelTokenPtr cancel)
{
    // The same search as the album's artwork look-up (8 answers), so one job sends it once for
    // both; the year still comes from the first 5.
    if (knownUnreachable(self, QStringLiteral("MusicBrainz"), cancel))
        throw WebLookupError(QStringLiteral("MusicBrainz: request failed"));
    const QUrl url = musicBrainzReleaseSearchURL(artist, album, 8);
    if (!url.isValid())
        co_return std::nullopt;
    auto releaseSearch = sendMusicBrainzGet(self, url, cancel);
    const HttpResult answer = co_await std::move(releaseSearch);
    // No answer and an unreadable answer throw, whereas an error status means "no year".
    // lookupMusicBrainzReleaseYearImpl treats both alike and moves on to iTunes.
    if (!answer.isResponse())
        throw WebLookupError(QStringLiteral("MusicBrainz: request failed"));
    if (!answer.isSuccess())
        co_return std::nullopt;
    const std::optional<MBReleaseSearchResponse> response = decodeMBReleaseSearchResponse(answer.body);
    if (!response)
        throw WebLookupError(QStringLiteral("MusicBrainz: unreadable answer"));

    const QString albumText = normalizedMatchText(stripEditionSuffix(album));
    const QString artistText = normalizedMatchText(artist);
    std::optional<qint64> earliest;
    // Fewer than five releases are fine, as mid stops at the end of the list. A release without a
    // date is passed over but still uses up one of the five places.
    for (const MBReleaseSearchItem& release : response->releases.mid(0, 5)) {
        if (!release.date)
            continue;
        const std::optional<qint64> year = yearFromDateText(*release.date);
        // Both ends of the range are allowed. Without this test one nonsense date such as year 1
        // would win as the earliest.
        if (!year || *year < 1900 || *year > 2100)
            continue;
        const double titleScore = textSimilarity(stripEditionSuffix(release.title.value_or(QString())), albumText);
        const QString credit = release.artistCredit.isEmpty() ? QString()
                                                              : release.artistCredit.first().name.value_or(QString());
        const double artistScore = textSimilarity(credit, artistText);
        // The title weighs three times as much as the artist. A perfect title under an unrelated
        // artist scores 0.75 and passes; a perfect artist with a title similarity of 0.3 scores
        // 0.225 + 0.25 = 0.475 and does not. Of the accepted years the smallest stays, so 1973
        // wins over a reissue of 2011.
        if (0.75 * titleScore + 0.25 * artistScore >= 0.55 && (!earliest || *year < *earliest))
            earliest = year;
    }
    co_return earliest;
}

// Asks MusicBrainz first and uses the iTunes release date only when that gives no year, whether
// through a failure or because nothing matched well enough.
QCoro::Task<std::optional<qint64>> lookupMusicBrainzReleaseYearImpl(Service self, QString artist, QString album,
                                                                    CancelTokenPtr cancel)
{
    artist = artist.trimmed();
    album = album.trimmed();
    if (refusedAlbumInput(artist, album))
        co_return std::nullopt;
    try {
        auto musicBrainzYear = self.searchMusicBrainzRelease(artist, album, cancel);
        const std::optional<qint64> year = co_await std::move(musicBrainzYear);
        if (year)
            co_return year;
    } catch (const std::exception&) {
    }
    // This call looks for a cover as well and stores one if it can. Only the year is used here, so
    // a year look-up can cause picture downloads.
    auto fallbackLookup = self.lookupAlbumArtworkAndYear(artist, album, cancel);
    const Service::ArtworkAndYear fallback = co_await std::move(fallbackLookup);
    co_return fallback.year;
}

// ---------------------------------------------------------------- artwork choices

QCoro::Task<QList<Option>> iTunesArtworkOptionsImpl(Service self, QString artist, QString album, CancelTokenPtr cancel)
{
    const AlbumMatchTexts texts = AlbumMatchTexts::make(artist, album);
    QList<QPair<double, Option>> kept;
    auto search = searchITunesAlbums(self, artist, album, cancel);
    const QList<ITunesAlbumResult> results = co_await std::move(search);
    for (const ITunesAlbumResult& result : results) {
        if (!result.artworkUrl100)
            continue;
        const auto full = absoluteURL(resizedITunesArtwork(*result.artworkUrl100, QStringLiteral("1200x1200bb")));
        const auto preview = absoluteURL(resizedITunesArtwork(*result.artworkUrl100, QStringLiteral("300x300bb")));
        if (!full || !preview)
            continue;
        const QString title = result.collectionName.value_or(QString());
        const double score = albumMatchScore(title, result.artistName.value_or(QString()), texts)
            - liveDemoPenalty(album, title);
        // The floor for offering a choice is 0.45, below the 0.64 for artwork that is set without
        // asking. Here the penalty counts against the floor: 0.60 with a penalty of 0.20 is 0.40
        // and is dropped.
        if (score < 0.45)
            continue;
        // The id is derived from the large picture's address, so the same picture gets the same id
        // in each search.
        kept << qMakePair(score, Option{QStringLiteral("itunes-") + artworkKeyNumber(absoluteText(*full)),
                                        *preview, *full, QStringLiteral("iTunes")});
    }
    stableSortByScore(kept);
    QList<Option> options;
    for (const auto& entry : kept)
        options << entry.second;
    co_return options;
}

QCoro::Task<QList<Option>> musicBrainzArtworkOptionsImpl(Service self, QString artist, QString album,
                                                         CancelTokenPtr cancel)
{
    const QUrl url = musicBrainzReleaseSearchURL(artist, album, 12);
    if (!url.isValid())
        co_return QList<Option>{};
    auto releaseSearch = sendMusicBrainzGet(self, url, cancel);
    const HttpResult answer = co_await std::move(releaseSearch);
    if (!answer.isResponse())
        throw WebLookupError(QStringLiteral("MusicBrainz: request failed"));
    if (!answer.isSuccess())
        co_return QList<Option>{};
    const std::optional<MBReleaseSearchResponse> response = decodeMBReleaseSearchResponse(answer.body);
    if (!response)
        throw WebLookupError(QStringLiteral("MusicBrainz: unreadable answer"));

    const AlbumMatchTexts texts = AlbumMatchTexts::make(artist, album);
    QList<QPair<double, Option>> kept;
    for (const MBReleaseSearchItem& release : response->releases) {
        if (!release.id)
            continue;
        const QString credit = release.artistCredit.isEmpty() ? QString()
                                                              : release.artistCredit.first().name.value_or(QString());
        const double score = albumMatchScore(release.title.value_or(QString()), credit, texts);
        // The floor differs from the 0.62 of lookupCoverArtArchiveArtworkImpl because these
        // releases are offered for choosing. No live or demo penalty is applied to MusicBrainz
        // titles here.
        if (score < 0.52)
            continue;
        const auto preview = validURL(coverArtArchiveURL(*release.id, QStringLiteral("front-250")));
        const auto full = validURL(coverArtArchiveURL(*release.id, QStringLiteral("front-1200")));
        if (!preview || !full)
            continue;
        // Both addresses are composed from the release id and not downloaded, so an option may
        // turn out to have no picture behind it.
        kept << qMakePair(score, Option{QStringLiteral("musicbrainz-") + *release.id, *preview, *full,
                                        QStringLiteral("MusicBrainz")});
    }
    stableSortByScore(kept);
    QList<Option> options;
    for (const auto& entry : kept)
        options << entry.second;
    co_return options;
}

// Joins the best choices of both services, iTunes first, removes doubles and cuts the list to
// count. Only empty texts are refused; placeholder names are searched like any other.
QCoro::Task<QList<Option>> albumArtworkOptionsImpl(Service self, QString artist, QString album, int count,
                                                   CancelTokenPtr cancel)
{
    artist = artist.trimmed();
    album = album.trimmed();
    if (artist.isEmpty() || album.isEmpty())
        co_return QList<Option>{};
    auto iTunesOptions = self.iTunesArtworkOptions(artist, album, cancel);
    QList<Option> options = co_await std::move(iTunesOptions);
    // At most two options per service are taken, so the joined list never holds more than four,
    // however large count is.
    options = options.mid(0, 2);
    // A MusicBrainz failure must not take away the iTunes choices already found, so it is
    // swallowed and the list stays as it is.
    try {
        auto musicBrainzOptions = self.musicBrainzArtworkOptions(artist, album, cancel);
        const QList<Option> fromMusicBrainz = co_await std::move(musicBrainzOptions);
        options += fromMusicBrainz.mid(0, 2);
    } catch (const std::exception&) {
    }
    QList<Option> distinct;
    QStringList seen;
    for (const Option& option : options) {
        // Two options are the same when their large pictures have the same address, ignoring case.
        // The first one stays, and with it the order.
        const QString full = absoluteText(option.fullsizeURL).toLower();
        if (seen.contains(full))
            continue;
        seen << full;
        distinct << option;
    }
    // A negative length makes mid return the whole rest of the list, so without this step a count
    // of -1 would give all options instead of none.
    if (count < 0)
        count = 0;
    if (count < distinct.size())
        distinct = distinct.mid(0, count);
    co_return distinct;
}

// ---------------------------------------------------------------- enrichment

QCoro::Task<LocalTrack> enrichTrackImpl(Service self, LocalTrack track, std::optional<EnrichmentHint> hint,
                                        CancelTokenPtr cancel)
{
    auto gathering = self.gatherTrackCandidates(track, cancel);
    const Candidates candidates = co_await std::move(gathering);
    if (isCancelled(cancel))
        co_return track;
    // Three gates follow: there must be a best candidate, its acceptance level must not be
    // Rejected, and no veto may apply. Failing one returns the track exactly as it came, before
    // any artwork request is made.
    const std::optional<TrackMetadataCandidate> best = bestCandidate(candidates, track, hint);
    if (!best)
        co_return track;
    const AcceptanceLevel level = acceptanceLevel(*best, track, candidates, hint);
    if (level == AcceptanceLevel::Rejected)
        co_return track;
    if (candidateVeto(*best, track, level, hint))
        co_return track;

    const LocalTrack merged = mergeCandidateFields(track, *best, level);
    // All artwork sources are asked before one is chosen below. When the merge left artist and
    // album unchanged, the second look-up builds the same addresses as the first, and a lookup
    // session then answers it without sending the searches again.
    auto ownNamesLookup = self.lookupITunesArtwork(track.artist, track.album, cancel);
    const std::optional<QString> ownNamesArtwork = co_await std::move(ownNamesLookup);
    auto mergedNamesLookup = self.lookupITunesArtwork(merged.artist, merged.album, cancel);
    const std::optional<QString> mergedNamesArtwork = co_await std::move(mergedNamesLookup);
    // Needed even when a cover has already been found, because it also brings the album year.
    auto artworkAndYearLookup = self.lookupAlbumArtworkAndYear(merged.artist, merged.album, cancel);
    const Service::ArtworkAndYear artworkAndYear = co_await std::move(artworkAndYearLookup);
    const QList<QUrl> urls = preferStudioArtworkURLs(best->artworkURLs, merged.album);
    const QString seed = merged.artist + QLatin1Char('|') + merged.album + QLatin1Char('|') + merged.title;
    auto candidateLookup = self.cacheFirstArtwork(urls, seed, cancel);
    const std::optional<QString> candidateArtwork = co_await std::move(candidateLookup);
    // Look-ups cut off by a cancel may have come back empty, which looks like "nothing found". The
    // merged fields are therefore dropped as a whole and the original track is returned.
    if (isCancelled(cancel))
        co_return track;

    LocalTrack result = merged;
    // The looked-up year only fills a gap; a year from the track or the candidate that survived
    // the merge is kept.
    if (!result.albumYear)
        result.albumYear = artworkAndYear.year;
    // Preference runs from the track's own names through the merged names and the album look-up to
    // the candidate's pictures. If none of them has a cover, the value left by the merge stays.
    if (ownNamesArtwork)
        result.albumArtURL = ownNamesArtwork;
    else if (mergedNamesArtwork)
        result.albumArtURL = mergedNamesArtwork;
    else if (artworkAndYear.artworkReference)
        result.albumArtURL = artworkAndYear.artworkReference;
    else if (candidateArtwork)
        result.albumArtURL = candidateArtwork;
    co_return result;
}

// Runs enrichTrack with a token of its own that a timer cancels. The limit does not abandon the
// work: the coroutine still waits until the enrichment has noticed the cancel and returned, so it
// can take a little longer than the limit. The timer needs a running event loop on this thread.
QCoro::Task<LocalTrack> enrichTrackWithTimeLimitImpl(Service self, LocalTrack track, std::optional<EnrichmentHint> hint,
                                                     std::chrono::milliseconds limit)
{
    auto cancel = std::make_shared<CancelToken>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, cancel.get(), &CancelToken::cancel);
    timer.start(limit);
    auto enrichment = self.enrichTrack(track, hint, cancel);
    const LocalTrack enriched = co_await std::move(enrichment);
    timer.stop();
    // If the limit struck at any point, the input track is returned, even if the enrichment
    // finished in the meantime. The caller gets a full result or an unchanged track.
    if (cancel->isCancelled())
        co_return track;
    co_return enriched;
}

} // namespace

// ---------------------------------------------------------------- public surface

std::optional<QString> MetadataServiceKeys::cleaned(const std::optional<QString>& raw)
{
    // Blank text counts as no value, so a key set to blanks switches its source off instead of
    // being sent as a useless key. Outer blanks, such as a newline from pasting, are removed.
    if (!raw)
        return std::nullopt;
    const QString trimmed = raw->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Unset and blank variables both end as no value, and gatherTrackCandidates then skips that
// source. The order in the braces must match the order of the struct's fields.
MetadataServiceKeys MetadataServiceKeys::fromEnvironment()
{
    auto read = [](const char* name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        return cleaned(qEnvironmentVariable(name));
    };
    return {read("VIREO_ACOUSTID_API_KEY"), read("VIREO_DISCOGS_TOKEN"), read("VIREO_LASTFM_API_KEY")};
}

// The keys are cleaned again because they need not come from fromEnvironment. From here on, a key
// that is present is not blank.
MusicBrainzMetadataService::MusicBrainzMetadataService(QNetworkAccessManager* session,
                                                       std::shared_ptr<AlbumArtCacheService> artCache,
                                                       MetadataServiceKeys keys)
    : m_session(session)
    , m_artCache(std::move(artCache))
    , m_keys{MetadataServiceKeys::cleaned(keys.acoustIDKey), MetadataServiceKeys::cleaned(keys.discogsToken),
             MetadataServiceKeys::cleaned(keys.lastFMKey)}
{
}

// Returns a changed copy and leaves this service as it was, so one job can have its own session
// while others go on without it. The copy still uses the same network manager and art cache.
MusicBrainzMetadataService MusicBrainzMetadataService::withLookupSession(LookupSessionPtr session) const
{
    MusicBrainzMetadataService copy = *this;
    copy.m_lookups = std::move(session);
    return copy;
}

// Like withLookupSession, this changes only the returned copy. An empty program restores the
// search for fpcalc.
MusicBrainzMetadataService MusicBrainzMetadataService::withFingerprinterProgram(const QString& program) const
{
    MusicBrainzMetadataService copy = *this;
    copy.m_fingerprinterProgram = program;
    return copy;
}

// Not a coroutine itself, as are the forwarding methods below: a coroutine member would keep just
// the this pointer. Passing *this by value puts a copy into the coroutine's own frame, so the
// service object may be destroyed while the task is suspended. For the same reason texts are
// passed by value and not by reference.
QCoro::Task<LocalTrack> Service::enrichTrack(LocalTrack track, std::optional<EnrichmentHint> hint, CancelTokenPtr cancel) const
{
    return enrichTrackImpl(*this, std::move(track), std::move(hint), std::move(cancel));
}

QCoro::Task<LocalTrack> Service::enrichTrackWithTimeLimit(LocalTrack track, std::optional<EnrichmentHint> hint,
                                                          std::chrono::milliseconds limit) const
{
    return enrichTrackWithTimeLimitImpl(*this, std::move(track), std::move(hint), limit);
}

QCoro::Task<Candidates> Service::gatherTrackCandidates(LocalTrack track, CancelTokenPtr cancel) const
{
    return gatherTrackCandidatesImpl(*this, std::move(track), std::move(cancel));
}

QCoro::Task<std::optional<AudioFingerprint>> Service::runFpcalc(QString filePath, CancelTokenPtr cancel) const
{
    return runFpcalcImpl(*this, std::move(filePath), std::move(cancel));
}

QCoro::Task<Candidates> Service::lookupAcoustID(AudioFingerprint fingerprint, QString key, CancelTokenPtr cancel) const
{
    return lookupAcoustIDImpl(*this, std::move(fingerprint), std::move(key), std::move(cancel));
}

QCoro::Task<Candidates> Service::searchMusicBrainzRecording(LocalTrack track, CancelTokenPtr cancel) const
{
    return searchMusicBrainzRecordingImpl(*this, std::move(track), std::move(cancel));
}

QCoro::Task<Candidates> Service::searchDiscogs(LocalTrack track, QString token, CancelTokenPtr cancel) const
{
    return searchDiscogsImpl(*this, std::move(track), std::move(token), std::move(cancel));
}

QCoro::Task<Candidates> Service::fetchLastFMTrackInfo(LocalTrack track, QString key, CancelTokenPtr cancel) const
{
    return fetchLastFMTrackInfoImpl(*this, std::move(track), std::move(key), std::move(cancel));
}

// Album and year come from the first release, while each release with an id adds a cover address,
// so a later download has several to try.
TrackMetadataCandidate Service::makeAcoustIDCandidate(const AcoustIDRecording& recording, std::optional<double> score)
{
    TrackMetadataCandidate candidate;
    candidate.source = QString::fromLatin1(CandidateSource::AcoustID);
    // The score is raised to at least 0.5: 0.93 stays 0.93, while 0.3 and a missing score both
    // become 0.5.
    candidate.confidence = std::max(score.value_or(0.5), 0.5);
    candidate.title = recording.title;
    if (!recording.artists.isEmpty())
        candidate.artist = recording.artists.first().name;
    if (!recording.releases.isEmpty()) {
        const AcoustIDRelease& first = recording.releases.first();
        candidate.album = first.title;
        if (first.date)
            candidate.albumYear = yearFromDateText(*first.date);
    }
    for (const AcoustIDRelease& release : recording.releases) {
        if (!release.id)
            continue;
        if (const auto url = validURL(coverArtArchiveURL(*release.id, QStringLiteral("front-250"))))
            candidate.artworkURLs << *url;
    }
    return candidate;
}

// A Discogs result names artist and album in one title, which is taken apart at " - ".
TrackMetadataCandidate Service::makeDiscogsCandidate(const DiscogsResult& result, const LocalTrack& track)
{
    const QString separator = QStringLiteral(" - ");
    const QStringList pieces = result.title.split(separator);
    TrackMetadataCandidate candidate;
    candidate.source = QString::fromLatin1(CandidateSource::Discogs);
    candidate.confidence = 0.58;
    candidate.artist = pieces.first();
    // Only the first separator divides: "Artist - Album - Live" gives the artist "Artist" and the
    // album "Album - Live". Without a separator the whole title becomes the artist and the album
    // stays empty.
    if (pieces.size() > 1)
        candidate.album = nonEmptyTrimmed(pieces.mid(1).join(separator));
    // The title is the track's own, so its agreement with the track is no evidence that this
    // candidate is right.
    candidate.title = track.title;
    candidate.albumYear = result.year;
    if (result.coverImage) {
        if (const auto url = absoluteURL(*result.coverImage))
            candidate.artworkURLs << *url;
    }
    return candidate;
}

QCoro::Task<std::optional<qint64>> Service::lookupMusicBrainzReleaseYear(QString artist, QString album,
                                                                         CancelTokenPtr cancel) const
{
    return lookupMusicBrainzReleaseYearImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

// Expects trimmed texts and does not test for placeholder names; lookupMusicBrainzReleaseYear does
// both before calling it and also catches its exceptions.
QCoro::Task<std::optional<qint64>> Service::searchMusicBrainzRelease(QString artist, QString album,
                                                                     CancelTokenPtr cancel) const
{
    return searchMusicBrainzReleaseImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

QCoro::Task<std::optional<QString>> Service::lookupITunesArtwork(QString artist, QString album, CancelTokenPtr cancel) const
{
    return lookupITunesArtworkImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

QCoro::Task<Service::ArtworkAndYear> Service::lookupAlbumArtworkAndYear(QString artist, QString album,
                                                                        CancelTokenPtr cancel) const
{
    return lookupAlbumArtworkAndYearImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

QCoro::Task<std::optional<QString>> Service::lookupCoverArtArchiveArtwork(QString artist, QString album,
                                                                          CancelTokenPtr cancel) const
{
    return lookupCoverArtArchiveArtworkImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

QCoro::Task<std::optional<QString>> Service::cacheFirstArtwork(QList<QUrl> urls, QString seed, CancelTokenPtr cancel) const
{
    return cacheFirstArtworkImpl(*this, std::move(urls), std::move(seed), std::move(cancel));
}

QCoro::Task<QList<Option>> Service::albumArtworkOptions(QString artist, QString album, int count,
                                                        CancelTokenPtr cancel) const
{
    return albumArtworkOptionsImpl(*this, std::move(artist), std::move(album), count, std::move(cancel));
}

// Uses the texts as given; albumArtworkOptions trims them before it calls this method. It returns
// all options above the floor, best first, and the cut to two is made by the caller.
QCoro::Task<QList<Option>> Service::iTunesArtworkOptions(QString artist, QString album, CancelTokenPtr cancel) const
{
    return iTunesArtworkOptionsImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

// Can throw WebLookupError, unlike albumArtworkOptions, which catches it. A direct caller has to
// handle that itself.
QCoro::Task<QList<Option>> Service::musicBrainzArtworkOptions(QString artist, QString album, CancelTokenPtr cancel) const
{
    return musicBrainzArtworkOptionsImpl(*this, std::move(artist), std::move(album), std::move(cancel));
}

// Fills in what the caller left out and reads the keys from the environment at the time of the
// call.
MusicBrainzMetadataService makeMetadataService(QNetworkAccessManager* session, std::shared_ptr<AlbumArtCacheService> artCache)
{
    // The session must be settled before the cache, because a cache made here is built on it. A
    // cache passed in is used as it is.
    if (!session)
        session = sharedNetworkSession();
    if (!artCache)
        artCache = std::make_shared<AlbumArtCacheService>(session);
    return MusicBrainzMetadataService(session, std::move(artCache), MetadataServiceKeys::fromEnvironment());
}

} // namespace vireo
