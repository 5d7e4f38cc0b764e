#pragma once
#include "library/store/LocalTrack.h"
#include "metadata/TrackMetadataCandidate.h" // EnrichmentHint

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace vireo {

// Trimmed value empty, or equal to the placeholder ignoring case in the user's locale.
bool isPlaceholderText(const QString& value, const QString& placeholder);

// Per position of the list: the most common artist and album of that track's album group
// (store keys). Positions whose artist or album key is empty have no entry.
QHash<qsizetype, EnrichmentHint> groupTracksForEnrichment(const QList<LocalTrack>& tracks);
// The album group a track is enriched with ("artist key|album key"); empty when either key is.
QString enrichmentGroupKey(const LocalTrack& track);

// Appends the track's album ID (store keys) to ids unless seen holds it already.
void albumIdentifier(QStringList& ids, const LocalTrack& track, QSet<QString>& seen);

// Field-by-field merge of one polished track: fills gaps of the saved track only.
LocalTrack mergePolishedTrack(const LocalTrack& saved, const LocalTrack& enriched);

// True when the track has a gap the polish (and enrichment without force) looks up.
bool trackHasMetadataGap(const LocalTrack& track);

} // namespace vireo
