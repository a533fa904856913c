// SHA-256 (FIPS 180-4), fed piece by piece: identifies the bytes an action
// removes, in the log and in the quarantine's manifest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

class TSha256 {
public:
    /// Hashes with the processor's SHA instructions where it has them, unless
    /// `portable` asks for the plain code (which the tests compare them with).
    explicit TSha256(bool portable = false);
    void Add(const char* data, std::size_t size);
    /// The digest of everything added, as 64 lower-case hex digits. Ends the hash.
    std::string HexDigest();
    /// Whether this processor has the SHA instructions the hash uses.
    static bool HasShaInstructions();

private:
    void Blocks(const unsigned char* data, std::size_t count);

    std::array<std::uint32_t, 8> State_;
    std::array<unsigned char, 64> Buffer_{};
    std::size_t Used_ = 0;
    std::uint64_t Length_ = 0;  // bytes added
    bool ShaInstructions_;
};

/// The hex digest of `bytes`.
std::string Sha256Hex(const std::string& bytes);

}  // namespace vantrel
