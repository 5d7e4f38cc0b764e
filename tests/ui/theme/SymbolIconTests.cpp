#include "ui/theme/SymbolIcon.h"

#include <gtest/gtest.h>

namespace vireo {
namespace {

QColor centreColour(const QImage& image)
{
    // The note's stem runs through the middle of the box; look for its first drawn pixel there.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255)
                return c;
        }
    }
    return {};
}

// The kept images answer only a caller that asks alike: another colour or size is drawn anew,
// and every answer matches a fresh drawing.
TEST(SymbolIcon, KeptImagesAnswerOnlyTheSameNameSizeAndColour)
{
    struct Ask {
        QString name;
        QSize size;
        QColor colour;
    };
    const Ask asks[] = {
        {QStringLiteral("music.note"), {24, 24}, QColor(Qt::red)},
        {QStringLiteral("music.note"), {24, 24}, QColor(Qt::blue)},
        {QStringLiteral("music.note"), {40, 40}, QColor(Qt::red)},
        {QStringLiteral("play.fill"), {24, 24}, QColor(Qt::red)},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Ask& ask : asks) {
            SCOPED_TRACE(QStringLiteral("%1 %2 px %3, round %4").arg(ask.name).arg(ask.size.width()).arg(ask.colour.name()).arg(round).toStdString());
            const QImage kept = SymbolIcon::image(ask.name, ask.size, ask.colour);
            ASSERT_FALSE(kept.isNull());
            EXPECT_EQ(kept.size(), ask.size);
            EXPECT_EQ(centreColour(kept), ask.colour);
            EXPECT_EQ(kept, SymbolIcon::render(ask.name, ask.size, ask.colour));
        }
    }
    // The second ask of one alike is the kept image itself, not a new drawing.
    EXPECT_EQ(SymbolIcon::image(QStringLiteral("music.note"), {24, 24}, Qt::red).cacheKey(),
              SymbolIcon::image(QStringLiteral("music.note"), {24, 24}, Qt::red).cacheKey());
    EXPECT_TRUE(SymbolIcon::image(QStringLiteral("no.such.symbol"), {24, 24}, Qt::red).isNull());
}

} // namespace
} // namespace vireo
