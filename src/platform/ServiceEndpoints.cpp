#include "ServiceEndpoints.h"

namespace vireo {

ServiceEndpoints& ServiceEndpoints::current()
{
    static ServiceEndpoints endpoints;
    return endpoints;
}

void ServiceEndpoints::overrideAllWebServices(const QString& base)
{
    auto& e = current();
    e.iTunes = e.musicBrainz = e.coverArtArchive = e.acoustID = e.discogs = e.lastFM = base;
}

void ServiceEndpoints::reset()
{
    current() = ServiceEndpoints{};
}

} // namespace vireo
