#pragma once
// Library model options for benchmarks whose web services answer from a local fake server
// (header only: the benchmarks that use it link the pipeline themselves).
#include "library/pipeline/LibraryScannerViewModel.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"

#include <QNetworkAccessManager>
#include <memory>

namespace vireo::bench {

inline LibraryScannerViewModel::Options localLibraryOptions(QNetworkAccessManager* session)
{
    LibraryScannerViewModel::Options options;
    options.session = session;
    options.metadataService = MusicBrainzMetadataService(session, std::make_shared<AlbumArtCacheService>(session), {})
                                  .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
    options.folderRescanDebounceMs = 24 * 3600 * 1000; // no watcher rescans during the run
    return options;
}

} // namespace vireo::bench
