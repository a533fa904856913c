// In-memory inputs that own their bytes, for the suites: one that hands out at
// most `chunk` bytes per read, so that a reader meets a block boundary wherever
// a test wants one (the first `lent` bytes lent in place, as a mapped file's
// are), and one that hands out the whole text as reads ask for it.
#pragma once

#include "base/ByteIO.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

namespace detail {
// Holds the bytes so that they are made before the input that reads them.
struct TOwnedBytes {
    std::string Bytes;
};
}  // namespace detail

class TChunkedInput : private detail::TOwnedBytes, public TMemoryInput {
public:
    TChunkedInput(std::string bytes, std::size_t chunk, std::size_t lent = 0)
        : TOwnedBytes{std::move(bytes)}, TMemoryInput(Bytes, chunk, lent) {}
};

/// The whole of `text`, handed out as reads ask for it.
class TStringInput : public TChunkedInput {
public:
    explicit TStringInput(std::string_view text) : TChunkedInput(std::string(text), SIZE_MAX) {}
};

}  // namespace vantrel
