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

// Whether `below` is drawn under `over`: below the branch of their nearest common ancestor
// that holds `over` (a panel drawn over the cover is not hidden by it).
bool drawnUnder(QQuickItem* below, QQuickItem* over)
{
    for (QQuickItem* a = below; a; a = a->parentItem()) {
        QQuickItem* const parent = a->parentItem();
        if (!parent)
            return false;
        for (QQuickItem* b = over; b; b = b->parentItem()) {
            if (b->parentItem() != parent)
                continue;
            if (a == b)
                return false;
            if (a->z() != b->z())
                return a->z() < b->z();
            const QList<QQuickItem*> children = parent->childItems();
            return children.indexOf(a) < children.indexOf(b);
        }
    }
    return false;
}

} // namespace

FocusInView::FocusInView(QObject* parent)
    : QObject(parent)
{
    m_followEnd.setSingleShot(true);
    m_followEnd.setInterval(kFollowMs);
    connect(&m_followEnd, &QTimer::timeout, this, &FocusInView::stopFollowing);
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

void FocusInView::setCover(QQuickItem* cover)
{
    if (m_cover == cover)
        return;
    m_cover = cover;
    emit coverChanged();
}

void FocusInView::focusMoved()
{
    stopFollowing();
    // A click gives the focus to something the pointer already shows; moving it would jump.
    if (!m_window || QGuiApplication::mouseButtons() != Qt::NoButton)
        return;
    QQuickItem* const item = m_window->activeFocusItem();
    reveal(item, m_cover);
    follow(item);
}

// A view whose rows are still being made knows only part of its length, and cannot scroll
// past it: the focus is shown again as the view grows, until it moves or a moment has passed.
void FocusInView::follow(QQuickItem* item)
{
    if (!item || item == item->window()->contentItem())
        return;
    m_followed = item;
    for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        m_growth.append(connect(view, SIGNAL(contentHeightChanged()), this, SLOT(revealFollowed())));
        // Scrolled by hand meanwhile: the user has moved on.
        m_growth.append(connect(view, SIGNAL(movementStarted()), this, SLOT(stopFollowing())));
    }
    m_followEnd.start();
}

void FocusInView::revealFollowed()
{
    if (m_followed && m_window && m_window->activeFocusItem() == m_followed
        && QGuiApplication::mouseButtons() == Qt::NoButton)
        reveal(m_followed, m_cover);
}

void FocusInView::stopFollowing()
{
    for (const QMetaObject::Connection& c : std::as_const(m_growth))
        disconnect(c);
    m_growth.clear();
    m_followed = nullptr;
    m_followEnd.stop();
}

void FocusInView::reveal(QQuickItem* item, QQuickItem* cover)
{
    if (!item || item == item->window()->contentItem())
        return;
    const QRectF own(0, 0, item->width(), item->height());
    // Where the cover is drawn over the window (only while it shows and is not part of the item).
    QRectF covered;
    if (cover && cover->isVisible() && cover->opacity() > 0 && !cover->isAncestorOf(item) && cover != item)
        covered = cover->mapRectToScene(QRectF(0, 0, cover->width(), cover->height()));
    for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        const QRectF shown = item->mapRectToItem(view, own);
        // A view's margins lie inside its bounds (a shelf keeps room there for a card's zoom).
        const auto prop = [view](const char* name) { return view->property(name).toReal(); };
        const qreal contentHeight = prop("contentHeight") + prop("topMargin") + prop("bottomMargin");
        if (contentHeight > view->height()) {
            // A cover over the view's foot ends what the view shows; what scrolls below it stays
            // reachable (the view keeps as much room at its end).
            qreal seen = view->height();
            if (!covered.isNull() && drawnUnder(view, cover)) {
                const QRectF area = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
                if (covered.left() < area.right() && covered.right() > area.left() && covered.top() < area.bottom()
                    && covered.bottom() > area.top())
                    seen = std::clamp(covered.top() - area.top(), qreal(0), view->height());
                // A view too short above the cover shows what it can from its top.
                if (seen < 2 * kRoom + 1)
                    seen = view->height();
            }
            const qreal y = prop("contentY");
            const qreal first = prop("originY") - prop("topMargin");
            const qreal next = shownOffset(y, shown.top(), shown.bottom(), seen, first,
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
