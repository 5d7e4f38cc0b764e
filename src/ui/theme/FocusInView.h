#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlregistration.h>


namespace vireo {

// Keeps the keyboard focus in sight: whenever a control of the window takes the focus other
// than by a click, every scrolling view around it (a page, a panel, a shelf) scrolls just far
// enough to show it whole, innermost first. An item drawn over the views' foot (the now-playing
// bar) counts as the end of what they show. A page still being built grows under the focus: for a
// moment after it moves, each view that grows shows it again. One per window:
//   FocusInView { window: root.Window.window; cover: dock }
class FocusInView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(QQuickItem* cover READ cover WRITE setCover NOTIFY coverChanged)
public:
    explicit FocusInView(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);
    QQuickItem* cover() const { return m_cover; }
    void setCover(QQuickItem* cover);

    // Scrolls the views around the item so it shows whole (its top first when it is taller
    // than a view), with a little room around it, above the cover while that is shown.
    static void reveal(QQuickItem* item, QQuickItem* cover = nullptr);

    static constexpr qreal kRoom = 8;
    // How long after the focus moves a growing view still scrolls to show it.
    static constexpr int kFollowMs = 1500;

signals:
    void windowChanged();
    void coverChanged();

private slots:
    void revealFollowed();
    void stopFollowing();

private:
    void focusMoved();
    void follow(QQuickItem* item);

    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_cover;
    QMetaObject::Connection m_connection;
    QPointer<QQuickItem> m_followed;
    QList<QMetaObject::Connection> m_growth;
    QTimer m_followEnd;
};

} // namespace vireo
