#pragma once
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace vireo {

// One symbol of the icon map, drawn in one colour at the item's size (the SVG's own colour is
// replaced). Works with every scene-graph renderer, software included.
//   SymbolIcon { name: "play.fill"; color: "white"; width: 13; height: 13 }
class SymbolIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool valid READ isValid NOTIFY nameChanged)
public:
    explicit SymbolIcon(QQuickItem* parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString& name);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    bool isValid() const;

    void paint(QPainter* painter) override;

    // The symbol rendered into a square image of the given size and colour (null when unknown).
    static QImage render(const QString& name, const QSize& size, const QColor& color);
    // The same, drawn once and kept for the next caller that asks for it alike.
    static QImage image(const QString& name, const QSize& size, const QColor& color);

    // What the kept symbols may take together.
    static constexpr qsizetype kCachedBytes = 4 * 1024 * 1024;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
};

} // namespace vireo
