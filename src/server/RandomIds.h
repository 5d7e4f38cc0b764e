#pragma once
#include <QString>

namespace vireo {

// Identifiers and secrets drawn from the system's cryptographic random source.
// A random (version 4) UUID in its upper-case text form with the dashes removed.
QString randomUuidHexUpper();
// A random UUID in its lower-case text form with dashes (36 characters).
QString randomUuidTextLower();
// A uniform integer in 0 ..< bound, by rejection sampling (no modulo bias).
quint32 secureUniform(quint32 bound);
// Six decimal digits, zero-padded.
QString makePairingCode();

} // namespace vireo
