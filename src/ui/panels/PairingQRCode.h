#pragma once
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vireo {

// The pairing QR code of a payload: error correction level M, each module drawn as a
// moduleSize x moduleSize block of black or white pixels, a quiet zone of `margin` modules.
// A null image when the payload is empty or cannot be encoded.
QImage makePairingQRCodeImage(const QString& payload, int moduleSize = 12, int margin = 1);

// Draws the QR code of `payload` stretched to the item's size without smoothing, so module
// edges stay sharp; draws nothing while the payload gives no code.
class PairingQRCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY payloadChanged)
public:
    explicit PairingQRCodeItem(QQuickItem* parent = nullptr);
    QString payload() const { return m_payload; }
    void setPayload(const QString& payload);
    bool hasCode() const { return !m_image.isNull(); }
    void paint(QPainter* painter) override;

signals:
    void payloadChanged();

private:
    QString m_payload;
    QImage m_image;
};

} // namespace vireo
