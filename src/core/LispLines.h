// Line reading and writing for the LISP source scanner: the reading pass that
// splits a file into lines, and the writers that put lines back with CR LF ends.
// Everything streams through fixed buffers, however long the file or its lines.
#pragma once

#include "Platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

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

/// One line of the reading pass.
struct TTextLine {
    std::uint64_t Begin = 0;  ///< offset in the file of its first byte
    std::uint64_t Next = 0;   ///< offset after its LF; for a last line without one, the end of the text
    /// Its trimmed text is longer than the reader's match length: it can equal no marker.
    bool TooLong = false;
    /// The line without its CRs, bytes 0-32 removed from both ends. Only set when
    /// !TooLong; valid until the next call of Next (it may point into the reader's buffer).
    std::string_view Trimmed;
};

/// Splits a file into lines as the scan reads them: a line ends at LF (a CR
/// before it belongs to the line end); every other CR is dropped from the line;
/// a byte 26 (Ctrl-Z) ends the text; NUL and all other bytes stay in the line;
/// a last line without a line end is a line, a final line end adds no empty line.
/// Keeps at most `matchLength` bytes of a line, so memory stays bounded.
class TLineReader {
public:
    TLineReader(TInputFile& in, std::size_t matchLength);
    /// Reads the next line; false at the end of the text. With `copyTo`, the
    /// line's bytes without CRs and without its line end are passed to it, untrimmed.
    /// Throws the EInOutError of a failing read.
    bool Next(TTextLine& line, TByteSink* copyTo = nullptr);

private:
    bool Fill();
    bool NextInBuffer(TTextLine& line);
    void Take(const char* begin, const char* end, TByteSink* copyTo);
    void Keep(const char* begin, const char* end);

    TInputFile& In_;
    std::size_t MatchLength_;
    std::vector<char> Buffer_;
    std::vector<std::uint64_t> LfBits_;  // one bit per byte of Buffer_: an LF
    std::vector<std::uint64_t> CrBits_;  // one bit per byte of Buffer_: a CR
    std::size_t Pos_ = 0;            // unread bytes are Buffer_[Pos_, Limit_)
    std::size_t Limit_ = 0;
    std::uint64_t BufferOffset_ = 0;  // file offset of Buffer_[0]
    bool EndOfText_ = false;          // the end of the file or a Ctrl-Z is in the buffer
    std::string Kept_;                // the line from its first non-blank byte, at most MatchLength_ bytes
    bool Started_ = false;            // a non-blank byte of the line was met
    bool TooLong_ = false;
};

/// Passes text on split into lines at CR LF, at a lone CR and at a lone LF, each
/// line followed by CR LF; a last line without a line end gets one at Finish.
/// Every other byte, NUL and Ctrl-Z included, is passed on as it is.
class TCrLfLines : public TByteSink {
public:
    explicit TCrLfLines(TByteSink& out) : Out_(out) {}
    void Put(const char* data, std::size_t size) override;
    /// Ends the last line.
    void Finish();

private:
    TByteSink& Out_;
    bool AfterCr_ = false;   // the last byte was a CR, so an LF now belongs to its line end
    bool OpenLine_ = false;  // bytes were passed since the last line end
};

/// Reads a file from its start in blocks, passing on or skipping bytes up to an offset.
class TByteStream {
public:
    explicit TByteStream(TInputFile& in);
    /// Passes the bytes from the current offset up to `offset` to `sink`, or
    /// skips them when `sink` is null. Stops early at the end of the file.
    void PassTo(std::uint64_t offset, TByteSink* sink);
    /// Passes every byte left to `sink`.
    void PassRest(TByteSink& sink);

private:
    bool Fill();

    TInputFile& In_;
    std::vector<char> Buffer_;
    std::size_t Pos_ = 0;
    std::size_t Limit_ = 0;
    std::uint64_t Offset_ = 0;  // file offset of Buffer_[Pos_]
};

}  // namespace vantrel
