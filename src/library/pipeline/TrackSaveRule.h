#pragma once
#include "library/store/LocalTrack.h"

#include <QList>

namespace vireo {

// Where a track's saved values are decided. Every job that looks up (the launch's look-ups, a
// scan and its rescans, the folder watcher's rescan, the polish, a refresh, the look-ups an edit
// or a restore takes up again) changes a track only by this rule: a field takes what a look-up
// found where it found something (its result differs from where it started); every other field
// keeps the track's current value. So a look-up that finds nothing (a failing service, time run
// out) changes nothing, and an owed look-up's stored start is only where it asks from again,
// never a value to save. A file's own changed tags reach a track through the scan's merge.
//
// The store applies the same rule once more against the row as it is when the save runs
// (LibraryDatabase::foundTrackRows), so a value changed since the job read it stands.
LocalTrack withFoundFields(LocalTrack current, const LocalTrack& from, const LocalTrack& found);

// One track's look-up: where it started and what it found.
struct TrackLookup {
    LocalTrack from;
    LocalTrack found;
};

// The library with each looked-up track's found fields laid over it, by path (same order and
// length); tracks not looked up are kept as they are.
QList<LocalTrack> withFoundFields(const QList<LocalTrack>& library, const QList<TrackLookup>& lookups);

// What a job that saves the whole library saves: its result (the library after its look-ups and
// organisation, in any order) laid over the library as the job read it, each track measured from
// where the job started it (`startedFrom`, by path; a track not there started as read). In the
// order of `read`; a result track the job did not read is added as it is.
QList<LocalTrack> withJobResult(const QList<LocalTrack>& read, const QList<LocalTrack>& startedFrom,
                                const QList<LocalTrack>& result);

} // namespace vireo
