/*
 * Computes SHA-256 incrementally over bytes fed in any number of pieces. update keeps a partial
 * 64-byte block in buf_ and passes every whole block to `blocks`, a block function chosen once
 * when the library loads: the x86 SHA-extension path when the processor reports it, otherwise the
 * portable loop. Both block functions update the same eight-word state_ in place, so the digest is
 * the same on either path. hexdigest pads through update itself, leaving state_ holding the final
 * hash, and then formats those eight words as hex.
 */
#include "manifest/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86 builds; every SHA-extension code path and its CPU check compile only under
// this macro.
#define KESTRIN_SHA_X86 1
#endif

namespace kestrin::workspace {

namespace {

// Round constants, one per round. The SHA-extension path loads them four at a time with aligned
// 16-byte loads, which is why the array needs alignas(16).
alignas(16) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Valid only for n from 1 to 31, because n of 0 would shift by 32, which is undefined. Every call
// here passes a constant between 2 and 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Processes nblocks consecutive 64-byte blocks starting at p. Each block is folded into st, so the
// caller must pass a whole number of blocks.
void blocks_portable(uint32_t st[8], const uint8_t *p, size_t nblocks) {
    uint32_t w[64];
    while (nblocks--) {
        for (int i = 0; i < 16; ++i) {
            // Message words are big-endian whatever the host byte order, so they are assembled
            // with shifts rather than loaded directly.
            w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
                   uint32_t(p[4 * i + 3]);
        }
        // Expands the 16 input words to the 64-word schedule, where each new word depends on the
        // words 2, 7, 15 and 16 places back.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The working variables start from the chaining state and are added back into it after the
        // 64 rounds.
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + K[i] + w[i];
            uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Feed-forward: the block's result is added to the previous state, not stored over it.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 64;
    }
}

#ifdef KESTRIN_SHA_X86
// The target attribute lets these intrinsics compile without enabling the instruction sets for the
// whole file. This function must only run when have_shani returned true.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(uint32_t st[8], const uint8_t *p, size_t nblocks) {
    // With this mask, the byte shuffle turns each 16-byte load into the same big-endian words the
    // portable loop builds by shifts.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&st[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&st[4]));
    // The round instruction takes the state split as ABEF and CDGH rather than ABCD and EFGH.
    // These four steps regroup the words accordingly.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    while (nblocks--) {
        // Saved so the feed-forward addition can be done after the block's 64 rounds.
        const __m128i abef_save = state0, cdgh_save = state1;
        __m128i w[4];
        // The four registers hold message words 0-15 and then act as a ring. Group g reads w[g %
        // 4] and refills the slots ahead of it.
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        }
// One group is four rounds: each rnds2 call does two rounds using the low two words of msg, and
// the 0x0E shuffle moves the high two words down for the second call. The message schedule is
// extended in step. msg2 completes the words for group g+1 from groups 3 to 14, and msg1 starts
// the words for group g+3 from groups 1 to 12. Groups 13 to 15 need no new words because only 64
// are used.
#define KESTRIN_SHA_GROUP(g)                                                                          \
    {                                                                                                 \
        __m128i msg = _mm_add_epi32(w[(g) % 4], _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * (g)))); \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                          \
        if ((g) >= 3 && (g) <= 14) {                                                                  \
            __m128i t = _mm_alignr_epi8(w[(g) % 4], w[((g) + 3) % 4], 4);                             \
            w[((g) + 1) % 4] = _mm_add_epi32(w[((g) + 1) % 4], t);                                    \
            w[((g) + 1) % 4] = _mm_sha256msg2_epu32(w[((g) + 1) % 4], w[(g) % 4]);                    \
        }                                                                                             \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                           \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                          \
        if ((g) >= 1 && (g) <= 12) w[((g) + 3) % 4] = _mm_sha256msg1_epu32(w[((g) + 3) % 4], w[(g) % 4]); \
    }
        // Sixteen groups of four rounds make the 64 rounds of one block.
        KESTRIN_SHA_GROUP(0) KESTRIN_SHA_GROUP(1) KESTRIN_SHA_GROUP(2) KESTRIN_SHA_GROUP(3)
        KESTRIN_SHA_GROUP(4) KESTRIN_SHA_GROUP(5) KESTRIN_SHA_GROUP(6) KESTRIN_SHA_GROUP(7)
        KESTRIN_SHA_GROUP(8) KESTRIN_SHA_GROUP(9) KESTRIN_SHA_GROUP(10) KESTRIN_SHA_GROUP(11)
        KESTRIN_SHA_GROUP(12) KESTRIN_SHA_GROUP(13) KESTRIN_SHA_GROUP(14) KESTRIN_SHA_GROUP(15)
#undef KESTRIN_SHA_GROUP
        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
        p += 64;
    }

    // Undoes the ABEF/CDGH split so st ends up in the plain word order that the portable path and
    // hexdigest use.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&st[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&st[4]), state1);
}

// Needs SSSE3 and SSE4.1, checked in leaf 1's ECX bits 9 and 19, and the SHA extensions, checked
// in leaf 7's EBX bit 29. Returns false if either CPUID leaf is unavailable.
bool have_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using BlockFn = void (*)(uint32_t *, const uint8_t *, size_t);

BlockFn pick_blocks() {
#ifdef KESTRIN_SHA_X86
    if (have_shani()) return &blocks_shani;
#endif
    return &blocks_portable;
}

// Runs once during static initialisation, so the CPU check is not repeated on each call.
const BlockFn blocks = pick_blocks();

}  // namespace

// Loads the fixed initial hash value. buffered_ and total_ start at zero from their member
// initialisers.
Sha256::Sha256() {
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, init, sizeof state_);
}

// Fills the pending partial block first, then hashes as many whole blocks as possible directly
// from the input, then buffers the rest. Example: with buffered_=10 and len=100, 54 bytes complete
// one buffered block, and the remaining 46 are buffered. A call with len=0 changes nothing.
void Sha256::update(const void *data, size_t len) {
    auto *p = static_cast<const uint8_t *>(data);
    total_ += len;
    if (buffered_) {
        size_t take = 64 - buffered_;
        if (take > len) take = len;
        std::memcpy(buf_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        len -= take;
        // The input ran out before the buffer filled. The bytes are kept and no block is hashed
        // yet.
        if (buffered_ < 64) return;
        blocks(state_, buf_, 1);
        buffered_ = 0;
    }
    if (len >= 64) {
        blocks(state_, p, len / 64);
        p += (len / 64) * 64;
        len %= 64;
    }
    if (len) {
        std::memcpy(buf_, p, len);
        buffered_ = len;
    }
}

// Appends 0x80, then zeros, then the 64-bit big-endian bit count, so the total length becomes a
// multiple of 64. The padding goes through update, so state_ is advanced past the message.
std::string Sha256::hexdigest() {
    const uint64_t bits = total_ * 8;
    uint8_t pad[72] = {0x80};
    // Makes buffered_ + padlen equal 56 modulo 64, leaving room for the 8 length bytes. For
    // example, buffered_=10 gives padlen 46 and one final block, while buffered_=60 gives padlen
    // 60 and two final blocks (60+60+8=128).
    size_t padlen = (buffered_ < 56) ? 56 - buffered_ : 120 - buffered_;
    uint8_t lenbytes[8];
    for (int i = 0; i < 8; ++i) lenbytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // update adds the padding and length bytes to total_. The message length is put back
    // afterwards.
    const uint64_t keep = total_;
    update(pad, padlen);
    update(lenbytes, 8);
    total_ = keep;
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Each state word is written big-endian, most significant byte first, as two
            // lower-case hex digits per byte.
            uint8_t byte = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
            out[8 * i + 2 * j] = hex[byte >> 4];
            out[8 * i + 2 * j + 1] = hex[byte & 15];
        }
    }
    return out;
}

}  // namespace kestrin::workspace
