/*
 * Turns the tracks a job ends with into field-by-field finds. The single-track merge is the base:
 * the two list functions match tracks by path and apply it, one for look-ups, one for a job's
 * whole result. The last function compares such a merged result with the stored rows and keeps
 * those that differ, ready for the store.
 */
#include "library/pipeline/TrackSaveRule.h"
#include "library/store/TrackRowRule.h"

#include <QHash>
#include <QSet>

namespace vireo {

LocalTrack withFoundFields(LocalTrack current, const LocalTrack& from, const LocalTrack& found)
{
    forEachTrackField([&](auto member) {
        // With a start of "A" and a find of "B", a current "C" becomes "B"; if the find is still
        // "A", "C" stays. A field that was emptied also differs, so it is taken over as empty.
        if (!(found.*member == from.*member))
            current.*member = found.*member;
    });
    return current;
}

QList<LocalTrack> withFoundFields(const QList<LocalTrack>& library, const QList<TrackLookup>& lookups)
{
    QHash<QString, const TrackLookup*> byPath;
    byPath.reserve(lookups.size());
    // The hash points into `lookups`, which outlives it here; for a repeated path the last look-up
    // wins.
    for (const TrackLookup& l : lookups)
        byPath.insert(l.from.url, &l);
    QList<LocalTrack> out;
    out.reserve(library.size());
    for (const LocalTrack& t : library) {
        const TrackLookup* l = byPath.value(t.url);
        out.append(l ? withFoundFields(t, l->from, l->found) : t);
    }
    return out;
}

QList<LocalTrack> withJobResult(const QList<LocalTrack>& read, const QList<LocalTrack>& startedFrom,
                                const QList<LocalTrack>& result)
{
    QHash<QString, const LocalTrack*> starts;
    starts.reserve(startedFrom.size());
    for (const LocalTrack& t : startedFrom)
        starts.insert(t.url, &t);
    QHash<QString, const LocalTrack*> results;
    results.reserve(result.size());
    for (const LocalTrack& t : result)
        results.insert(t.url, &t);
    QList<LocalTrack> out;
    out.reserve(result.size());
    QSet<QString> wasRead;
    wasRead.reserve(read.size());
    for (const LocalTrack& t : read) {
        wasRead.insert(t.url);
        const LocalTrack* found = results.value(t.url);
        if (!found)
            continue; // no longer in the library the job made
        const LocalTrack* from = starts.value(t.url, &t);
        out.append(withFoundFields(t, *from, *found));
    }
    // Tracks missing from `read` have nothing to be merged with, so they follow at the end in
    // result order.
    for (const LocalTrack& t : result) {
        if (!wasRead.contains(t.url))
            out.append(t);
    }
    return out;
}

QList<LibraryDatabase::FoundTrackFields> foundAgainstRows(const QList<LocalTrack>& rows, const QList<LocalTrack>& result)
{
    QHash<QString, const LocalTrack*> byPath;
    byPath.reserve(rows.size());
    for (const LocalTrack& t : rows)
        byPath.insert(t.url, &t);
    QList<LibraryDatabase::FoundTrackFields> found;
    for (const LocalTrack& t : result) {
        const LocalTrack* row = byPath.value(t.url);
        if (row && *row != t)
            found.append({*row, *row, t});
    }
    return found;
}

} // namespace vireo
