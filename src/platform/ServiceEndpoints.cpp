/*
 * Keeps two process-wide sets of addresses, the defaults and the one in use, which starts as a
 * copy of them.
 */
#include "ServiceEndpoints.h"

namespace vireo {

namespace {

ServiceEndpoints& defaultEndpoints()
{
    static ServiceEndpoints endpoints;
    return endpoints;
}

} // namespace

ServiceEndpoints& ServiceEndpoints::current()
{
    static ServiceEndpoints endpoints = defaultEndpoints();
    return endpoints;
}

void ServiceEndpoints::overrideAllWebServices(const QString& base)
{
    auto& e = current();
    e.iTunes = e.musicBrainz = e.coverArtArchive = e.acoustID = e.discogs = e.lastFM = base;
}

void ServiceEndpoints::reset()
{
    current() = defaultEndpoints();
}

void ServiceEndpoints::setDefaults(const ServiceEndpoints& defaults)
{
    defaultEndpoints() = defaults;
    // The set in use is a separate copy, so new defaults reach it only through this; earlier
    // overrides are lost.
    reset();
}

} // namespace vireo
