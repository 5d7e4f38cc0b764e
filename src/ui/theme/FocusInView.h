#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace vireo {

// Keeps the keyboard focus in sight: whenever a control of the window takes the focus other
// than by a click, every scrolling view around it (a page, a panel, a shelf) scrolls just far
// enough to show it whole, innermost first. One per window:
//   FocusInView { window: root.Window.window }
class FocusInView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    explicit FocusInView(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);

    // Scrolls the views around the item so it shows whole (its top first when it is taller
    // than a view), with a little room around it.
    static void reveal(QQuickItem* item);

    static constexpr qreal kRoom = 8;

signals:
    void windowChanged();

private:
    void focusMoved();

    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_connection;
};

} // namespace vireo
