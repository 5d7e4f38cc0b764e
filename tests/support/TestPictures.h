#pragma once
// Small real pictures for tests that store artwork (needs Qt Gui).
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace vireo::test {

// An 8 x 8 picture of one colour, encoded in `format` ("PNG", "JPEG", ...).
inline QByteArray pictureBytes(const char* format = "PNG", QColor colour = QColor(20, 200, 180))
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(colour);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return buffer.data();
}

} // namespace vireo::test
