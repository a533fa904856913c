// The byte input and output types every layer passes around: a source of
// bytes read from its start, a sink for bytes, and their in-memory forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// A source of bytes read from its start. Read and Close throw EInOutError.
class TInputFile {
public:
    virtual ~TInputFile() = default;
    /// Reads up to `size` bytes; returns 0 only at the end of the file.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
    /// Where the input holds its next bytes in memory: up to `size` of them
    /// in place of a Read, in `count`, valid until the next call. They follow
    /// the bytes lent before in memory too, so a reader may look back into
    /// those. Null when the input lends nothing (more): Read goes on from there.
    virtual const char* Lend(std::size_t size, std::size_t& count) {
        (void)size;
        count = 0;
        return nullptr;
    }
    virtual void Close() = 0;
};

/// A sink for bytes. Write and Close throw EInOutError.
class TOutputFile {
public:
    virtual ~TOutputFile() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
    virtual void Close() = 0;
};

/// Receives a stream of bytes piece by piece.
class TByteSink {
public:
    virtual ~TByteSink() = default;
    /// Takes the next `size` bytes. May throw the errors of the file behind it.
    virtual void Put(const char* data, std::size_t size) = 0;
};

/// Collects small writes into large ones on an output file.
class TBufferedOutput : public TByteSink {
public:
    explicit TBufferedOutput(TOutputFile& out);
    void Put(const char* data, std::size_t size) override;
    /// Writes what is collected. Call before closing the file: nothing is written on destruction.
    void Flush();

private:
    TOutputFile& Out_;
    std::vector<char> Buffer_;
    std::size_t Used_ = 0;
};

/// An output that keeps what is written in memory, or drops it.
class TMemoryOutput : public TOutputFile {
public:
    explicit TMemoryOutput(std::string* bytes = nullptr) : Bytes_(bytes) {}
    void Write(const char* data, std::size_t size) override {
        if (Bytes_) Bytes_->append(data, size);
    }
    void Close() override {}

private:
    std::string* Bytes_;
};

/// The bytes of a text held in memory (not copied: it must outlive the
/// input), handed out at most `piece` bytes a read, so that a reader meets a
/// block boundary wherever a caller wants one. The first `lent` bytes are lent
/// in place, as a mapped file's are; the rest are read.
class TMemoryInput : public TInputFile {
public:
    explicit TMemoryInput(std::string_view bytes, std::size_t piece = SIZE_MAX, std::size_t lent = 0)
        : Bytes_(bytes), Piece_(piece), Lent_(std::min(lent, bytes.size())) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        ++Reads;
        const std::size_t count = NextPiece(std::min(size, Bytes_.size() - Pos_));
        std::memcpy(buffer, Bytes_.data() + Pos_, count);
        Pos_ += count;
        return count;
    }
    const char* Lend(std::size_t size, std::size_t& count) override {
        count = std::min({size, Piece_, Lent_ - std::min(Pos_, Lent_)});
        if (count == 0) return nullptr;
        Pos_ += count;
        return Bytes_.data() + Pos_ - count;
    }
    void Close() override {}
    /// How many times Read was called.
    int Reads = 0;

protected:
    /// How many of the `left` bytes up to the end the next read hands out.
    virtual std::size_t NextPiece(std::size_t left) { return std::min(left, Piece_); }

private:
    std::string_view Bytes_;
    std::size_t Piece_;
    std::size_t Lent_;
    std::size_t Pos_ = 0;
};

/// A fixed array whose elements start unset. A reader's buffers are always
/// written before they are read, and zeroing 100 KB for every small source
/// of a tree would cost more than reading it.
template <class T>
class TScratch {
public:
    explicit TScratch(std::size_t size) : Data_(std::make_unique_for_overwrite<T[]>(size)), Size_(size) {}
    T* data() { return Data_.get(); }
    const T* data() const { return Data_.get(); }
    std::size_t size() const { return Size_; }
    T& operator[](std::size_t i) { return Data_[i]; }
    const T& operator[](std::size_t i) const { return Data_[i]; }

private:
    std::unique_ptr<T[]> Data_;
    std::size_t Size_;
};

}  // namespace vantrel
