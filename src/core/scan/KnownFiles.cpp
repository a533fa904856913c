// The virus files known by their bytes.
#include "scan/KnownFiles.h"

#include "base/Sha256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace vantrel {

namespace {

// IsVirusSize accepts a file only at exactly one of these sizes, so a file one byte longer or
// shorter is not a candidate.
constexpr std::array<std::uint64_t, 11> kVirusSizes = {3055,  4421,  5914,  6269,  8545, 9922,
                                                       11761, 16435, 21513, 33001, 38992};

// Each head is compared over kVirusHeadLength bytes, and VirusHead returns its position plus one:
// the first entry gives 1, and 0 means no head matched.
constexpr std::array<const char*, 3> kVirusHeads = {
    ";|\r\n\r\n    ",
    "\r\n FAS4-FI",
    " fgh65u(de",
};

// The known compiled virus files.
constexpr std::array<TKnownCompiledFile, 2> kKnownCompiled = {{
    {"fas4-2509", 2509, "250816b4ff6673238b3e6a7565f6e3c315851cc77e2f057cfc50a3b0693e6b30", 2506,
     "2eeb902fc0ce3830c7e050e6f965f5dfd15c6c402c1c8a13390508d91121e98e"},
    {"fas4-3055", 3055, "e53d4184265b1cb4953a747ebb7fbfd1ef5ccf2f37f7288cb206e58e18b764d5", 3052,
     "2bb224e42a797e966f021b021eec71788845b2c28e962dc41e7b347cd9383270"},
}};

// A compiled file must show this text right after its lead-in of blanks and line breaks, or its
// header hash is not compared.
constexpr std::string_view kCompiledHeader = "FAS4-FILE";

// An entry whose whole-file hash is empty can match only by its hash taken from the header on.
bool HasWhole(const TKnownCompiledFile& known) {
    return !known.Sha256.empty();
}

bool HasFromHeader(const TKnownCompiledFile& known) {
    return !known.HeaderSha256.empty();
}

// The first of the built-in known files, then of `more`, for which `test` holds; or nullptr.
template <class TTest>
const TKnownCompiledFile* FindKnown(std::span<const TKnownCompiledFile> more, TTest test) {
    // The built-in list is searched before `more`, so when the same test accepts entries in both,
    // the built-in one is returned.
    for (std::span<const TKnownCompiledFile> list :
         {std::span<const TKnownCompiledFile>(kKnownCompiled), more})
        for (const TKnownCompiledFile& known : list)
            if (test(known)) return &known;
    return nullptr;
}

}  // namespace

bool IsVirusSize(std::uint64_t size) {
    return std::find(kVirusSizes.begin(), kVirusSizes.end(), size) != kVirusSizes.end();
}

int VirusHead(const char* head) {
    for (std::size_t i = 0; i < kVirusHeads.size(); ++i)
        if (std::memcmp(head, kVirusHeads[i], kVirusHeadLength) == 0) return static_cast<int>(i) + 1;
    return 0;
}

// Only names of exactly eight bytes can match, and only ASCII letters are folded, so "acad.vlx"
// and "Logo.Gif" both match.
bool IsContainerName(const std::string& name) {
    if (name.size() != 8) return false;
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper == "ACAD.VLX" || upper == "LOGO.GIF";
}

// The caller must hold at least 1057 readable bytes at `head`.
bool IsContainer(const char* head) {
    return head[1024] == 0x03 && head[1040] == 0x51 && head[1056] == 0x01;
}

std::span<const TKnownCompiledFile> KnownCompiledFiles() {
    return kKnownCompiled;
}

// A size is a candidate when it equals a whole-file entry's size, or when it is at least a header
// entry's HeaderSize and at most kMaxCompiledLeadIn bytes larger.
bool IsCompiledCandidateSize(std::uint64_t size, std::span<const TKnownCompiledFile> more) {
    return FindKnown(more, [size](const TKnownCompiledFile& known) {
               return (HasWhole(known) && known.Size == size) ||
                      (HasFromHeader(known) && size >= known.HeaderSize &&
                       size - known.HeaderSize <= kMaxCompiledLeadIn);
           }) != nullptr;
}

const TKnownCompiledFile* MatchKnownCompiledFile(TInputFile& in, std::uint64_t size,
                                                 std::span<const TKnownCompiledFile> more) {
    if (!IsCompiledCandidateSize(size, more)) return nullptr;
    auto wholeSize = [size](const TKnownCompiledFile& known) {
        return HasWhole(known) && known.Size == size;
    };
    // When an entry's whole size matches, the file must be read to its end for the whole hash, so
    // the early returns below are not taken.
    const bool anyWholeSize = FindKnown(more, wholeSize) != nullptr;
    TSha256 whole, fromHeader;
    // The first read takes the lead-in and the header, which most often rule the file out.
    std::vector<char> buffer(kMaxCompiledLeadIn + kCompiledHeader.size());
    std::uint64_t total = 0;
    std::optional<std::uint64_t> leadIn;  // the blanks and line breaks before the header, once known
    std::string header;                   // the first bytes from there, up to the header's length
    while (std::size_t count = in.Read(buffer.data(), buffer.size())) {
        whole.Add(buffer.data(), count);
        std::size_t from = 0;
        // Blanks are skipped only until the first other byte; leadIn is that byte's offset in the
        // file. For example, a first chunk starting "\r\n FAS4" gives 3.
        if (!leadIn) {
            while (from < count && (buffer[from] == ' ' || buffer[from] == '\t' || buffer[from] == '\r' ||
                                    buffer[from] == '\n'))
                ++from;
            if (from < count) leadIn = total + from;
        }
        total += count;
        if (total > size) return nullptr;  // grown since it was listed: not the known file
        if (!leadIn) {
            // Once more than kMaxCompiledLeadIn bytes are blank, no header entry can match, and
            // with no whole-size entry there is nothing left to find.
            if (total > kMaxCompiledLeadIn && !anyWholeSize) return nullptr;
            continue;
        }
        // The header hash covers the file from the end of its lead-in on, so leading blanks do not
        // change it.
        fromHeader.Add(buffer.data() + from, count - from);
        if (header.size() < kCompiledHeader.size())
            header.append(buffer.data() + from,
                          std::min(count - from, kCompiledHeader.size() - header.size()));
        // Nothing to read on for when no known file has the size that is left.
        const std::uint64_t rest = size - *leadIn;
        // This is tested after every chunk once leadIn is known, and it stops the read when no
        // header entry has exactly size minus leadIn bytes.
        if (!anyWholeSize && !FindKnown(more, [&](const TKnownCompiledFile& known) {
                return HasFromHeader(known) && known.HeaderSize == rest && *leadIn <= kMaxCompiledLeadIn;
            }))
            return nullptr;
    }
    // A file that ended before its listed size was reached fails here.
    if (total != size) return nullptr;
    const std::string wholeDigest = whole.HexDigest();
    // A whole-file match is returned before any header match is tried.
    if (const TKnownCompiledFile* known = FindKnown(
            more, [&](const TKnownCompiledFile& k) { return wholeSize(k) && k.Sha256 == wholeDigest; }))
        return known;
    // The header hash is used only when the bytes after the lead-in spell the header text.
    if (!leadIn || header != kCompiledHeader) return nullptr;
    const std::string headerDigest = fromHeader.HexDigest();
    return FindKnown(more, [&](const TKnownCompiledFile& k) {
        return HasFromHeader(k) && *leadIn <= kMaxCompiledLeadIn && k.HeaderSize == size - *leadIn &&
               k.HeaderSha256 == headerDigest;
    });
}

}  // namespace vantrel
