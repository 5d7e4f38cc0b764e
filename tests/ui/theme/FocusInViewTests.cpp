#include "ui/theme/FocusInView.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace vireo {
namespace {

// A view that knows only part of its length, as a list still making its rows does: the row the
// keys reach lies past it, and the view grows a moment later.
struct GrowingView {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* view = nullptr;
    QQuickItem* row = nullptr;
    QQuickItem* other = nullptr;
    FocusInView focus;

    GrowingView()
    {
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            Window {
                width: 200; height: 100; visible: true
                Flickable {
                    objectName: "view"
                    anchors.fill: parent
                    contentHeight: 150
                    Item { objectName: "other"; width: 50; height: 20; activeFocusOnTab: true }
                    Item { objectName: "row"; y: 180; width: 50; height: 20; activeFocusOnTab: true }
                }
            })",
                          QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window)
            return;
        view = window->findChild<QQuickItem*>(QStringLiteral("view"));
        row = window->findChild<QQuickItem*>(QStringLiteral("row"));
        other = window->findChild<QQuickItem*>(QStringLiteral("other"));
        focus.setWindow(window.get());
        window->requestActivate();
        (void)QTest::qWaitForWindowActive(window.get());
    }
    qreal contentY() const { return view->property("contentY").toReal(); }
    bool rowShown() const
    {
        const QRectF r = row->mapRectToItem(view, QRectF(0, 0, row->width(), row->height()));
        return r.top() >= 0 && r.bottom() <= view->height();
    }
};

// The focus moved to a row past the view's known end is shown once the view grows; once the
// keys have moved on, or the user has scrolled, growth scrolls nothing.
TEST(FocusInView, AViewThatGrowsUnderTheFocusShowsItAgain)
{
    {
        GrowingView g;
        ASSERT_TRUE(g.window && g.view && g.row && g.other);
        g.row->forceActiveFocus(Qt::TabFocusReason);
        EXPECT_FALSE(g.rowShown()) << "the view cannot yet scroll that far";
        g.view->setProperty("contentHeight", 400);
        EXPECT_TRUE(g.rowShown()) << "contentY " << g.contentY();
    }
    {
        GrowingView g;
        ASSERT_TRUE(g.window && g.view && g.row && g.other);
        g.row->forceActiveFocus(Qt::TabFocusReason);
        g.other->forceActiveFocus(Qt::TabFocusReason);
        const qreal before = g.contentY();
        g.view->setProperty("contentHeight", 400);
        EXPECT_EQ(g.contentY(), before);
    }
    {
        GrowingView g;
        ASSERT_TRUE(g.window && g.view && g.row && g.other);
        g.row->forceActiveFocus(Qt::TabFocusReason);
        QMetaObject::invokeMethod(g.view, "movementStarted");
        const qreal before = g.contentY();
        g.view->setProperty("contentHeight", 400);
        EXPECT_EQ(g.contentY(), before);
    }
}

} // namespace
} // namespace vireo
