#include "FocusInView.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <algorithm>

namespace vireo {

namespace {

// The content offset that shows [low, high] (in the view's coordinates) inside a view `size`
// long, from the current offset, within the offsets the content and the view's margins allow.
qreal shownOffset(qreal offset, qreal low, qreal high, qreal size, qreal first, qreal last)
{
    const bool taller = high - low + 2 * FocusInView::kRoom > size;
    qreal shift = 0;
    if (low < 0 || (taller && low > FocusInView::kRoom))
        shift = low - FocusInView::kRoom;
    else if (!taller && high > size)
        shift = high - size + FocusInView::kRoom;
    return std::clamp(offset + shift, first, std::max(first, last));
}

} // namespace

FocusInView::FocusInView(QObject* parent)
    : QObject(parent)
{
}

void FocusInView::setWindow(QQuickWindow* window)
{
    if (m_window == window)
        return;
    disconnect(m_connection);
    m_window = window;
    if (window)
        m_connection = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusInView::focusMoved);
    emit windowChanged();
}

void FocusInView::focusMoved()
{
    // A click gives the focus to something the pointer already shows; moving it would jump.
    if (!m_window || QGuiApplication::mouseButtons() != Qt::NoButton)
        return;
    reveal(m_window->activeFocusItem());
}

void FocusInView::reveal(QQuickItem* item)
{
    if (!item || item == item->window()->contentItem())
        return;
    const QRectF own(0, 0, item->width(), item->height());
    for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        const QRectF shown = item->mapRectToItem(view, own);
        // A view's margins lie inside its bounds (a shelf keeps room there for a card's zoom).
        const auto prop = [view](const char* name) { return view->property(name).toReal(); };
        const qreal contentHeight = prop("contentHeight") + prop("topMargin") + prop("bottomMargin");
        if (contentHeight > view->height()) {
            const qreal y = prop("contentY");
            const qreal first = prop("originY") - prop("topMargin");
            const qreal next = shownOffset(y, shown.top(), shown.bottom(), view->height(), first,
                                           first + contentHeight - view->height());
            if (next != y)
                view->setProperty("contentY", next);
        }
        const qreal contentWidth = prop("contentWidth") + prop("leftMargin") + prop("rightMargin");
        if (contentWidth > view->width()) {
            const qreal x = prop("contentX");
            const qreal first = prop("originX") - prop("leftMargin");
            const qreal next = shownOffset(x, shown.left(), shown.right(), view->width(), first,
                                           first + contentWidth - view->width());
            if (next != x)
                view->setProperty("contentX", next);
        }
    }
}

} // namespace vireo
