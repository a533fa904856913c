// Checks one run of the LISP scanner and repair against a plain reference
// reading of the same bytes. Shared by the fuzz target and the unit tests,
// which replay the fuzz corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::fuzz {

/// The file a fuzz input stands for. An input whose first byte is odd is taken
/// byte for byte after it; otherwise each byte from 0xF0 up stands for a marker
/// line (start, body, end markers and the copy line), so that short inputs
/// reach the repairs. An input whose first byte has bit 1 set follows 64 KiB
/// of ordinary lines, less a few bytes set by the first byte's top six bits.
std::string FileFromInput(const std::uint8_t* data, std::size_t size);

/// Writes `bytes` to a LISP source in the empty directory `dir`, runs the
/// reading pass and the repair on it and checks the outcome: the scan state,
/// the log, the file, the backup and that no other file was left behind.
/// Returns "" when every check holds, otherwise what went wrong. Empties `dir`.
std::string CheckLispRepair(const std::string& bytes, const std::string& dir);

}  // namespace vantrel::fuzz
