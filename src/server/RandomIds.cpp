/*
 * Turns bytes from the system random generator into UUID strings, bounded integers and pairing
 * codes. Both UUID texts share one byte source and differ only in formatting, while the pairing
 * code depends on the unbiased draw below.
 */
#include "server/RandomIds.h"

#include <QRandomGenerator>
#include <QUuid>

namespace vireo {

namespace {
QUuid secureUuid()
{
    quint8 bytes[16];
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes), 4);
    bytes[6] = static_cast<quint8>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<quint8>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes), 16));
}
} // namespace

QString randomUuidHexUpper()
{
    return secureUuid().toString(QUuid::Id128).toUpper();
}

QString randomUuidTextLower()
{
    return secureUuid().toString(QUuid::WithoutBraces).toLower();
}

quint32 secureUniform(quint32 bound)
{
    if (bound <= 1)
        return 0;
    // Largest multiple of bound that fits in 2^32; draws at or above it are thrown away.
    const quint64 limit = (quint64(1) << 32) - ((quint64(1) << 32) % bound);
    // For a bound of 1000000 the limit is 4294000000, so the top 967296 values are redrawn, about
    // one draw in 4400.
    for (;;) {
        const quint64 draw = QRandomGenerator::system()->generate();
        if (draw < limit)
            return static_cast<quint32>(draw % bound);
    }
}

QString makePairingCode()
{
    return QStringLiteral("%1").arg(secureUniform(1000000), 6, 10, QLatin1Char('0'));
}

} // namespace vireo
