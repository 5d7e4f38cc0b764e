#pragma once
#include "browse/BrowseTypes.h"
#include "library/store/LocalTrack.h"
#include "ui/window/WindowText.h"

#include <QList>
#include <QString>
#include <optional>

namespace vireo {

// The edited value of a text field when it counts as a change: both texts are trimmed, and
// equal texts (under canonical equivalence, so composed and decomposed spellings match) give
// nothing; otherwise the trimmed edited text, possibly empty.
std::optional<QString> changedFieldValue(const QString& original, const QString& edited);

// "<n> <word>" with "s" unless n is exactly 1.
QString countText(qint64 count, const QString& singular);

// Sum of the known durations.
qint64 totalKnownDuration(const QList<LocalTrack>& tracks);

// "2 albums • 21 songs • 1:12:05" (duration only when above 0).
QString tagHeaderSummary(qint64 albumCount, const QList<LocalTrack>& tracks);

// "12 songs • 47:05" (duration only when above 0).
QString playlistSummaryText(const QList<LocalTrack>& tracks);

} // namespace vireo
