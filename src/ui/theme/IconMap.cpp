/*
 * Maps the interface's symbol names to SVG files in the Qt resources. The pairs stand in a
 * constant array of plain C strings; the first lookup copies them into a hash, and later lookups
 * read only that hash. A new icon needs one more row in the array and its SVG in the resources
 * under the same path. Several names may share one file, as "tag" and "tag.fill" do.
 */
#include "IconMap.h"

#include <QHash>

namespace vireo::IconMap {

namespace {
// Both pointers refer to string literals, which lets the array be constexpr and leaves nothing to
// free.
struct Entry {
    // The lookup key, matched whole and by case. It is read as Latin-1, so names must stay within
    // that set.
    const char* symbol;
    // Includes the icon set's folder and has no leading slash, since the prefix added in table()
    // ends with one.
    const char* file; // under icons/
};

// One visual language: every symbol name of the interface, drawn by one freely licensed set
// (see icons/README).
constexpr Entry kEntries[] = {
    {"play.fill", "adwaita/media-playback-start-symbolic.svg"},
    {"pause.fill", "adwaita/media-playback-pause-symbolic.svg"},
    {"backward.fill", "adwaita/media-skip-backward-symbolic.svg"},
    {"forward.fill", "adwaita/media-skip-forward-symbolic.svg"},
    {"shuffle", "adwaita/media-playlist-shuffle-symbolic.svg"},
    {"speaker.wave.2.fill", "adwaita/audio-volume-high-symbolic.svg"},
    {"xmark", "vireo/xmark-symbolic.svg"},
    {"xmark.circle", "vireo/xmark-circle-symbolic.svg"},
    {"xmark.circle.fill", "vireo/xmark-circle-symbolic.svg"},
    {"music.note", "vireo/music-note-symbolic.svg"},
    {"music.note.list", "adwaita/media-playlist-consecutive-symbolic.svg"},
    {"music.note.house", "adwaita/user-home-symbolic.svg"},
    {"music.mic", "adwaita/audio-input-microphone-symbolic.svg"},
    {"arrow.up.left.and.arrow.down.right", "adwaita/view-fullscreen-symbolic.svg"},
    {"bolt.fill", "adwaita/thunderbolt-symbolic.svg"},
    {"antenna.radiowaves.left.and.right", "vireo/antenna-symbolic.svg"},
    {"dot.radiowaves.left.and.right", "adwaita/network-wireless-hotspot-symbolic.svg"},
    {"iphone.gen3.radiowaves.left.and.right", "adwaita/phone-apple-iphone-symbolic.svg"},
    {"wifi", "adwaita/network-wireless-symbolic.svg"},
    {"checkmark", "adwaita/object-select-symbolic.svg"},
    {"checkmark.circle.fill", "adwaita/emblem-ok-symbolic.svg"},
    {"exclamationmark.circle.fill", "adwaita/emblem-important-symbolic.svg"},
    {"exclamationmark.triangle.fill", "adwaita/dialog-warning-symbolic.svg"},
    {"info.circle", "adwaita/dialog-information-symbolic.svg"},
    {"externaldrive.badge.exclamationmark", "adwaita/drive-harddisk-symbolic.svg"},
    {"externaldrive.connected.to.line.below", "adwaita/network-server-symbolic.svg"},
    {"folder", "adwaita/folder-symbolic.svg"},
    {"folder.music", "adwaita/folder-music-symbolic.svg"},
    {"magnifyingglass", "adwaita/system-search-symbolic.svg"},
    {"pencil", "adwaita/document-edit-symbolic.svg"},
    {"photo", "adwaita/image-x-generic-symbolic.svg"},
    {"photo.badge.exclamationmark", "adwaita/image-missing-symbolic.svg"},
    {"plus", "adwaita/list-add-symbolic.svg"},
    {"minus", "adwaita/list-remove-symbolic.svg"},
    {"sparkles", "vireo/sparkles-symbolic.svg"},
    {"star.fill", "adwaita/starred-symbolic.svg"},
    {"heart.fill", "adwaita/emblem-favorite-symbolic.svg"},
    {"square.stack", "adwaita/view-paged-symbolic.svg"},
    {"square.grid.2x2", "adwaita/view-grid-symbolic.svg"},
    {"list.bullet", "adwaita/view-list-bullet-symbolic.svg"},
    {"sidebar.left", "adwaita/sidebar-show-symbolic.svg"},
    {"tag", "vireo/tag-symbolic.svg"},
    {"tag.fill", "vireo/tag-symbolic.svg"},
    {"tray", "vireo/tray-symbolic.svg"},
    {"qrcode", "vireo/qrcode-symbolic.svg"},
    {"arrow.clockwise", "adwaita/view-refresh-symbolic.svg"},
    {"arrow.triangle.2.circlepath", "adwaita/emblem-synchronizing-symbolic.svg"},
    {"clock.arrow.circlepath", "adwaita/document-open-recent-symbolic.svg"},
    {"clock.arrow.trianglehead.counterclockwise.rotate.90", "adwaita/document-open-recent-symbolic.svg"},
    {"chevron.left", "adwaita/go-previous-symbolic.svg"},
    {"chevron.right", "adwaita/go-next-symbolic.svg"},
    {"doc.on.doc", "adwaita/edit-copy-symbolic.svg"},
    {"line.3.horizontal", "adwaita/open-menu-symbolic.svg"},
    {"slider.horizontal.3", "adwaita/emblem-system-symbolic.svg"},
    {"gearshape", "adwaita/emblem-system-symbolic.svg"},
    {"gauge.with.dots.needle.67percent", "adwaita/power-profile-performance-symbolic.svg"},
    {"trash", "adwaita/user-trash-symbolic.svg"},
    {"ellipsis", "adwaita/view-more-horizontal-symbolic.svg"},
    {"cloud", "adwaita/weather-overcast-symbolic.svg"},
    {"person", "adwaita/avatar-default-symbolic.svg"},
    {"delete.left", "adwaita/edit-clear-symbolic.svg"},
    {"window.close", "adwaita/window-close-symbolic.svg"},
};

const QHash<QString, QString>& table()
{
    // Filled by the lambda on the first call and constant from then on. C++ runs the
    // initialization of a local static once even if several threads arrive together, so readers
    // need no lock.
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> m;
        // "folder" becomes ":/Vireo/Theme/icons/adwaita/folder-symbolic.svg". Inserting an
        // existing key replaces its value, so of two rows with the same symbol the later one would
        // win.
        for (const Entry& e : kEntries)
            m.insert(QString::fromLatin1(e.symbol), QStringLiteral(":/Vireo/Theme/icons/") + QString::fromLatin1(e.file));
        return m;
    }();
    return map;
}
} // namespace

QString resourceFor(const QString& symbolName)
{
    // An unknown name gives an empty string, which the caller must be ready for. There is no
    // fallback between variants: "star.fill" is found, "star" is not. Whether the file exists in
    // the resources is not checked here.
    return table().value(symbolName);
}

} // namespace vireo::IconMap
