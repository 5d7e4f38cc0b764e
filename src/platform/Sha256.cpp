/*
 * Computes SHA-256 over a buffer that is complete in memory. digestWith() feeds the whole 64-byte
 * blocks to a compress function straight from the caller's memory, then pads the remainder in a
 * small buffer and compresses that too. Two compress functions share one signature and must give
 * the same state: a portable one, and on x86-64 one built on the SHA instructions, chosen at run
 * time when the processor has them.
 */
#include "platform/Sha256.h"

#include <QString>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VIREO_SHA_X86 1
#endif

namespace vireo {

namespace {

// One constant per round, in round order; the vector code loads four neighbours at a time,
// starting at index 4 * k.
constexpr std::array<uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Compress = void (*)(uint32_t state[8], const unsigned char* blocks, size_t count);

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void compressPortable(uint32_t state[8], const unsigned char* blocks, size_t count)
{
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            const unsigned char* p = blocks + 4 * t;
            // Message words are big-endian, so they are put together byte by byte; this works on
            // any host byte order and any alignment.
            w[t] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        }
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            // Sums wrap modulo 2^32, as the algorithm requires; the unsigned type guarantees it.
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRounds[t] + w[t];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The state from before the block is added to the result, and the sum is the input of the
        // next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef VIREO_SHA_X86
// The message words four at a time: each group of four rounds takes one vector of them, and the
// schedule's later words come from the earlier vectors by the SHA message instructions.
__attribute__((target("sha,sse4.1"))) void compressShaInstructions(uint32_t state[8], const unsigned char* blocks,
                                                                    size_t count)
{
    // Reverses the bytes within each 32-bit lane, turning big-endian message words into native
    // ones.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions hold the state as (A, B, E, F) and (C, D, G, H).
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    // Takes A, B from one register and E, F from the other; it must come before the next line,
    // which overwrites cdgh.
    __m128i abef = _mm_alignr_epi8(abcd, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, abcd, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i words[16];
        for (int k = 0; k < 16; ++k) {
            if (k < 4) {
                words[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * k)), byteOrder);
            } else {
                // The same recurrence as the portable schedule, four words a step. For k = 4,
                // which makes words 16 to 19, the alignr picks words 9 to 12, the w[t - 7] terms.
                __m128i next = _mm_sha256msg1_epu32(words[k - 4], words[k - 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(words[k - 1], words[k - 2], 4));
                words[k] = _mm_sha256msg2_epu32(next, words[k - 1]);
            }
            __m128i message = _mm_add_epi32(words[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRounds[size_t(4 * k)])));
            // Each instruction does two rounds with the low two lanes of message, hence the
            // shuffle that brings down the upper two. The first result is the new ABEF although it
            // lands in cdgh, and the old abef serves as the new CDGH; the second call swaps the
            // roles back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the reordering from the top, so state leaves as A to H in plain order, as the
    // portable function leaves it.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool hasShaInstructions()
{
    // Asked once and kept. Both features are needed, because the function is compiled for both and
    // would stop on an illegal instruction without them.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}
#endif

QByteArray digestWith(Compress compress, QByteArrayView data)
{
    std::array<uint32_t, 8> state = kInitial;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const size_t length = size_t(data.size());
    const size_t whole = length / 64;
    if (whole > 0)
        compress(state.data(), bytes, whole);
    // The rest, the 0x80 byte, zeros, then the length in bits: one block or two.
    unsigned char tail[128] = {};
    const size_t rest = length - whole * 64;
    if (rest > 0)
        std::memcpy(tail, bytes + whole * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit after the rest: 55 + 1 + 8 = 64 fills one
    // block, while a rest of 56 needs a second.
    const size_t tailBlocks = rest < 56 ? 1 : 2;
    const uint64_t bits = uint64_t(length) * 8;
    // Writes the length big-endian, last byte first: for 3 bytes of input, 24 goes into tail[63]
    // and zeros into the seven before it.
    for (int i = 0; i < 8; ++i)
        tail[tailBlocks * 64 - 1 - size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state.data(), tail, tailBlocks);

    // May start uninitialized, since the loop fills all 32 bytes, four from each state word,
    // highest byte first.
    QByteArray digest(32, Qt::Uninitialized);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = char(state[size_t(i)] >> 24);
        digest[4 * i + 1] = char(state[size_t(i)] >> 16);
        digest[4 * i + 2] = char(state[size_t(i)] >> 8);
        digest[4 * i + 3] = char(state[size_t(i)]);
    }
    return digest;
}

} // namespace

QByteArray sha256(QByteArrayView data)
{
#ifdef VIREO_SHA_X86
    if (hasShaInstructions())
        return digestWith(compressShaInstructions, data);
#endif
    return digestWith(compressPortable, data);
}

QString sha256Hex(QByteArrayView data)
{
    return QString::fromLatin1(sha256(data).toHex());
}

namespace detail {

QByteArray sha256Portable(QByteArrayView data)
{
    // Skips the processor check, so its result can be compared with that of sha256() on the same
    // machine.
    return digestWith(compressPortable, data);
}

bool sha256UsesShaInstructions()
{
#ifdef VIREO_SHA_X86
    return hasShaInstructions();
#else
    return false;
#endif
}

} // namespace detail

} // namespace vireo
