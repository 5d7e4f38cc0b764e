#pragma once
#include "library/scan/FFProbeMetadata.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace vireo {

// The probe's JSON output, only the keys read.
struct FFProbeFormat {
    std::optional<QString> duration;
    std::optional<QMap<QString, QString>> tags;
};
struct FFProbeStream {
    std::optional<QString> codecType;
    std::optional<QString> duration;
    std::optional<QMap<QString, QString>> tags;
};
struct FFProbeResponse {
    std::optional<FFProbeFormat> format;
    QList<FFProbeStream> streams;
};

// The processor time (user and system, every thread) the tag probe helper may spend on one file.
// Waiting for a turn on a busy machine costs none of it, so an honest file never reaches it.
inline constexpr int kProbeTimeLimitMs = 8000;

// A read that makes no progress (blocked on a pipe with no writer, a mount that stopped
// answering) uses no processor time and so never reaches the limit: it is stopped when, over a
// whole period of wall-clock time this long, it used less than a hundredth of that period. Never
// shorter than a busy disk can hold up an honest read.
constexpr qint64 probeStallPeriodMs(int timeLimitMs)
{
    return qint64(timeLimitMs) * 2 > 10000 ? qint64(timeLimitMs) * 2 : 10000;
}
constexpr qint64 probeStallProgressNs(int timeLimitMs)
{
    return probeStallPeriodMs(timeLimitMs) * 1000000 / 100;
}

// Decodes the probe's output; absent when it is not JSON of the expected shape (no "streams",
// a value of the wrong type).
std::optional<FFProbeResponse> decodeFFProbeResponse(const QByteArray& json);

// Keys trimmed, case and diacritics folded, "-" made "_"; values trimmed; empty ones dropped.
QMap<QString, QString> normalizedProbeTags(const std::optional<QMap<QString, QString>>& tags);

// The nine fields from the container tags and the first audio stream's tags (the stream wins).
FFProbeMetadata ffprobeMetadata(const FFProbeResponse& response);

// A duration text read like strtod in the C locale, finite and above 0, rounded half away from 0.
std::optional<qint64> parseProbeDuration(const QString& text);

// The probe program: found next to our executable, in /usr/local/bin, /usr/bin or an absolute
// PATH entry (never the working directory). Empty when it is not installed.
QString locateFFProbe();

// Runs the probe (arguments as a list, output read while it runs, stopped at the limit above) and maps its
// output; the empty record on any failure. probeProgram empty: locateFFProbe(). reachedLimit, when
// given, tells whether the probe was stopped at the limit.
FFProbeMetadata runFFProbe(const QString& filePath, const QString& probeProgram = {}, bool* reachedLimit = nullptr);

// The tags of one file: the probe's when it yields any value, else the in-process reader's.
// Never throws. Blocks the calling thread (meant for worker threads). probeProgram empty: our
// kept-running tag probe when it is found, else ffprobe (see TagProbe.h).
FFProbeMetadata readMetadataBlocking(const QString& filePath, const QString& probeProgram = {});

// The same, run on a worker thread and awaited by the caller.
QCoro::Task<FFProbeMetadata> readMetadata(QString filePath, QString probeProgram = {});

} // namespace vireo
