// The virus files known by their bytes: the listed sizes and heads of the
// first stage, the disguised container's bytes, and the compiled files of
// the family known by the SHA-256 of their content.
#pragma once

#include "base/ByteIO.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

/// True for the sizes of the known virus files (the whole size counts).
bool IsVirusSize(std::uint64_t size);

/// The length of a known virus head.
inline constexpr std::size_t kVirusHeadLength = 10;

/// Which known virus head (1-3) the first kVirusHeadLength bytes at `head`
/// are; 0 for none.
int VirusHead(const char* head);

/// ACAD.VLX or LOGO.GIF in any case of a-z, compared as a whole name.
bool IsContainerName(const std::string& name);

/// The bytes the container test looks at: a shorter file is no container.
inline constexpr std::size_t kContainerBytes = 3000;

/// Whether the first kContainerBytes bytes at `head` carry the container's
/// bytes 03, 51 and 01 (hexadecimal) at offsets 1024, 1040 and 1056.
bool IsContainer(const char* head);

/// A compiled virus file known by its content: the whole file's size and
/// SHA-256, and those of its content from its "FAS4-FILE" header on (copies
/// found in the wild differ in the line breaks and blanks before the header).
/// Either pair may be missing (its SHA-256 empty) in one that a rules file
/// adds (see RulesFile.h); the built-in ones have both.
struct TKnownCompiledFile {
    std::string_view Name;  ///< a short name for reports
    std::uint64_t Size;
    std::string_view Sha256;  ///< 64 lower-case hex digits, or empty
    std::uint64_t HeaderSize;
    std::string_view HeaderSha256;  ///< 64 lower-case hex digits, or empty
};

/// The known compiled virus files.
std::span<const TKnownCompiledFile> KnownCompiledFiles();

/// The most blanks and line breaks (space, TAB, CR, LF) taken to stand before
/// a compiled file's header.
inline constexpr std::uint64_t kMaxCompiledLeadIn = 4096;

/// Whether a file of this size may be a known compiled virus file, built in
/// or among `more`: the whole size of one, or the size of its content from
/// the header on with at most kMaxCompiledLeadIn bytes before it. Only such
/// files are read.
bool IsCompiledCandidateSize(std::uint64_t size, std::span<const TKnownCompiledFile> more = {});

/// Reads `in` (a ".FAS" or ".VLX" file of `size` bytes, as the directory
/// listing reports it) and returns the known file, built in or among `more`
/// (the built-in ones first), whose whole size and SHA-256, or whose size and
/// SHA-256 from the "FAS4-FILE" header on (after the blanks and line breaks
/// before it), equal its content's; or nullptr. Reads nothing when the size
/// rules out every known file, and stops after the head when the header's
/// place does. Throws the EInOutError of a failing read.
const TKnownCompiledFile* MatchKnownCompiledFile(TInputFile& in, std::uint64_t size,
                                                 std::span<const TKnownCompiledFile> more = {});

}  // namespace vantrel
