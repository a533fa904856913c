// An input over bytes in memory that hands out at most `chunk` bytes per
// read, so that a reader meets a block boundary wherever a test wants one.
// The first `lent` bytes are lent in place, as a mapped file's are; the rest
// are read.
#pragma once

#include "Platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vantrel {

class TChunkedInput : public TInputFile {
public:
    TChunkedInput(std::string bytes, std::size_t chunk, std::size_t lent = 0)
        : Bytes_(std::move(bytes)), Chunk_(chunk), Lent_(std::min(lent, Bytes_.size())) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        ++Reads;
        const std::size_t count = std::min({size, Chunk_, Bytes_.size() - Pos_});
        std::memcpy(buffer, Bytes_.data() + Pos_, count);
        Pos_ += count;
        return count;
    }
    const char* Lend(std::size_t size, std::size_t& count) override {
        count = std::min({size, Chunk_, Lent_ - std::min(Pos_, Lent_)});
        if (count == 0) return nullptr;
        Pos_ += count;
        return Bytes_.data() + Pos_ - count;
    }
    void Close() override {}
    /// How many times Read was called.
    int Reads = 0;

private:
    std::string Bytes_;
    std::size_t Chunk_;
    std::size_t Lent_;
    std::size_t Pos_ = 0;
};

/// The whole of `text`, handed out as reads ask for it.
class TStringInput : public TChunkedInput {
public:
    explicit TStringInput(std::string_view text) : TChunkedInput(std::string(text), SIZE_MAX) {}
};

}  // namespace vantrel
