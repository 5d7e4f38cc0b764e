#pragma once
#include "library/store/LocalTrack.h"

namespace vireo {

// Where a track row's saved value is decided. A row changes in three ways only, each field by
// field: a file is added or removed; a file read again changes the fields its own tags changed;
// a job's find (a look-up, the organisation) changes a field where it found something and the
// row still holds what the job read. The user's edits are never part of a row: they are rows of
// their own, laid over the tracks only for what is shown and served.

// Calls f with a pointer to each field of a track but its path, once each. Every comparison or
// copy of a row's fields goes through this list.
template <typename F>
void forEachTrackField(F&& f)
{
    f(&LocalTrack::title);
    f(&LocalTrack::artist);
    f(&LocalTrack::album);
    f(&LocalTrack::albumYear);
    f(&LocalTrack::discNumber);
    f(&LocalTrack::discTotal);
    f(&LocalTrack::trackNumber);
    f(&LocalTrack::folder);
    f(&LocalTrack::fileExtension);
    f(&LocalTrack::fileSize);
    f(&LocalTrack::durationSeconds);
    f(&LocalTrack::albumArtURL);
}

// A find laid over a row: a field takes `found` where it differs from `from` (the job found
// something) and `row` still holds what `read` says (nothing changed it since the job read it);
// `read` then follows what was taken, so a later find of the same job compares with it. True
// when the row changed.
bool takeFoundFields(LocalTrack& row, LocalTrack& read, const LocalTrack& from, const LocalTrack& found);

// A file read again laid over its row: each field whose file value changed since the file was
// last read (`lastRead`) takes the new value; every other field keeps the row's, which a look-up
// may have found. Without a last read (rows saved before reads were kept) the row stands for it,
// except that a field the file now leaves empty keeps the row's value. True when a field the
// look-ups ask from (names, numbers, year) changed in the file, so the track is owed them again.
bool takeFileChanges(LocalTrack& row, const LocalTrack* lastRead, const LocalTrack& nowRead);

} // namespace vireo
