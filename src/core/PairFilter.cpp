// The pair filter: nibble tables looked up 16 or 32 bytes at a time.
//
// Each byte is split into its low and high nibble; a table per nibble gives
// the groups of pairs whose first (or second) byte could have it, and a group
// whose bit survives all four lookups of a place has a pair there. With one
// pair per group the answer is exact; letters enter both cases.
#include "PairFilter.h"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// VANTREL_X86 gates the SSSE3 and AVX2 kernels and their dispatch in BestPairKernel and Mark; on
// other targets only MarkScalar is compiled and every kernel choice runs it.
#define VANTREL_X86 1
#endif

namespace vantrel {

namespace {

// Each table byte holds one bit per group, so eight groups fit a uint8_t; pair i takes group i %
// 8, so with nine pairs, pairs 0 and 8 share bit 0.
constexpr std::size_t kGroups = 8;
// The kernels only report whether a block holds this byte, in TBlockMarks::CtrlZ; it never sets a
// hit bit by itself.
constexpr char kCtrlZ = 26;

// Folds ASCII capitals only; every other byte, including those from 0x80 up, is returned
// unchanged, so needles and data compare case-insensitively just for A-Z.
char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How common a byte is in LISP code, from 0 (rare) to 3 (everywhere).
int Commonness(char c) {
    // Scores are summed per pair by RarestPair, lowest wins: '(' scores 3, '\\' 2, 'q' 1,
    // punctuation not listed here such as '%' 0. The letter and digit test must come before the
    // 0x80 test, and bytes below a space other than tab land on 2.
    const char f = Fold(c);
    if (f == ' ' || f == '\t' || f == '(' || f == ')' || f == '\'' || f == '"' || f == '-') return 3;
    if (f == '\\') return 2;  // in every path and escape of a string
    if (std::string_view("bfgjkpqvwxyz").find(f) != std::string_view::npos) return 1;
    if (IsLetter(f) || (f >= '0' && f <= '9') || static_cast<unsigned char>(f) < ' ') return 2;
    if (static_cast<unsigned char>(f) >= 0x80) return 4;  // the filter takes ASCII pairs only
    return 0;
}

// Sets the group bit at the low-nibble slot (0..15) and the high-nibble slot (16..31); 'a' (0x61)
// sets slots 1 and 22, and its capital 'A' (0x41) adds slot 20, so both cases pass all lookups.
void AddByte(std::array<std::uint8_t, 32>& table, char c, std::size_t group) {
    auto add = [&](unsigned char b) {
        table[b & 15] |= static_cast<std::uint8_t>(1u << group);
        table[16 + (b >> 4)] |= static_cast<std::uint8_t>(1u << group);
    };
    add(static_cast<unsigned char>(c));
    if (IsLetter(c)) add(static_cast<unsigned char>(c ^ 0x20));
}

// The first pairs.size() groups each get one pair; pairs are assumed to hold at least two bytes,
// which the constructor guarantees.
TPairFilter::TTables MakeTables(std::span<const std::string> pairs) {
    TPairFilter::TTables tables;
    // More pairs than groups share groups: a few more places get a closer look.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        AddByte(tables.First, pairs[i][0], i % kGroups);
        AddByte(tables.Second, pairs[i][1], i % kGroups);
    }
    return tables;
}

// One place, the way the wide kernels see it.
bool GroupHit(const TPairFilter::TTables& t, unsigned char a, unsigned char b) {
    // A place hits when one group bit survives the AND of all four nibble lookups; bytes from 0x80
    // up index high slots 24..31, which ASCII pairs never set.
    return (t.First[a & 15] & t.First[16 + (a >> 4)] & t.Second[b & 15] & t.Second[16 + (b >> 4)]) != 0;
}

// The kernels mark the places [0, size - 1), where the byte after is known,
// and the LFs of the whole block (from the word holding `from` on).
TBlockMarks MarkScalar(const TPairFilter::TTables& t, const char* data, std::size_t size, std::uint64_t* lf,
                       std::uint64_t* hits, std::size_t from = 0) {
    TBlockMarks marked;
    // Starting at word from / 64 lets the wide kernels hand over exactly the first word they did
    // not fill; each word written is overwritten whole, clearing stale bits.
    for (std::size_t word = from / 64; word * 64 < size; ++word) {
        std::uint64_t lfBits = 0, hitBits = 0;
        for (std::size_t i = 0; i < 64 && word * 64 + i < size; ++i) {
            const std::size_t at = word * 64 + i;
            const unsigned char a = static_cast<unsigned char>(data[at]);
            lfBits |= static_cast<std::uint64_t>(a == '\n') << i;
            marked.CtrlZ = marked.CtrlZ || a == kCtrlZ;
            // The last byte has no successor, so it gets no hit bit, though its LF and Ctrl-Z
            // still count.
            if (at + 1 == size) break;
            const unsigned char b = static_cast<unsigned char>(data[at + 1]);
            // A CR not followed by LF is always marked, whatever the tables hold; "\r\n" is marked
            // only if the tables admit it.
            const bool hit = GroupHit(t, a, b) || (a == '\r' && b != '\n');
            hitBits |= static_cast<std::uint64_t>(hit) << i;
        }
        lf[word] = lfBits;
        hits[word] = hitBits;
        marked.Lines += CountBits(lfBits);
        marked.Hits = marked.Hits || hitBits != 0;
    }
    return marked;
}

#ifdef VANTREL_X86

// In the wide kernels a byte's low nibble indexes its table directly: a byte
// from 128 up looks up 0, no group, and no pair holds one.

__attribute__((target("ssse3"))) inline __m128i Groups16(__m128i c, const __m128i* table) {
    // The 16-bit shift pulls bits from the neighbouring byte into each lane; masking with 15 keeps
    // only this byte's own high nibble.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(c, 4), _mm_set1_epi8(15));
    // The low-nibble lookup passes c unmasked: pshufb indexes by bits 0..3 and yields zero for
    // lanes with bit 7 set.
    return _mm_and_si128(_mm_shuffle_epi8(table[0], c), _mm_shuffle_epi8(table[1], high));
}

__attribute__((target("avx2"))) inline __m256i Groups32(__m256i c, const __m256i* table) {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(15));
    return _mm256_and_si256(_mm256_shuffle_epi8(table[0], c), _mm256_shuffle_epi8(table[1], high));
}

__attribute__((target("ssse3"))) TBlockMarks MarkSsse3(const TPairFilter::TTables& t, const char* data,
                                                       std::size_t size, std::uint64_t* lf,
                                                       std::uint64_t* hits) {
    auto load = [](const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); };
    // Each table is split into its low-nibble half (slots 0..15) and high-nibble half (16..31),
    // matching table[0] and table[1] in Groups16.
    const __m128i first[2] = {load(t.First.data()), load(t.First.data() + 16)};
    const __m128i second[2] = {load(t.Second.data()), load(t.Second.data() + 16)};
    const __m128i lfs = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r'), ctrlZ = _mm_set1_epi8(kCtrlZ);
    const __m128i zero = _mm_setzero_si128();
    __m128i ctrlZs = zero;
    TBlockMarks marked;
    std::size_t word = 0;
    // Each word of 64 places reads one byte past it.
    for (; word * 64 + 65 <= size; ++word) {
        std::uint64_t lfBits = 0, hitBits = 0;
        for (int part = 0; part < 4; ++part) {
            const char* at = data + word * 64 + part * 16;
            // c1 is the same bytes shifted by one, so lane i pairs byte i with byte i + 1.
            const __m128i c0 = load(at), c1 = load(at + 1);
            const __m128i loneCr = _mm_andnot_si128(_mm_cmpeq_epi8(c1, lfs), _mm_cmpeq_epi8(c0, crs));
            const __m128i hit =
                _mm_or_si128(_mm_and_si128(Groups16(c0, first), Groups16(c1, second)), loneCr);
            ctrlZs = _mm_or_si128(ctrlZs, _mm_cmpeq_epi8(c0, ctrlZ));
            const auto lines = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c0, lfs)));
            // none marks lanes with no group bit and no lone CR; its complement, cut to 16 bits,
            // is the places that hit.
            const auto none = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, zero)));
            lfBits |= static_cast<std::uint64_t>(lines) << (part * 16);
            hitBits |= static_cast<std::uint64_t>(~none & 0xFFFFu) << (part * 16);
        }
        lf[word] = lfBits;
        hits[word] = hitBits;
        marked.Lines += CountBits(lfBits);
        marked.Hits = marked.Hits || hitBits != 0;
    }
    // The scalar pass finishes the tail from the first unfilled word; its counts and flags are
    // merged with the wide ones.
    const TBlockMarks rest = MarkScalar(t, data, size, lf, hits, word * 64);
    marked.Lines += rest.Lines;
    marked.Hits = marked.Hits || rest.Hits;
    marked.CtrlZ = rest.CtrlZ || _mm_movemask_epi8(ctrlZs) != 0;
    return marked;
}

// vpshufb looks up within each 128-bit lane, so the 16-byte table half is copied into both lanes.
__attribute__((target("avx2"))) inline __m256i BothHalves(const std::uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

__attribute__((target("avx2"))) inline __m256i Load32(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The common word has no mark: its places are only tested together.
__attribute__((target("avx2,popcnt"))) TBlockMarks MarkAvx2(const TPairFilter::TTables& t, const char* data,
                                                            std::size_t size, std::uint64_t* lf,
                                                            std::uint64_t* hits) {
    const __m256i first[2] = {BothHalves(t.First.data()), BothHalves(t.First.data() + 16)};
    const __m256i second[2] = {BothHalves(t.Second.data()), BothHalves(t.Second.data() + 16)};
    const __m256i lfs = _mm256_set1_epi8('\n'), crs = _mm256_set1_epi8('\r'),
                  ctrlZ = _mm256_set1_epi8(kCtrlZ);
    const __m256i zero = _mm256_setzero_si256();
    __m256i ctrlZs = zero;
    TBlockMarks marked;
    std::size_t word = 0;
    for (; word * 64 + 65 <= size; ++word) {
        const char* at = data + word * 64;
        // Two 32-byte halves, each paired with a copy shifted by one; the last load ends at byte
        // 64, which the loop condition keeps inside the block.
        const __m256i a0 = Load32(at), a1 = Load32(at + 1), b0 = Load32(at + 32), b1 = Load32(at + 33);
        const __m256i aHit =
            _mm256_or_si256(_mm256_and_si256(Groups32(a0, first), Groups32(a1, second)),
                            _mm256_andnot_si256(_mm256_cmpeq_epi8(a1, lfs), _mm256_cmpeq_epi8(a0, crs)));
        const __m256i bHit =
            _mm256_or_si256(_mm256_and_si256(Groups32(b0, first), Groups32(b1, second)),
                            _mm256_andnot_si256(_mm256_cmpeq_epi8(b1, lfs), _mm256_cmpeq_epi8(b0, crs)));
        ctrlZs = _mm256_or_si256(ctrlZs,
                                 _mm256_or_si256(_mm256_cmpeq_epi8(a0, ctrlZ), _mm256_cmpeq_epi8(b0, ctrlZ)));
        const auto aLines = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, lfs)));
        const auto bLines = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, lfs)));
        const std::uint64_t lfBits = aLines | static_cast<std::uint64_t>(bLines) << 32;
        lf[word] = lfBits;
        // This uses the popcnt instruction, which is why BestPairKernel demands popcnt alongside
        // avx2.
        marked.Lines += static_cast<std::size_t>(_mm_popcnt_u64(lfBits));
        const __m256i anyHit = _mm256_or_si256(aHit, bHit);
        // A word without any hit stores zero and skips the per-byte masks; marked.Hits is left as
        // it was.
        if (_mm256_testz_si256(anyHit, anyHit)) {
            hits[word] = 0;
            continue;
        }
        const auto aNone = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(aHit, zero)));
        const auto bNone = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bHit, zero)));
        // Places with any group bit or a lone CR; the two 32-bit masks of places without one are
        // joined, then inverted.
        hits[word] = ~(aNone | static_cast<std::uint64_t>(bNone) << 32);
        marked.Hits = true;
    }
    const TBlockMarks rest = MarkScalar(t, data, size, lf, hits, word * 64);
    marked.Lines += rest.Lines;
    marked.Hits = marked.Hits || rest.Hits;
    marked.CtrlZ = rest.CtrlZ || !_mm256_testz_si256(ctrlZs, ctrlZs);
    return marked;
}

#endif

}  // namespace

TPairKernel BestPairKernel() {
#ifdef VANTREL_X86
    __builtin_cpu_init();
    // The AVX2 kernel also needs popcnt; next comes SSSE3, and Scalar otherwise or on any non-x86
    // build.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return TPairKernel::Avx2;
    if (__builtin_cpu_supports("ssse3")) return TPairKernel::Ssse3;
#endif
    return TPairKernel::Scalar;
}

std::string_view RarestPair(std::string_view text) {
    std::size_t best = 0;
    // 8 is the highest possible sum (4 + 4), so the first pair is always taken and later pairs
    // replace it on equal or lower scores.
    int bestScore = 8;
    // Ties go to the later pair: the ends of names vary more than their starts.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const int score = Commonness(text[i]) + Commonness(text[i + 1]);
        if (score <= bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return text.substr(best, 2);
}

TPairFilter::TPairFilter(std::span<const std::string_view> lineTexts, std::span<const std::string> needles)
    : Kernel_(BestPairKernel()) {
    auto add = [&](std::string_view text) {
        // Both checks throw logic_error: a text shorter than two bytes, or one whose chosen pair
        // holds a byte from 0x80 up, which the tables cannot represent.
        if (text.size() < 2) throw std::logic_error("pair filter: text shorter than two bytes");
        const std::string pair(RarestPair(text));
        if (static_cast<unsigned char>(pair[0]) >= 0x80 || static_cast<unsigned char>(pair[1]) >= 0x80)
            throw std::logic_error("pair filter: a text without an ASCII pair");
        // Duplicates are skipped, so a needle whose rarest pair equals a line pair adds nothing
        // and that pair stays a line pair.
        if (std::find(Pairs_.begin(), Pairs_.end(), pair) == Pairs_.end()) Pairs_.push_back(pair);
    };
    for (std::string_view text : lineTexts) add(text);
    // Line pairs come first in Pairs_, and LinePairs_ counts them; IsLinePair and LineTables_ look
    // only at that prefix.
    LinePairs_ = Pairs_.size();
    for (const std::string& needle : needles) {
        if (needle.size() > kMaxNeedle) throw std::logic_error("pair filter: needle too long");
        add(needle);
        std::string folded = needle;
        // Needles are stored folded so NeedleAt can compare them to folded data.
        std::transform(folded.begin(), folded.end(), folded.begin(), Fold);
        Needles_.push_back(std::move(folded));
    }
    // LineTables_ serves Mark without needles, AllTables_ with them; both are built once here.
    LineTables_ = MakeTables(std::span(Pairs_).first(LinePairs_));
    AllTables_ = MakeTables(Pairs_);
}

bool TPairFilter::IsLinePair(const char* at) const {
    for (std::size_t i = 0; i < LinePairs_; ++i)
        if (at[0] == Pairs_[i][0] && at[1] == Pairs_[i][1]) return true;
    return false;
}

bool TPairFilter::NeedleAt(const char* data, std::size_t size, std::size_t at) const {
    const char a = Fold(data[at]), b = Fold(data[at + 1]);
    for (const std::string& needle : Needles_)
        for (std::size_t offset = 0; offset + 1 < needle.size(); ++offset) {
            // Each offset where the needle holds the folded pair gives a candidate start; offset >
            // at would put the start before the block.
            if (needle[offset] != a || needle[offset + 1] != b || offset > at) continue;
            const std::size_t start = at - offset;
            if (start + needle.size() > size) continue;  // seen whole with the next block
            // Data bytes are folded one by one against the folded needle: "SetQ" in the data
            // matches the needle "setq".
            if (std::equal(needle.begin(), needle.end(), data + start,
                           [](char n, char c) { return n == Fold(c); }))
                return true;
        }
    return false;
}

TBlockMarks TPairFilter::Mark(const char* data, std::size_t size, bool atEnd, bool needles, std::uint64_t* lf,
                              std::uint64_t* hits, bool& needleFound, TPairKernel kernel) const {
    // An empty block returns empty marks without touching lf or hits.
    if (size == 0) return {};
    const TTables& tables = needles ? AllTables_ : LineTables_;
    TBlockMarks marks;
    // The kernel comes from the caller, not Kernel_, so any kernel can be run on the same block.
    switch (kernel) {
#ifdef VANTREL_X86
        case TPairKernel::Avx2: marks = MarkAvx2(tables, data, size, lf, hits); break;
        case TPairKernel::Ssse3: marks = MarkSsse3(tables, data, size, lf, hits); break;
#endif
        default: marks = MarkScalar(tables, data, size, lf, hits); break;
    }
    // At the end of the input a final CR has no next byte, so no kernel marks it; it is marked
    // here as a lone CR.
    if (atEnd && data[size - 1] == '\r') {
        hits[(size - 1) / 64] |= std::uint64_t{1} << ((size - 1) % 64);
        marks.Hits = true;
    }
    // Without any hit no refinement is needed.
    if (!marks.Hits) return marks;
    // A closer look at each place: line pairs and lone CRs stay marked, the
    // rest were needles' pairs (or pairs of the same group).
    const std::size_t words = (size + 63) / 64;
    for (std::size_t word = 0; word < words; ++word) {
        // v &= v - 1 clears the lowest set bit and ctz gives its place, so each marked place is
        // visited once.
        for (std::uint64_t v = hits[word]; v != 0; v &= v - 1) {
            const std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(v));
            // A mark at the last byte came only from the end-of-input CR above and stays set.
            if (at + 1 == size) continue;  // only a CR is marked there
            if (data[at] == '\r' && data[at + 1] != '\n') continue;
            // needleFound is in and out: once true it is never reset here, and no further needle
            // searches run.
            if (needles && !needleFound && NeedleAt(data, size, at)) needleFound = true;
            // Places that matched only through needle pairs or shared groups are cleared, leaving
            // exact line pairs and lone CRs.
            if (!IsLinePair(data + at)) hits[word] &= ~(std::uint64_t{1} << (at % 64));
        }
    }
    return marks;
}

}  // namespace vantrel
