#pragma once
// Pictures of scenes once they stand still, for the screenshot tools.
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <cstdio>

namespace vireo::test {

inline QImage pictureOf(const QImage& image) { return image; }
inline QImage pictureOf(const QPixmap& pixmap) { return pixmap.toImage(); }

// Grabs until the picture is the same three times running, a few frames apart: every animation
// of the scene has ended. After 20 s (a busy machine draws slowly) it gives the last one.
template <typename Grab>
auto settledPicture(Grab grab) -> decltype(grab())
{
    auto last = grab();
    int same = 0;
    QElapsedTimer clock;
    clock.start();
    while (same < 2 && clock.elapsed() < 20000) {
        QTest::qWait(80);
        auto now = grab();
        same = pictureOf(now) == pictureOf(last) ? same + 1 : 0;
        last = now;
    }
    if (same < 2)
        std::fprintf(stderr, "the scene did not settle\n");
    return last;
}

} // namespace vireo::test
