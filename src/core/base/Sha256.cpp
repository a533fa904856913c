// SHA-256.
#include "base/Sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VANTREL_SHA_X86 1
#endif

namespace vantrel {

namespace {

// The 64 round constants. PortableBlock reads them one per round; the SHA path loads four at a
// time.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Called only with shifts from 2 to 25, so the left shift stays below 32.
std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Compresses one 64-byte block into state: it reads 16 big-endian words, extends them to 64, runs
// 64 rounds on copies of the eight state words, then adds the results back.
void PortableBlock(std::uint32_t* state, const unsigned char* p) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 =
            h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Each round result is added back into the state, which chains this block to the next one.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#ifdef VANTREL_SHA_X86

// The SHA extensions: two rounds per instruction, on the state held as the
// word pairs ABEF and CDGH, the message schedule four words at a time.
__attribute__((target("sha,sse4.1"))) void ShaInstructionBlocks(std::uint32_t* state,
                                                                const unsigned char* data,
                                                                std::size_t count) {
    // The mask for _mm_shuffle_epi8 below, applied to each 16-byte load of message bytes.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // These shuffles move the state from its memory order a..h into the ABEF and CDGH pairs that
    // the round instruction takes; the lines after the loop undo them.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, data += 64) {
        // Kept for the add-back after this block's 64 rounds.
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        for (int i = 0; i < 16; ++i) {
            // Each pass runs four rounds: the two low words of message drive the first rnds2, and
            // shuffle 0x0E brings the two high words down for the second.
            const __m128i message =
                _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
            // The schedule words are needed only through round 63. Passes 12 to 15 use the words
            // already in w, so no more are made.
            if (i < 12) {
                // The four words after those in hand: from the words of the
                // last 16, held in w[i % 4] .. w[(i + 3) % 4].
                __m128i next = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
                w[i % 4] = _mm_sha256msg2_epu32(next, w[(i + 3) % 4]);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Checks SSSE3 and SSE4.1 from leaf 1, because the block code uses byte shuffles and blends, and
// the SHA flag from leaf 7.
bool ProcessorHasSha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA);
}

#endif

}  // namespace

bool TSha256::HasShaInstructions() {
#ifdef VANTREL_SHA_X86
    // The processor is queried once; later calls return the cached answer.
    static const bool has = ProcessorHasSha();
    return has;
#else
    return false;
#endif
}

// portable = true forces PortableBlock even where the SHA instructions exist.
TSha256::TSha256(bool portable)
    : State_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      ShaInstructions_(!portable && HasShaInstructions()) {}

void TSha256::Blocks(const unsigned char* data, std::size_t count) {
#ifdef VANTREL_SHA_X86
    if (ShaInstructions_) return ShaInstructionBlocks(State_.data(), data, count);
#endif
    for (; count > 0; --count, data += 64) PortableBlock(State_.data(), data);
}

void TSha256::Add(const char* data, std::size_t size) {
    Length_ += size;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        // With the buffer empty, whole blocks are hashed straight from the input. Only the
        // remainder under 64 bytes is copied.
        if (Used_ == 0 && size >= Buffer_.size()) {
            // Whole blocks straight from the input.
            const std::size_t blocks = size / Buffer_.size();
            Blocks(p, blocks);
            p += blocks * Buffer_.size();
            size -= blocks * Buffer_.size();
            continue;
        }
        std::size_t take = std::min(size, Buffer_.size() - Used_);
        std::memcpy(Buffer_.data() + Used_, p, take);
        Used_ += take;
        p += take;
        size -= take;
        // A full buffer is hashed at once, so Used_ always stays below 64 between calls.
        if (Used_ == Buffer_.size()) {
            Blocks(Buffer_.data(), 1);
            Used_ = 0;
        }
    }
}

std::string TSha256::HexDigest() {
    // The bit count is taken before padding, because Add also counts the padding bytes in Length_.
    const std::uint64_t bits = Length_ * 8;
    const unsigned char one = 0x80, zero = 0;
    // The padding ends with 56 bytes in the buffer. For example, with 60 bytes pending, 0x80 and 3
    // zeros fill a block, then 56 more zeros follow.
    Add(reinterpret_cast<const char*>(&one), 1);
    while (Used_ != 56) Add(reinterpret_cast<const char*>(&zero), 1);
    unsigned char length[8];
    // The bit length goes in big-endian order. Adding it completes the last block, so State_ then
    // holds the final digest.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Add(reinterpret_cast<const char*>(length), 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t word : State_)
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 15];
    return out;
}

std::string Sha256Hex(const std::string& bytes) {
    TSha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

}  // namespace vantrel
