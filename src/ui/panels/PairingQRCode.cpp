/*
 * Encodes a payload as a QR code, scales it into a grayscale image and paints that image in a Qt
 * Quick item. The image is rebuilt only when the payload changes, so painting just stretches the
 * cached pixels to the item's size.
 */
#include "ui/panels/PairingQRCode.h"

#include <QPainter>
#include <cstring>
#include <qrencode.h>

namespace vireo {

QImage makePairingQRCodeImage(const QString& payload, int moduleSize, int margin)
{
    if (payload.isEmpty() || moduleSize < 1 || margin < 0)
        return {};
    const QByteArray bytes = payload.toUtf8();
    QRcode* code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code)
        return {};
    // The margin counts on both sides: a 21-module code with margin 1 and 12-pixel modules gives
    // 23 * 12 = 276 pixels a side.
    const int modules = code->width + 2 * margin;
    QImage image(modules * moduleSize, modules * moduleSize, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // libqrencode keeps black or white in the lowest bit; the other bits describe the
            // module's role and must be masked off.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            for (int py = 0; py < moduleSize; ++py) {
                uchar* line = image.scanLine((y + margin) * moduleSize + py);
                std::memset(line + (x + margin) * moduleSize, 0, size_t(moduleSize));
            }
        }
    }
    QRcode_free(code);
    return image;
}

PairingQRCodeItem::PairingQRCodeItem(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
}

void PairingQRCodeItem::setPayload(const QString& payload)
{
    if (payload == m_payload)
        return;
    m_payload = payload;
    // The image must be in place before the signal, since hasCode is read from it.
    m_image = makePairingQRCodeImage(payload);
    emit payloadChanged();
    update();
}

void PairingQRCodeItem::paint(QPainter* painter)
{
    if (m_image.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}

} // namespace vireo
