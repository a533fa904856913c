// The pair filter: nibble tables looked up 16 or 32 bytes at a time.
//
// Each byte is split into its low and high nibble; a table per nibble tells
// which of 8 groups the byte can open (as a first byte) or close (as a second
// one), and a place where a group survives all four lookups is marked. A
// group holds the pairs of one first byte, which is exact, or when there are
// more first bytes than groups those of several (a few more places then get
// a closer look). Three groups are kept for what every reader must see: a CR
// that no LF follows (two groups, by the low nibble of the byte after it, as
// the tables cannot say "any byte but LF" in one) and a Ctrl-Z.
#include "lisp/PairFilter.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTREL_X86 1
#endif

namespace vantrel {

namespace {

constexpr std::size_t kPairGroups = 5;
constexpr std::size_t kCrGroup = 5;         // CR, then a byte whose low nibble is not A
constexpr std::size_t kCrNibbleAGroup = 6;  // CR, then 1A, 2A, ... FA (not 0A, the LF)
constexpr std::size_t kCtrlZGroup = 7;      // Ctrl-Z, then anything
constexpr char kCtrlZ = 26;

char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How common a byte is in LISP code, from 0 (rare) to 3 (everywhere).
int Commonness(char c) {
    const char f = Fold(c);
    if (f == ' ' || f == '\t' || f == '(' || f == ')' || f == '\'' || f == '"' || f == '-') return 3;
    if (f == '\\') return 2;  // in every path and escape of a string
    if (std::string_view("bfgjkpqvwxyz").find(f) != std::string_view::npos) return 1;
    if (IsLetter(f) || (f >= '0' && f <= '9')) return 2;
    // The filter takes printable ASCII pairs only.
    if (static_cast<unsigned char>(f) < ' ' || static_cast<unsigned char>(f) >= 0x7F) return 4;
    return 0;
}

std::uint8_t Bit(std::size_t group) {
    return static_cast<std::uint8_t>(1u << group);
}

void AddByte(std::array<std::uint8_t, 32>& table, char c, std::size_t group) {
    auto add = [&](unsigned char b) {
        table[b & 15] |= Bit(group);
        table[16 + (b >> 4)] |= Bit(group);
    };
    add(static_cast<unsigned char>(c));
    if (IsLetter(c)) add(static_cast<unsigned char>(c ^ 0x20));
}

// The bytes (both cases of a letter) a group's tables admit, as nibble sets.
struct TGroupNibbles {
    std::uint16_t FirstLow = 0, FirstHigh = 0, SecondLow = 0, SecondHigh = 0;

    void Add(char first, char second) {
        for (char c : {first, IsLetter(first) ? static_cast<char>(first ^ 0x20) : first}) {
            FirstLow |= static_cast<std::uint16_t>(1u << (c & 15));
            FirstHigh |= static_cast<std::uint16_t>(1u << ((c >> 4) & 15));
        }
        for (char c : {second, IsLetter(second) ? static_cast<char>(second ^ 0x20) : second}) {
            SecondLow |= static_cast<std::uint16_t>(1u << (c & 15));
            SecondHigh |= static_cast<std::uint16_t>(1u << ((c >> 4) & 15));
        }
    }
    TGroupNibbles With(const TGroupNibbles& other) const {
        return {static_cast<std::uint16_t>(FirstLow | other.FirstLow),
                static_cast<std::uint16_t>(FirstHigh | other.FirstHigh),
                static_cast<std::uint16_t>(SecondLow | other.SecondLow),
                static_cast<std::uint16_t>(SecondHigh | other.SecondHigh)};
    }
    // How many byte pairs the group admits.
    int Admitted() const {
        return std::popcount(FirstLow) * std::popcount(FirstHigh) * std::popcount(SecondLow) *
               std::popcount(SecondHigh);
    }
};

TPairFilter::TTables MakeTables(std::span<const std::string> pairs) {
    // A group per first byte, then, while there are more than the tables
    // hold, the two groups whose union admits the fewest pairs more are merged.
    std::vector<TGroupNibbles> groups;
    std::vector<char> firsts;
    for (const std::string& pair : pairs) {
        auto at = std::find(firsts.begin(), firsts.end(), pair[0]);
        if (at == firsts.end()) {
            at = firsts.insert(firsts.end(), pair[0]);
            groups.emplace_back();
        }
        groups[static_cast<std::size_t>(at - firsts.begin())].Add(pair[0], pair[1]);
    }
    while (groups.size() > kPairGroups) {
        std::size_t bestI = 0, bestJ = 1;
        int bestCost = std::numeric_limits<int>::max();
        for (std::size_t i = 0; i < groups.size(); ++i)
            for (std::size_t j = i + 1; j < groups.size(); ++j) {
                const int cost =
                    groups[i].With(groups[j]).Admitted() - groups[i].Admitted() - groups[j].Admitted();
                if (cost < bestCost) {
                    bestCost = cost;
                    bestI = i;
                    bestJ = j;
                }
            }
        groups[bestI] = groups[bestI].With(groups[bestJ]);
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(bestJ));
    }
    TPairFilter::TTables tables;
    for (std::size_t group = 0; group < groups.size(); ++group)
        for (std::size_t nibble = 0; nibble < 16; ++nibble) {
            auto set = [&](std::uint8_t& entry, std::uint16_t nibbles) {
                if (nibbles & (1u << nibble)) entry |= Bit(group);
            };
            set(tables.First[nibble], groups[group].FirstLow);
            set(tables.First[16 + nibble], groups[group].FirstHigh);
            set(tables.Second[nibble], groups[group].SecondLow);
            set(tables.Second[16 + nibble], groups[group].SecondHigh);
        }
    AddByte(tables.First, '\r', kCrGroup);
    AddByte(tables.First, '\r', kCrNibbleAGroup);
    AddByte(tables.First, kCtrlZ, kCtrlZGroup);
    for (std::size_t nibble = 0; nibble < 16; ++nibble) {
        if (nibble != 0xA) tables.Second[nibble] |= Bit(kCrGroup);
        tables.Second[16 + nibble] |= Bit(kCrGroup);
        if (nibble != 0) tables.Second[16 + nibble] |= Bit(kCrNibbleAGroup);
        tables.Second[nibble] |= Bit(kCtrlZGroup);
        tables.Second[16 + nibble] |= Bit(kCtrlZGroup);
    }
    tables.Second[0xA] |= Bit(kCrNibbleAGroup);
    return tables;
}

// One place, the way the wide kernels see it: a first byte from 128 up is in
// no group (no table holds its high nibble for a first byte).
bool GroupHit(const TPairFilter::TTables& t, unsigned char a, unsigned char b) {
    return (t.First[a & 15] & t.First[16 + (a >> 4)] & t.Second[b & 15] & t.Second[16 + (b >> 4)]) != 0;
}

// The kernels mark the places [0, size - 1), where the byte after is known,
// from the word holding `from` on, and count the LFs there.
TBlockMarks MarkScalar(const TPairFilter::TTables& t, const char* data, std::size_t size, std::uint64_t* hits,
                       std::size_t from = 0) {
    TBlockMarks marked;
    for (std::size_t word = from / 64; word * 64 < size; ++word) {
        std::uint64_t hitBits = 0;
        for (std::size_t i = 0; i < 64 && word * 64 + i < size; ++i) {
            const std::size_t at = word * 64 + i;
            const unsigned char a = static_cast<unsigned char>(data[at]);
            marked.Lines += a == '\n';
            if (at + 1 == size) {
                marked.CtrlZ = marked.CtrlZ || a == kCtrlZ;
                break;
            }
            const unsigned char b = static_cast<unsigned char>(data[at + 1]);
            hitBits |= static_cast<std::uint64_t>(GroupHit(t, a, b)) << i;
        }
        hits[word] = hitBits;
        marked.Hits = marked.Hits || hitBits != 0;
    }
    return marked;
}

#ifdef VANTREL_X86

// The groups each byte of `c` opens: its low nibble indexes the table as it
// is, as a byte from 128 up looks up nothing, which is what a first byte needs.
__attribute__((target("ssse3"))) inline __m128i Opens16(__m128i c, const __m128i* table) {
    const __m128i high = _mm_and_si128(_mm_srli_epi16(c, 4), _mm_set1_epi8(15));
    return _mm_and_si128(_mm_shuffle_epi8(table[0], c), _mm_shuffle_epi8(table[1], high));
}

// The groups each byte of `c` closes: every byte closes some.
__attribute__((target("ssse3"))) inline __m128i Closes16(__m128i c, const __m128i* table) {
    const __m128i nibble = _mm_set1_epi8(15);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(c, 4), nibble);
    return _mm_and_si128(_mm_shuffle_epi8(table[0], _mm_and_si128(c, nibble)),
                         _mm_shuffle_epi8(table[1], high));
}

__attribute__((target("ssse3"))) TBlockMarks MarkSsse3(const TPairFilter::TTables& t, const char* data,
                                                       std::size_t size, std::uint64_t* hits) {
    auto load = [](const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); };
    const __m128i first[2] = {load(t.First.data()), load(t.First.data() + 16)};
    const __m128i second[2] = {load(t.Second.data()), load(t.Second.data() + 16)};
    const __m128i lfs = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    TBlockMarks marked;
    std::size_t word = 0;
    // Each word of 64 places reads one byte past it. LFs are summed per byte
    // lane, 4 a word, and the lanes added up before they could overflow.
    while (word * 64 + 65 <= size) {
        __m128i lines = zero;
        for (int round = 0; round < 63 && word * 64 + 65 <= size; ++round, ++word) {
            std::uint64_t hitBits = 0;
            for (int part = 0; part < 4; ++part) {
                const char* at = data + word * 64 + part * 16;
                const __m128i c0 = load(at), c1 = load(at + 1);
                const __m128i hit = _mm_and_si128(Opens16(c0, first), Closes16(c1, second));
                lines = _mm_sub_epi8(lines, _mm_cmpeq_epi8(c0, lfs));
                const auto none = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, zero)));
                hitBits |= static_cast<std::uint64_t>(~none & 0xFFFFu) << (part * 16);
            }
            hits[word] = hitBits;
            marked.Hits = marked.Hits || hitBits != 0;
        }
        const __m128i sums = _mm_sad_epu8(lines, zero);
        marked.Lines += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
    const TBlockMarks rest = MarkScalar(t, data, size, hits, word * 64);
    marked.Lines += rest.Lines;
    marked.Hits = marked.Hits || rest.Hits;
    marked.CtrlZ = rest.CtrlZ;
    return marked;
}

__attribute__((target("avx2"))) inline __m256i BothHalves(const std::uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

__attribute__((target("avx2"))) inline __m256i Load32(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) inline __m256i Opens32(__m256i c, const __m256i* table) {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(15));
    return _mm256_and_si256(_mm256_shuffle_epi8(table[0], c), _mm256_shuffle_epi8(table[1], high));
}

__attribute__((target("avx2"))) inline __m256i Closes32(__m256i c, const __m256i* table) {
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(table[0], _mm256_and_si256(c, nibble)),
                            _mm256_shuffle_epi8(table[1], high));
}

// The common word has no mark: its 64 places are only tested together.
__attribute__((target("avx2"))) TBlockMarks MarkAvx2(const TPairFilter::TTables& t, const char* data,
                                                     std::size_t size, std::uint64_t* hits) {
    const __m256i first[2] = {BothHalves(t.First.data()), BothHalves(t.First.data() + 16)};
    const __m256i second[2] = {BothHalves(t.Second.data()), BothHalves(t.Second.data() + 16)};
    const __m256i lfs = _mm256_set1_epi8('\n'), zero = _mm256_setzero_si256();
    TBlockMarks marked;
    std::size_t word = 0;
    // Each word of 64 places reads one byte past it. LFs are summed per byte
    // lane, 2 a word, and the lanes added up before they could overflow.
    const std::size_t words = size >= 65 ? (size - 1) / 64 : 0;
    while (word < words) {
        __m256i lines = zero;
        for (const std::size_t end = std::min(words, word + 127); word < end; ++word) {
            const char* at = data + word * 64;
            const __m256i a0 = Load32(at), a1 = Load32(at + 1), b0 = Load32(at + 32), b1 = Load32(at + 33);
            const __m256i aHit = _mm256_and_si256(Opens32(a0, first), Closes32(a1, second));
            const __m256i bHit = _mm256_and_si256(Opens32(b0, first), Closes32(b1, second));
            lines = _mm256_sub_epi8(lines, _mm256_cmpeq_epi8(a0, lfs));
            lines = _mm256_sub_epi8(lines, _mm256_cmpeq_epi8(b0, lfs));
            const __m256i anyHit = _mm256_or_si256(aHit, bHit);
            if (_mm256_testz_si256(anyHit, anyHit)) {
                hits[word] = 0;
                continue;
            }
            const auto aNone =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(aHit, zero)));
            const auto bNone =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bHit, zero)));
            hits[word] = ~(aNone | static_cast<std::uint64_t>(bNone) << 32);
            marked.Hits = true;
        }
        const __m256i sums = _mm256_sad_epu8(lines, zero);
        marked.Lines +=
            static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                     _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    const TBlockMarks rest = MarkScalar(t, data, size, hits, word * 64);
    marked.Lines += rest.Lines;
    marked.Hits = marked.Hits || rest.Hits;
    marked.CtrlZ = rest.CtrlZ;
    return marked;
}

#endif

}  // namespace

std::size_t CountLineEnds(const char* data, std::size_t size) {
    std::size_t count = 0, at = 0;
#ifdef __SSE2__
    const __m128i lfs = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    while (at + 16 <= size) {
        __m128i lines = zero;
        for (int round = 0; round < 255 && at + 16 <= size; ++round, at += 16)
            lines = _mm_sub_epi8(
                lines, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), lfs));
        const __m128i sums = _mm_sad_epu8(lines, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; at < size; ++at) count += data[at] == '\n';
    return count;
}

TPairKernel BestPairKernel() {
#ifdef VANTREL_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return TPairKernel::Avx2;
    if (__builtin_cpu_supports("ssse3")) return TPairKernel::Ssse3;
#endif
    return TPairKernel::Scalar;
}

std::string_view RarestPair(std::string_view text) {
    std::size_t best = 0;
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
        if (text.size() < 2) throw std::logic_error("pair filter: text shorter than two bytes");
        const std::string pair(RarestPair(text));
        if (Commonness(pair[0]) == 4 || Commonness(pair[1]) == 4)
            throw std::logic_error("pair filter: a text without a printable ASCII pair");
        if (std::find(Pairs_.begin(), Pairs_.end(), pair) == Pairs_.end()) Pairs_.push_back(pair);
    };
    for (std::string_view text : lineTexts) add(text);
    LinePairs_ = Pairs_.size();
    for (const std::string& needle : needles) {
        if (needle.size() > kMaxNeedle) throw std::logic_error("pair filter: needle too long");
        add(needle);
        std::string folded = needle;
        std::transform(folded.begin(), folded.end(), folded.begin(), Fold);
        Needles_.push_back(std::move(folded));
    }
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
            if (needle[offset] != a || needle[offset + 1] != b || offset > at) continue;
            const std::size_t start = at - offset;
            if (start + needle.size() > size) continue;  // seen whole with the next block
            if (std::equal(needle.begin(), needle.end(), data + start,
                           [](char n, char c) { return n == Fold(c); }))
                return true;
        }
    return false;
}

TBlockMarks TPairFilter::Mark(const char* data, std::size_t size, bool atEnd, bool needles,
                              std::uint64_t* hits, bool& needleFound, TPairKernel kernel) const {
    if (size == 0) return {};
    const TTables& tables = needles ? AllTables_ : LineTables_;
    TBlockMarks marks;
    switch (kernel) {
#ifdef VANTREL_X86
        case TPairKernel::Avx2: marks = MarkAvx2(tables, data, size, hits); break;
        case TPairKernel::Ssse3: marks = MarkSsse3(tables, data, size, hits); break;
#endif
        default: marks = MarkScalar(tables, data, size, hits); break;
    }
    if (atEnd && data[size - 1] == '\r') {
        hits[(size - 1) / 64] |= std::uint64_t{1} << ((size - 1) % 64);
        marks.Hits = true;
    }
    if (!marks.Hits) return marks;
    // A closer look at each place: line pairs and lone CRs stay marked; a
    // Ctrl-Z is told; the rest were needles' pairs (or pairs sharing a group).
    const std::size_t words = (size + 63) / 64;
    for (std::size_t word = 0; word < words; ++word) {
        for (std::uint64_t v = hits[word]; v != 0; v &= v - 1) {
            const std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(v));
            const std::uint64_t bit = std::uint64_t{1} << (at % 64);
            if (data[at] == '\r') continue;  // marked only when no LF follows
            if (data[at] == kCtrlZ) {
                marks.CtrlZ = true;
                hits[word] &= ~bit;
                continue;
            }
            if (needles && !needleFound && NeedleAt(data, size, at)) needleFound = true;
            if (!IsLinePair(data + at)) hits[word] &= ~bit;
        }
    }
    return marks;
}

}  // namespace vantrel
