#include "SymbolIcon.h"
#include "IconMap.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtMath>

namespace vireo {

SymbolIcon::SymbolIcon(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(16, 16);
}

void SymbolIcon::setName(const QString& name)
{
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged();
    update();
}

void SymbolIcon::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

bool SymbolIcon::isValid() const
{
    return !IconMap::resourceFor(m_name).isEmpty();
}

QImage SymbolIcon::render(const QString& name, const QSize& size, const QColor& color)
{
    const QString file = IconMap::resourceFor(name);
    if (file.isEmpty() || size.isEmpty())
        return {};
    QSvgRenderer svg(file);
    if (!svg.isValid())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Keep the symbol's aspect ratio, centred.
    QSizeF box = svg.viewBoxF().size();
    if (box.isEmpty())
        box = QSizeF(16, 16);
    box.scale(QSizeF(size), Qt::KeepAspectRatio);
    const QRectF target((size.width() - box.width()) / 2.0, (size.height() - box.height()) / 2.0, box.width(),
                        box.height());
    svg.render(&p, target);
    // Tint: keep the symbol's coverage, take the colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
    p.end();
    return image;
}

void SymbolIcon::paint(QPainter* painter)
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize pixels(qCeil(width() * dpr), qCeil(height() * dpr));
    QImage image = render(m_name, pixels, m_color);
    if (image.isNull())
        return;
    image.setDevicePixelRatio(dpr);
    painter->drawImage(QRectF(0, 0, width(), height()), image);
}

} // namespace vireo
