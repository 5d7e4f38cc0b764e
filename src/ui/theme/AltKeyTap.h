#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace vireo {

// Alt pressed and let go alone in a window (no other key, button or wheel in between): the
// desktop's way to reach the menu bar from the keyboard. One per window:
//   AltKeyTap { window: root; onTapped: menuBar.openByKeyboard() }
class AltKeyTap : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    explicit AltKeyTap(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);

signals:
    void windowChanged();
    void tapped();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickWindow> m_window;
    bool m_armed = false;
};

} // namespace vireo
