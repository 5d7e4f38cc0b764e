/*
 * Watches a window's events for a lone Alt tap: pressing Alt arms it, another key, a mouse press,
 * the wheel or lost focus disarms it, and releasing Alt while armed emits tapped.
 */
#include "ui/theme/AltKeyTap.h"

#include <QKeyEvent>

namespace vireo {

AltKeyTap::AltKeyTap(QObject* parent)
    : QObject(parent)
{
}

void AltKeyTap::setWindow(QQuickWindow* window)
{
    if (m_window == window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    m_armed = false;
    if (window)
        window->installEventFilter(this);
    emit windowChanged();
}

bool AltKeyTap::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Held down, Alt repeats its press: still the same tap.
        if (key->key() == Qt::Key_Alt && key->isAutoRepeat())
            break;
        // Alt's own modifier bit is masked out; with Shift already held a bit remains, so
        // Shift+Alt does not arm.
        m_armed = key->key() == Qt::Key_Alt && (key->modifiers() & ~Qt::AltModifier) == Qt::NoModifier;
        break;
    }
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->isAutoRepeat())
            break;
        const bool tap = m_armed && key->key() == Qt::Key_Alt;
        m_armed = false;
        if (tap)
            emit tapped();
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::FocusOut:
        m_armed = false;
        break;
    default:
        break;
    }
    // The base class returns false, so the window still receives each event.
    return QObject::eventFilter(watched, event);
}

} // namespace vireo
