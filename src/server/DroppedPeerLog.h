#pragma once

namespace vireo {

// "Connection dropped: the peer took no bytes for N s". A host that stops reading many answers
// at once would otherwise write one line per connection: the first is written, the drops that
// follow within one stall period are counted in one line at its end.
void logSlowPeerDropped(int sendStallTimeoutMs);

} // namespace vireo
