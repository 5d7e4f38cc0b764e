/*
 * Lets streams and GoogleTest failure messages show Qt strings, string lists and library tracks as
 * readable text, by converting them to std::string.
 */
#pragma once
#include "library/store/LocalTrack.h"

#include <QString>
#include <QStringList>
#include <ostream>

// Readable QString values in test messages and failures.
inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << s.toStdString();
}
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
namespace vireo {
// Stands in LocalTrack's own namespace because GoogleTest finds PrintTo by argument-dependent
// lookup.
inline void PrintTo(const LocalTrack& t, std::ostream* os)
{
    *os << t.url.toStdString() << " (" << t.artist.toStdString() << " / " << t.album.toStdString() << " / "
        << t.title.toStdString() << ')';
}
} // namespace vireo
