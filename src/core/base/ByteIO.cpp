/*
 * Gathers small Put calls into one 64 KB buffer and passes them to the output file as large
 * writes. A caller must call Flush before closing the file.
 */
#include "base/ByteIO.h"

namespace vantrel {

namespace {
constexpr std::size_t kBufferedBlock = 64 * 1024;
}

TBufferedOutput::TBufferedOutput(TOutputFile& out) : Out_(out), Buffer_(kBufferedBlock) {}

void TBufferedOutput::Put(const char* data, std::size_t size) {
    if (Used_ + size > Buffer_.size()) {
        Flush();
        if (size >= Buffer_.size()) {
            Out_.Write(data, size);
            return;
        }
    }
    std::memcpy(Buffer_.data() + Used_, data, size);
    Used_ += size;
}

void TBufferedOutput::Flush() {
    if (Used_ == 0) return;
    std::size_t used = Used_;
    // Used_ is cleared before the write, so a Write that throws leaves the buffer empty and a
    // later Flush does not write those bytes again.
    Used_ = 0;
    Out_.Write(Buffer_.data(), used);
}

}  // namespace vantrel
