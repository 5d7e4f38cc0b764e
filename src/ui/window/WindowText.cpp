/*
 * Turns library, selection and server state into the strings, keys and page choices that the main
 * window displays. A selection is one string key: validSelectionKey repairs it when the artist
 * groups change, resolveDetailPage maps it to a page, and the selected... lookups fetch the tag,
 * playlist or group behind it. The dashboard functions read a DashboardInputs snapshot and return
 * plain cards, rows and a summary for a view to draw. Nothing here keeps state between calls, so
 * results depend on the arguments and, for local times and default locales, on the system
 * settings.
 */
#include "WindowText.h"

#include "browse/BrowseGrouping.h"
#include "browse/Discovery.h"
#include "platform/NameText.h"

#include <QTime>
#include <algorithm>

namespace vireo {

namespace {
// Adds a plain "s" for every count except 1, so 0 gives "0 songs". The noun must therefore be
// Latin-1 and have a regular plural. Digits are not grouped: 1234 gives "1234 songs".
QString plural(qint64 n, const char* noun)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(noun) + (n == 1 ? QString() : QStringLiteral("s"));
}

// The same with the locale's digit grouping ("1,234 tracks").
QString groupedPlural(qint64 n, const char* noun, const QLocale& locale)
{
    return localeGrouped(n, locale) + QLatin1Char(' ') + QLatin1String(noun) + (n == 1 ? QString() : QStringLiteral("s"));
}

const QString kBullet = QStringLiteral(" \u2022 ");
} // namespace

// ---- selection keys --------------------------------------------------------------------------

QString tagSelectionKey(const QString& tagID)
{
    // The ID is appended unchanged, because selectedAlbumTag cuts off the same prefix and compares
    // the rest exactly.
    return QLatin1String(kTagKeyPrefix) + tagID;
}

bool isReservedSelectionKey(const QString& key)
{
    // Fixed pages must match in full, while tags and playlists match by prefix alone, so the key
    // of a tag that no longer exists still counts as reserved. "__tags__" does not begin with
    // "__tag__" (the sixth letters differ from the underscore there), which is why it needs its
    // own test.
    return key == QLatin1String(kHomeKey) || key == QLatin1String(kDiscoverKey) || key == QLatin1String(kTagsKey)
        || key == QLatin1String(kPlaylistsKey) || key == QLatin1String(kAllArtistsKey)
        || key.startsWith(QLatin1String(kTagKeyPrefix)) || key.startsWith(QLatin1String(kPlaylistKeyPrefix));
}

QString validSelectionKey(const QString& key, const QList<ArtistGroup>& groups)
{
    // Tested before the group list, so an empty selection becomes Discover even when there are no
    // artists.
    if (key.isEmpty())
        return QLatin1String(kDiscoverKey);
    // With no groups there is nothing to check an artist key against, so it is kept and can match
    // again once groups arrive. This return also guarantees that groups.first() below has an
    // element.
    if (groups.isEmpty() || isReservedSelectionKey(key))
        return key;
    for (const ArtistGroup& group : groups) {
        if (group.key == key)
            return key;
    }
    return groups.first().key;
}

// ---- page router -----------------------------------------------------------------------------

QString detailPageName(DetailPage page)
{
    // There is no default case, so a compiler that checks enum switches can point out a page added
    // without a name. The empty string after the switch is reached only by a value outside the
    // enum.
    switch (page) {
    case DetailPage::search: return QStringLiteral("search");
    case DetailPage::home: return QStringLiteral("home");
    case DetailPage::discover: return QStringLiteral("discover");
    case DetailPage::allArtists: return QStringLiteral("allArtists");
    case DetailPage::tags: return QStringLiteral("tags");
    case DetailPage::playlists: return QStringLiteral("playlists");
    case DetailPage::tag: return QStringLiteral("tag");
    case DetailPage::playlist: return QStringLiteral("playlist");
    case DetailPage::artist: return QStringLiteral("artist");
    case DetailPage::noArtist: return QStringLiteral("noArtist");
    }
    return {};
}

bool hasActiveSearch(const QString& searchText, const QString& debouncedSearchText)
{
    // Either text is enough: after the field is cleared, the search page stays until the debounced
    // text is blank too. Text of spaces alone does not count as a search.
    return !searchText.trimmed().isEmpty() || !debouncedSearchText.trimmed().isEmpty();
}

std::optional<AlbumTagCollection> selectedAlbumTag(const QString& key, const QList<AlbumTagCollection>& tags)
{
    // "__playlist__" does not begin with "__tag__", so the prefixes never shadow each other.
    if (!key.startsWith(QLatin1String(kTagKeyPrefix)))
        return std::nullopt;
    // The prefix is plain ASCII, so its byte length equals its length in QChars: "__tag__rock"
    // loses 7 characters and leaves "rock".
    const QString id = key.mid(qsizetype(qstrlen(kTagKeyPrefix)));
    for (const AlbumTagCollection& tag : tags) {
        if (tag.id == id)
            return tag;
    }
    return std::nullopt;
}

// Works as selectedAlbumTag does, with the playlist prefix. The first playlist with the ID wins,
// and the caller gets its own copy rather than a pointer into the list.
std::optional<TrackPlaylist> selectedPlaylist(const QString& key, const QList<TrackPlaylist>& playlists)
{
    if (!key.startsWith(QLatin1String(kPlaylistKeyPrefix)))
        return std::nullopt;
    const QString id = key.mid(qsizetype(qstrlen(kPlaylistKeyPrefix)));
    for (const TrackPlaylist& playlist : playlists) {
        if (playlist.id == id)
            return playlist;
    }
    return std::nullopt;
}

std::optional<ArtistGroup> selectedArtistGroup(const QString& key, const QList<ArtistGroup>& groups)
{
    if (groups.isEmpty())
        return std::nullopt;
    for (const ArtistGroup& group : groups) {
        if (group.key == key)
            return group;
    }
    // resolveDetailPage picks the artist page whenever groups exist, without checking the key.
    // This fallback gives that page a group to show even when the key is stale.
    return groups.first();
}

DetailPage resolveDetailPage(const DetailRouteInputs& in)
{
    // Search outranks every selection. The key itself is left untouched, so the selected page
    // comes back once the search ends.
    if (hasActiveSearch(in.searchText, in.debouncedSearchText))
        return DetailPage::search;
    const QString& key = in.selectedArtistKey;
    if (key == QLatin1String(kHomeKey))
        return DetailPage::home;
    if (key == QLatin1String(kDiscoverKey))
        return DetailPage::discover;
    if (key == QLatin1String(kAllArtistsKey))
        return DetailPage::allArtists;
    if (key == QLatin1String(kTagsKey))
        return DetailPage::tags;
    if (key == QLatin1String(kPlaylistsKey))
        return DetailPage::playlists;
    // A null list is skipped. A tag or playlist key found in no list falls through to the artist
    // test: "__tag__x" without such a tag gives the artist page if there are groups, otherwise
    // noArtist.
    if (in.albumTags && selectedAlbumTag(key, *in.albumTags))
        return DetailPage::tag;
    if (in.playlists && selectedPlaylist(key, *in.playlists))
        return DetailPage::playlist;
    if (in.groups && !in.groups->isEmpty())
        return DetailPage::artist;
    return DetailPage::noArtist;
}

// ---- durations and counts --------------------------------------------------------------------

QString formatDurationText(qint64 seconds)
{
    // Negative lengths are shown as "0:00"; without the clamp, the remainder would print a minus
    // sign.
    seconds = qMax<qint64>(0, seconds);
    if (seconds < 3600)
        return QString::asprintf("%d:%02d", int(seconds / 60), int(seconds % 60));
    // For 3725 seconds: 3725 / 3600 is 1 hour, the remaining 125 / 60 is 2 minutes, and 5 seconds
    // are left, giving "1:02:05".
    return QString::asprintf("%d:%02d:%02d", int(seconds / 3600), int((seconds % 3600) / 60), int(seconds % 60));
}

QString trackDurationText(std::optional<qint64> seconds)
{
    // Zero counts as unknown here, whereas formatDurationText prints it as "0:00".
    if (!seconds || *seconds < 1)
        return QStringLiteral("--:--");
    // Minutes do not roll over into hours, so 3725 seconds reads "62:05". The cast makes the
    // argument match %lld, since asprintf cannot convert a mismatched type.
    return QString::asprintf("%lld:%02d", static_cast<long long>(*seconds / 60), int(*seconds % 60));
}

QString albumDetailLine(const AlbumGroup& album)
{
    // The song count is added unconditionally, so the line is never empty and the optional parts
    // follow it without a stray bullet.
    QStringList parts{plural(album.tracks.size(), "song")};
    if (album.albumYear)
        parts.append(QString::number(*album.albumYear));
    if (album.totalDurationSeconds)
        parts.append(formatDurationText(*album.totalDurationSeconds));
    return parts.join(kBullet);
}

QString taggedAlbumDetailLine(const QString& artistName, const AlbumGroup& album)
{
    return isolatedName(artistName) + kBullet + albumDetailLine(album);
}

QString playlistMenuTitle(const QString& playlistName, bool holdsTheSong)
{
    return holdsTheSong ? QStringLiteral("In ") + isolatedName(playlistName) + QStringLiteral(" \u2713")
                        : QStringLiteral("Add to ") + isolatedName(playlistName);
}

QString backToTagTitle(const QString& tagName)
{
    return QStringLiteral("Back to ") + isolatedName(tagName);
}

QString artistCountsLine(qint64 albums, qint64 songs)
{
    return plural(albums, "album") + QStringLiteral(", ") + plural(songs, "song");
}

QList<TrackDiscSection> makeDiscSections(const QList<LocalTrack>& tracks)
{
    return trackDiscSections(tracks);
}

QString artistPageAlbumID(const QString& groupKey, const QString& albumKey)
{
    // Under the all-artists key the album key stands alone. Otherwise the group goes in front, as
    // in "band|record", so equal album keys under two artists stay apart. Changing this form would
    // stop new IDs from matching those already used for tags and play history.
    if (groupKey == QLatin1String(kAllArtistsKey))
        return albumKey;
    return groupKey + QLatin1Char('|') + albumKey;
}

QString localeGrouped(qint64 value, const QLocale& locale)
{
    // Works on a copy because the caller's locale is const. Some locales, such as QLocale::c(),
    // leave out group separators by default; clearing that one option turns "1234" into "1,234"
    // there and keeps the other options.
    QLocale grouped = locale;
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    return grouped.toString(value);
}

// ---- onboarding ------------------------------------------------------------------------------

QString libraryFolderRequiredDescription(const QString& prompt)
{
    return prompt + QStringLiteral("\n\nThe first time you add your library, Vireo may take a few minutes to collect "
                                   "metadata. Metadata matching is not perfect yet, so you may need to manually tweak "
                                   "some items.");
}

// ---- home dashboard --------------------------------------------------------------------------

QString cloudTunnelStatusLabel(CloudTunnelStatus status)
{
    // libraryHealthSummary puts these labels in lower case after "Vireo Cloud is", so each one has
    // to read well inside a sentence as well as on a card.
    switch (status) {
    case CloudTunnelStatus::disabled: return QStringLiteral("Off");
    case CloudTunnelStatus::disconnected: return QStringLiteral("Disconnected");
    case CloudTunnelStatus::connecting: return QStringLiteral("Connecting");
    case CloudTunnelStatus::connected: return QStringLiteral("Connected");
    case CloudTunnelStatus::reconnecting: return QStringLiteral("Reconnecting");
    }
    return {};
}

QString cloudStatusAccent(CloudTunnelStatus status)
{
    switch (status) {
    case CloudTunnelStatus::disabled: return QStringLiteral("grey");
    case CloudTunnelStatus::disconnected: return QStringLiteral("red");
    case CloudTunnelStatus::connecting: return QStringLiteral("orange");
    case CloudTunnelStatus::connected: return QStringLiteral("teal");
    case CloudTunnelStatus::reconnecting: return QStringLiteral("orange");
    }
    // Reached only by a value outside the enum, which is drawn like the disabled state.
    return QStringLiteral("grey");
}

HealthSummary libraryHealthSummary(const DashboardInputs& in)
{
    // The checks run from the most basic need upwards and the first that fails supplies the
    // message. With neither a folder nor a server, the user is asked for the folder first.
    if (!in.selectedFolder)
        return {false, QStringLiteral("Choose a music folder to bring your Vireo library online.")};
    if (!in.hasBaseURL)
        return {false, QStringLiteral("The local library server is not reachable right now.")};
    // The tunnel matters only while streaming is switched on. A tunnel that is still connecting
    // already makes the summary unhealthy, with "Vireo Cloud is connecting."
    if (in.cloudStreamingEnabled && in.tunnelStatus != CloudTunnelStatus::connected)
        return {false, QStringLiteral("Your library is available locally. Vireo Cloud is ")
                           + cloudTunnelStatusLabel(in.tunnelStatus).toLower() + QLatin1Char('.')};
    // Gaps in metadata or artwork change the message but leave the summary healthy, although
    // connectionHealthRows marks the matching rows as not good.
    if (in.stats.incompleteMetadataTrackCount > 0 || in.stats.missingArtworkAlbumCount > 0)
        return {true, QStringLiteral("Your library is online. Some metadata or artwork could still be polished.")};
    return {true, QStringLiteral("Everything looks healthy. Your library is ready for Mac, iOS, and Vireo Cloud.")};
}

QString libraryDisplayName(const QString& libraryName)
{
    const QString trimmed = libraryName.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("My Library") : trimmed;
}

QString lastScanText(const std::optional<QDateTime>& when, const QDateTime& now, const QLocale& locale)
{
    if (!when)
        return QStringLiteral("Never");
    // Both dates are compared in local time. A scan at 23:30 UTC yesterday is 01:30 today at
    // UTC+2, so it is shown as a time and not as a date.
    const QDateTime local = when->toLocalTime();
    if (local.date() == now.toLocalTime().date())
        return locale.toString(local.time(), QLocale::ShortFormat);
    return abbreviatedDateText(local);
}

QList<StatusCardInfo> dashboardStatusCards(const DashboardInputs& in, const QDateTime& now, const QLocale& locale)
{
    // The cards are filled by position: title, value, detail, systemImage, accent. All five fields
    // are strings, so reordering StatusCardInfo would still compile and mix them up.
    QList<StatusCardInfo> cards;
    const bool hasFolder = in.selectedFolder.has_value();
    QString folderName;
    if (hasFolder) {
        QString path = *in.selectedFolder;
        // Trailing slashes would make the last section empty: "/music/Jazz//" becomes
        // "/music/Jazz" and then "Jazz". The size test keeps a lone "/", whose last section is
        // empty, so the path itself is shown instead.
        while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        folderName = path.section(QLatin1Char('/'), -1);
        if (folderName.isEmpty())
            folderName = path;
    }
    cards.append({QStringLiteral("Library"), hasFolder ? QStringLiteral("Online") : QStringLiteral("Not selected"),
                  hasFolder ? folderName : QStringLiteral("Choose a music folder"),
                  QStringLiteral("externaldrive.connected.to.line.below"),
                  hasFolder ? QStringLiteral("teal") : QStringLiteral("orange")});
    cards.append({QStringLiteral("Cloud"),
                  in.cloudStreamingEnabled ? cloudTunnelStatusLabel(in.tunnelStatus) : QStringLiteral("Off"),
                  in.cloudStreamingEnabled ? QStringLiteral("Vireo Cloud streaming") : QStringLiteral("Cloud streaming disabled"),
                  QStringLiteral("icloud"), cloudStatusAccent(in.tunnelStatus)});
    cards.append({QStringLiteral("Clients"), QString::number(in.connectedDeviceCount),
                  in.connectedDeviceCount == 1 ? QStringLiteral("device recently connected")
                                               : QStringLiteral("devices recently connected"),
                  QStringLiteral("iphone.gen3.radiowaves.left.and.right"), QStringLiteral("teal")});
    cards.append({QStringLiteral("Listeners"), QString::number(in.activeListenerCount),
                  in.activeListenerCount == 1 ? QStringLiteral("active stream") : QStringLiteral("active streams"),
                  QStringLiteral("dot.radiowaves.left.and.right"),
                  in.activeListenerCount < 1 ? QStringLiteral("grey") : QStringLiteral("teal")});
    // During a scan only the detail line changes, to the progress message; the value still gives
    // the last completed scan, or "Never" if none has finished.
    cards.append({QStringLiteral("Last Scan"), lastScanText(in.lastScanCompletedAt, now, locale),
                  in.isScanning ? in.scanProgressMessage : QStringLiteral("Library snapshot"),
                  QStringLiteral("clock.arrow.circlepath"),
                  in.lastScanCompletedAt ? QStringLiteral("teal") : QStringLiteral("orange")});
    cards.append({QStringLiteral("Library Size"), groupedPlural(in.trackCount, "track", locale),
                  groupedPlural(in.stats.albumCount, "album", locale),
                  QStringLiteral("music.note.house"), QStringLiteral("teal")});
    return cards;
}

QList<HealthRowInfo> connectionHealthRows(const DashboardInputs& in, const QLocale& locale)
{
    QList<HealthRowInfo> rows;
    rows.append({QStringLiteral("Local library server"), in.hasBaseURL ? QStringLiteral("Online") : QStringLiteral("Offline"),
                 in.hasBaseURL});
    // Streaming that is switched off counts as good, since it is not a fault. When it is on, only
    // a connected tunnel does, so connecting and reconnecting are marked as not good.
    rows.append({QStringLiteral("Vireo Cloud tunnel"),
                 in.cloudStreamingEnabled ? cloudTunnelStatusLabel(in.tunnelStatus) : QStringLiteral("Disabled"),
                 in.cloudStreamingEnabled ? in.tunnelStatus == CloudTunnelStatus::connected : true});
    const qint64 incomplete = in.stats.incompleteMetadataTrackCount;
    // groupedPlural settles the noun, and the verb has to agree separately: "1 track needs
    // attention", but "2 tracks need attention".
    rows.append({QStringLiteral("Metadata snapshot"),
                 incomplete == 0 ? QStringLiteral("Looks clean")
                                 : groupedPlural(incomplete, "track", locale)
                                       + (incomplete == 1 ? QStringLiteral(" needs attention") : QStringLiteral(" need attention")),
                 incomplete == 0});
    const qint64 missing = in.stats.missingArtworkAlbumCount;
    rows.append({QStringLiteral("Artwork coverage"),
                 missing == 0 ? QStringLiteral("Complete") : groupedPlural(missing, "album", locale) + QStringLiteral(" missing artwork"),
                 missing == 0});
    return rows;
}

// ---- Discover page ---------------------------------------------------------------------------

QList<DiscoverShelfInfo> discoverShelfInfos()
{
    return {
        {DiscoverTab::recentlyAdded, QStringLiteral("Fresh shelf"), QStringLiteral("Recently Added"),
         QStringLiteral("No newly added albums found yet.")},
        {DiscoverTab::recentlyPlayed, QStringLiteral("Recent spins"), QStringLiteral("Recently Played"),
         QStringLiteral("Play a few albums and they will show up here.")},
        {DiscoverTab::rediscover, QStringLiteral("Dust it off"), QStringLiteral("Rediscover"),
         QStringLiteral("No albums are ready for rediscovery yet.")},
    };
}

double discoverShelfWidth(const QList<qsizetype>& albumCounts, double detailWidth)
{
    // The floor of 280 keeps the width usable when the detail area is very narrow or has no size
    // yet: a detail width of 300 gives 280, not 268.
    const double available = std::max(detailWidth - 32.0, 280.0);
    // The fullest shelf sets the width for all of them, so that the blocks line up.
    qsizetype n = 0;
    for (qsizetype count : albumCounts)
        n = std::max(n, count);
    if (albumCounts.isEmpty() || n < 1)
        return available;
    // Each album takes 150, each gap between neighbours 12, and 28 is added once: 3 albums need
    // 450 + 24 + 28 = 502.
    const double natural = double(n) * 150.0 + double(n - 1) * 12.0 + 28.0;
    // One album needs 178 and is raised to 260. Ten need 1636, which a detail width of 1000 cuts
    // to 968. The available width is at least 280, so the lower limit never pushes the result past
    // it.
    return std::min(std::max(natural, 260.0), available);
}

} // namespace vireo
