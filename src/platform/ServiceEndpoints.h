#pragma once
#include <QString>

namespace vireo {

// Base addresses of every web service and of the relay, held in one place so tests can point
// them at a local fake. Each is a scheme://host[:port] prefix with no trailing slash; request
// paths are appended as the services define them.
struct ServiceEndpoints {
    QString iTunes = QStringLiteral("https://itunes.apple.com");
    QString musicBrainz = QStringLiteral("https://musicbrainz.org");
    QString coverArtArchive = QStringLiteral("https://coverartarchive.org");
    QString acoustID = QStringLiteral("https://api.acoustid.org");
    QString discogs = QStringLiteral("https://api.discogs.com");
    QString lastFM = QStringLiteral("https://ws.audioscrobbler.com");
    // The relay's "connect." host; the web player link swaps that label for "cloud.".
    QString cloudRelay = QStringLiteral("https://connect.vireo.app");
    // Contact address carried in the web requests' user agent.
    QString contactURL = QStringLiteral("https://vireo.app/contact");

    static ServiceEndpoints& current();
    // Points every web service (not the relay) at one base, e.g. "http://127.0.0.1:PORT".
    static void overrideAllWebServices(const QString& base);
    static void reset();
    // What reset() restores; tests make it a closed loopback port so nothing leaves the machine.
    static void setDefaults(const ServiceEndpoints& defaults);
};

} // namespace vireo
