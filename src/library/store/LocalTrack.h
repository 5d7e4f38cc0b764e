#pragma once
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <optional>

namespace vireo {

// One audio file of the library. A plain value: build a changed copy to change a field.
// `url` holds the file's absolute path text (the file URL's path); it is the file's key
// everywhere (database column `path`, override rows, playlists, server requests), and `id()`
// is the same value.
struct LocalTrack {
    QString url;
    QString title;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    std::optional<qint64> discNumber;
    std::optional<qint64> discTotal;
    std::optional<qint64> trackNumber;
    QString folder;         // parent folder relative to the library root; empty at the root
    QString fileExtension;  // upper case, without the dot
    std::optional<qint64> fileSize;
    std::optional<qint64> durationSeconds;
    std::optional<QString> albumArtURL;

    const QString& id() const { return url; }
    const QString& path() const { return url; }
    QUrl fileUrl() const { return QUrl::fromLocalFile(url); }

    // Equal when every field is equal; texts compare as Unicode (canonically equivalent
    // spellings are equal).
    friend bool operator==(const LocalTrack& a, const LocalTrack& b);
    friend bool operator!=(const LocalTrack& a, const LocalTrack& b) { return !(a == b); }
};

size_t qHash(const LocalTrack& track, size_t seed = 0);

// Canonical-equivalence comparison of two texts.
bool unicodeEqual(const QString& a, const QString& b);

inline constexpr const char* kUnknownArtist = "Unknown Artist";
inline constexpr const char* kUnknownAlbum = "Unknown Album";

// The saved library as one consistent read of the database.
struct LibrarySnapshot {
    std::optional<QString> selectedFolder;          // library root path
    QList<LocalTrack> tracks;                       // store query order, overrides applied
    std::optional<QDateTime> lastScanCompletedAt;
    std::optional<double> lastScanRootMTime;        // seconds since 1970
    // When what clients see of the library (tracks, the selected folder, overrides) last changed:
    // by a scan that changed something, a look-up save, an edit or a restore. Whole seconds.
    std::optional<QDateTime> contentChangedAt;

    friend bool operator==(const LibrarySnapshot&, const LibrarySnapshot&) = default;
};

} // namespace vireo

Q_DECLARE_METATYPE(vireo::LocalTrack)
