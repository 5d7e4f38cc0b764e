#pragma once
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace vireo {

// The picture an audio file carries in its own tags (ID3v2 APIC, MP4 covr, FLAC and Xiph
// pictures, APE cover items), as the raw bytes the file stores; absent when there is none or the
// file cannot be read or passes the tag probe's time limit (read in our helper process, see
// TagProbe.h). Never throws; several may run at once, each thread with its own helper.
std::optional<QByteArray> readEmbeddedArtworkBlocking(const QString& filePath);

// The same, run on a worker thread and awaited by the caller.
QCoro::Task<std::optional<QByteArray>> readEmbeddedArtwork(QString filePath);

} // namespace vireo
