/*
 * Merges new values into a track row one field at a time, for a job's finds and for files read
 * again. Both functions walk the same field list and compare through the same helpers, which
 * choose their rule by field type at compile time. Only the structs passed in change; saving the
 * row is left to the caller.
 */
#include "library/store/TrackRowRule.h"

#include <type_traits>

namespace vireo {

namespace {

bool isAbsent(const QString& text) { return text.trimmed().isEmpty(); }
template <typename T>
bool isAbsent(const std::optional<T>& value)
{
    if constexpr (std::is_same_v<T, QString>)
        return !value || value->trimmed().isEmpty();
    else
        return !value;
}

// Two empty optionals match, but an empty one and one holding empty text do not.
template <typename T>
bool same(const T& a, const T& b)
{
    if constexpr (std::is_same_v<T, QString>)
        return unicodeEqual(a, b);
    else if constexpr (std::is_same_v<T, std::optional<QString>>)
        return a.has_value() == b.has_value() && (!a || unicodeEqual(*a, *b));
    else
        return a == b;
}

// The fields the look-ups start from: a change of one owes the track its look-ups again.
template <typename M>
bool asksLookups(M member)
{
    // The type is tested first because member pointers of different types cannot be compared.
    if constexpr (std::is_same_v<M, QString LocalTrack::*>)
        return member == &LocalTrack::title || member == &LocalTrack::artist || member == &LocalTrack::album;
    else if constexpr (std::is_same_v<M, std::optional<qint64> LocalTrack::*>)
        return member == &LocalTrack::albumYear || member == &LocalTrack::discNumber
            || member == &LocalTrack::discTotal || member == &LocalTrack::trackNumber;
    else
        return false;
}

} // namespace

bool takeFoundFields(LocalTrack& row, LocalTrack& read, const LocalTrack& from, const LocalTrack& found)
{
    bool changed = false;
    forEachTrackField([&](auto member) {
        const auto& f = found.*member;
        if (same(f, from.*member) || !same(row.*member, read.*member))
            return;
        read.*member = f;
        // The row already holds this find, perhaps from an earlier pass, so it does not count as
        // changed.
        if (same(row.*member, f))
            return;
        row.*member = f;
        changed = true;
    });
    return changed;
}

bool takeFileChanges(LocalTrack& row, const LocalTrack* lastRead, const LocalTrack& nowRead)
{
    bool owesLookups = false;
    forEachTrackField([&](auto member) {
        const auto& now = nowRead.*member;
        // With a last read, a tag since removed counts as a change and empties the row's field.
        const bool fileChanged = lastRead ? !same(now, (*lastRead).*member) : !isAbsent(now);
        if (!fileChanged || same(row.*member, now))
            return;
        row.*member = now;
        owesLookups |= asksLookups(member);
    });
    return owesLookups;
}

} // namespace vireo
