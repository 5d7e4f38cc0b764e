#pragma once
#include "library/store/LibraryDatabase.h"
#include "library/store/LocalTrack.h"

#include <QList>

namespace vireo {

// What a job found, in memory, before the store takes it (LibraryDatabase::writeTrackRows, by
// the rule of library/store/TrackRowRule.h, is where a track's saved value is decided). A field
// takes what a job found where it found something (its result differs from where it started);
// every other field keeps the track's current value. So a look-up that finds nothing (a failing
// service, time run out) changes nothing, and an owed look-up's stored start is only where it
// asks from again, never a value to save.
LocalTrack withFoundFields(LocalTrack current, const LocalTrack& from, const LocalTrack& found);

// One track's look-up: where it started and what it found.
struct TrackLookup {
    LocalTrack from;
    LocalTrack found;
};

// The library with each looked-up track's found fields laid over it, by path (same order and
// length); tracks not looked up are kept as they are.
QList<LocalTrack> withFoundFields(const QList<LocalTrack>& library, const QList<TrackLookup>& lookups);

// Each track as a job that looked up part of the library leaves it: its result (the library after
// its look-ups and organisation, in any order) laid over the library as the job read it, each
// track measured from where the job started it (`startedFrom`, by path; a track not there started
// as read). In the order of `read`; a result track the job did not read is added as it is.
QList<LocalTrack> withJobResult(const QList<LocalTrack>& read, const QList<LocalTrack>& startedFrom,
                                const QList<LocalTrack>& result);

// What a job made of the rows it read, as finds for the store (LibraryDatabase::writeTrackRows):
// each result track that differs from its row (by path), measured from that row. Tracks the
// job did not read, or left as read, are not in it.
QList<LibraryDatabase::FoundTrackFields> foundAgainstRows(const QList<LocalTrack>& rows, const QList<LocalTrack>& result);

} // namespace vireo
