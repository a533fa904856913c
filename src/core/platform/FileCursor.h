// Reading an open file as a byte input.
#pragma once

#include "base/ByteIO.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vantrel {

/// Reads an open file from its start through positional reads, so that several
/// readers can go through one file at once. With a view of the file, its
/// bytes are lent from the view, and read from the file past its end.
class TFileCursor : public TInputFile {
public:
    explicit TFileCursor(TFile& file, std::unique_ptr<TFileView> view = nullptr)
        : File_(file), View_(std::move(view)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        // ReadAt fills the buffer unless the file ends: no need to ask again.
        if (AtEnd_) return 0;
        std::size_t n = File_.ReadAt(Offset_, buffer, size);
        Offset_ += n;
        AtEnd_ = n < size;
        return n;
    }
    const char* Lend(std::size_t size, std::size_t& count) override {
        count = 0;
        if (!View_ || Offset_ >= View_->Size()) return nullptr;
        // The reader looks back into the last bytes lent, never further.
        View_->Done(static_cast<std::size_t>(Offset_ - LastLent_));
        const std::size_t at = static_cast<std::size_t>(Offset_);
        count = std::min(size, View_->Size() - at);
        Offset_ += count;
        LastLent_ = count;
        return View_->Data() + at;
    }
    void Close() override {}
    /// How many bytes were read.
    std::uint64_t Offset() const { return Offset_; }
    /// Some bytes lent read as zeros instead of the file's (it was cut short
    /// meanwhile): what was read from this cursor must be read again.
    bool Lost() const { return View_ && View_->Lost(); }

private:
    TFile& File_;
    std::unique_ptr<TFileView> View_;
    std::uint64_t Offset_ = 0;
    std::size_t LastLent_ = 0;
    bool AtEnd_ = false;
};

}  // namespace vantrel
