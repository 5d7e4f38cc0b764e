/*
 * Stores one optional map for the whole process and announces each write, even one that leaves the
 * contents unchanged.
 */
#include "NowPlayingInfoCenter.h"

namespace vireo {

NowPlayingInfoCenter& NowPlayingInfoCenter::defaultCenter()
{
    // Never deleted, so the reference stays valid during shutdown.
    static NowPlayingInfoCenter* centre = new NowPlayingInfoCenter();
    return *centre;
}

NowPlayingInfoCenter::NowPlayingInfoCenter(QObject* parent)
    : QObject(parent)
{
}

void NowPlayingInfoCenter::setNowPlayingInfo(std::optional<QVariantMap> info)
{
    m_info = std::move(info);
    emit nowPlayingInfoChanged();
}

} // namespace vireo
