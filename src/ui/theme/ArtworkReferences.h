#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace vireo {

// An album-art reference turned into a location: "cache:<key>" names a file of the artwork
// cache ("AlbumArtCache/<key with / as _>.jpg" in the app data folder; not checked), text
// starting with "/" is a file path, anything else a web address (http and https only: other
// schemes would let a tag point the views at arbitrary local or remote resources). The text is
// trimmed first; blank, "cache:" alone and unparsable text give nothing.
std::optional<QUrl> resolveArtworkURL(const std::optional<QString>& reference);

// The logo image: the bundled "Vireo_LogoMark.svg" resource.
QUrl logoMarkImageURL();
// The tray icon image: the bundled "Vireo_TaskbarIcon.svg" resource.
QString taskbarIconResource();

// QML face of the above: the singleton Artwork of Vireo.Theme.
class Artwork : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl logoMark READ logoMark CONSTANT)
public:
    explicit Artwork(QObject* parent = nullptr);
    // An empty URL when the reference resolves to nothing.
    Q_INVOKABLE QUrl resolve(const QString& reference) const;
    QUrl logoMark() const { return logoMarkImageURL(); }
};

} // namespace vireo
