/*
 * Draws a named symbol as a tinted image. A property change schedules a repaint, paint() works out
 * the size in device pixels, image() looks in a cache shared by all items, and render() parses the
 * SVG on a miss.
 */
#include "SymbolIcon.h"
#include "IconMap.h"

#include <QCache>
#include <QMutex>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtMath>
#include <algorithm>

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
    // The symbol is fitted, then centred: a 20x10 image with a 16x16 view box gets a 10x10 target
    // at x = 5, y = 0.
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

QImage SymbolIcon::image(const QString& name, const QSize& size, const QColor& color)
{
    // A list's rows and cards show the same few symbols at the same sizes and colours, and paint()
    // runs in the frame's sync, while the window's thread waits: each is parsed and drawn once.
    static QMutex mutex;
    static QCache<QString, QImage> images(kCachedBytes);
    const QString key = QStringLiteral("%1|%2x%3|%4").arg(name).arg(size.width()).arg(size.height()).arg(color.rgba(), 0, 16);
    {
        QMutexLocker lock(&mutex);
        if (const QImage* found = images.object(key))
            return *found;
    }
    // Drawn without the lock, so two threads may both draw one symbol; the later insert simply
    // replaces the earlier.
    const QImage made = render(name, size, color);
    QMutexLocker lock(&mutex);
    // The cache owns the new image and deletes it at once if it costs more than the limit, hence
    // the return of made. A null image has 0 bytes and is charged 1, so unknown names count too.
    images.insert(key, new QImage(made), std::max<qsizetype>(1, made.sizeInBytes()));
    return made;
}

void SymbolIcon::paint(QPainter* painter)
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so that no pixel is missing: 13 units at a ratio of 1.5 are 19.5, drawn as 20.
    const QSize pixels(qCeil(width() * dpr), qCeil(height() * dpr));
    QImage image = SymbolIcon::image(m_name, pixels, m_color);
    if (image.isNull())
        return;
    image.setDevicePixelRatio(dpr);
    painter->drawImage(QRectF(0, 0, width(), height()), image);
}

} // namespace vireo
