// SHA-256 (FIPS 180-4), streaming, for recognising known files by content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

class TSha256 {
public:
    TSha256();
    /// Adds the next `size` bytes.
    void Update(const void* data, std::size_t size);
    /// The digest of everything added. The object must not be used afterwards.
    std::array<std::uint8_t, 32> Finish();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> State_;
    std::array<std::uint8_t, 64> Pending_{};
    std::size_t PendingSize_ = 0;
    std::uint64_t Total_ = 0;  // bytes added
};

/// The digest of `data`.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

/// A digest as 64 lower-case hexadecimal digits.
std::string HexDigest(const std::array<std::uint8_t, 32>& digest);

}  // namespace vantrel
