#pragma once
#include <QByteArray>
#include <QByteArrayView>

namespace vireo {

// SHA-256 of `data`, the same digest QCryptographicHash gives. Pictures are named by it, and a
// first scan of a folder with covers hashes gigabytes: Qt's own takes its input a byte at a time,
// and this one runs on the processor's SHA instructions where it has them.
QByteArray sha256(QByteArrayView data);

// The same, as lower-case hexadecimal.
QString sha256Hex(QByteArrayView data);

namespace detail {
// The digest computed without the SHA instructions, whatever the processor has.
QByteArray sha256Portable(QByteArrayView data);
// Whether sha256() uses the SHA instructions on this processor.
bool sha256UsesShaInstructions();
} // namespace detail

} // namespace vireo
