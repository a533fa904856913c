// Line reading and writing for the LISP source scanner: the reading pass that
// splits a file into lines, and the streams that copy a file's bytes around the
// lines a repair leaves out.
// Everything streams through fixed buffers, however long the file or its lines.
#pragma once

#include "lisp/PairFilter.h"
#include "base/ByteIO.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel {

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
///
/// With a pair filter, each block read is looked over for its pairs, and
/// SkipUnmarked passes over the lines without one; Skip and Next work as
/// without it.
class TLineReader {
public:
    /// `filter`, if given, must outlive the reader.
    TLineReader(TInputFile& in, std::size_t matchLength, const TPairFilter* filter = nullptr);
    /// Reads the next line; false at the end of the text. With `copyTo`, the
    /// line's bytes without CRs and without its line end are passed to it, untrimmed.
    /// Throws the EInOutError of a failing read.
    bool Next(TTextLine& line, TByteSink* copyTo = nullptr) {
        if (!copyTo && Pos_ < Limit_ && LineMarks_ && NextInBuffer(line)) return true;
        return NextSlow(line, copyTo);
    }

    /// With a filter: passes over the lines from here on in which it marks
    /// nothing (no line text's pair, no CR but before an LF), adding them to
    /// `lines`. Stops before the first line with a mark or not wholly in the
    /// buffer.
    void SkipUnmarked(std::uint64_t& lines);

    /// With a filter: whether one of its needles stood in the text read so
    /// far (up to a Ctrl-Z; a needle ending in the block not yet read counts
    /// once that block is read).
    bool NeedleFound() const { return NeedleFound_; }

    /// Passes over the lines from here on whose trimmed length cannot matter:
    /// those with `wanted[length]` false (lengths from `wanted.size()` on
    /// never matter). Stops before the first line that may matter, or that is
    /// not wholly in the buffer, or before anything when the buffer holds a
    /// CR that is not part of a CR LF (a CR inside a line shortens it, so its
    /// length is only known line by line). Adds the lines passed over to
    /// `lines`, those with a byte above 32 to `nonEmpty`. The lines and their
    /// line ends are found 64 bytes at a time in the marks Fill made.
    void Skip(std::span<const bool> wanted, std::uint64_t& lines, std::uint64_t& nonEmpty);

private:
    // The first i in [from, limit) whose bit is set (bit i % 64 of word i / 64), or limit.
    static std::size_t NextMarked(const std::uint64_t* bits, std::size_t from, std::size_t limit) {
        if (from >= limit) return limit;
        std::size_t word = from / 64;
        const std::size_t words = (limit + 63) / 64;
        std::uint64_t v = bits[word] & (~std::uint64_t{0} << (from % 64));
        while (v == 0) {
            if (++word == words) return limit;
            v = bits[word];
        }
        return std::min(limit, word * 64 + static_cast<std::size_t>(__builtin_ctzll(v)));
    }

    // The last i before `before` whose bit is set; there must be one.
    static std::size_t LastMarkedBefore(const std::uint64_t* bits, std::size_t before) {
        std::size_t word = (before - 1) / 64;
        std::uint64_t v = bits[word] & (~std::uint64_t{0} >> (63 - (before - 1) % 64));
        while (v == 0) v = bits[--word];
        return word * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(v));
    }

    // The common case, without copying: the whole line and its LF are in the
    // buffer and no CR stands between its first and last non-blank bytes (a CR
    // counts as blank at either end, where dropping and trimming come to the
    // same). The trimmed text is then a view into the buffer. Line ends, CRs
    // and blanks are found in the bit marks that Fill made for the whole
    // buffer, not byte by byte: this is the reading pass's inner loop.
    bool NextInBuffer(TTextLine& line) {
        const std::size_t lf = NextMarked(LfBits_.data(), Pos_, Limit_);
        if (lf == Limit_) return false;
        const std::size_t begin = NextMarked(TextBits_.data(), Pos_, lf);
        const std::size_t end = begin == lf ? lf : LastMarkedBefore(TextBits_.data(), lf) + 1;
        if (NextMarked(CrBits_.data(), begin, end) < end) return false;
        line.Begin = BufferOffset_ + Pos_;
        Pos_ = lf + 1;
        line.Next = BufferOffset_ + Pos_;
        line.TooLong = end - begin > MatchLength_;
        line.Trimmed = line.TooLong ? std::string_view() : std::string_view(Data_ + begin, end - begin);
        return true;
    }

    bool NextSlow(TTextLine& line, TByteSink* copyTo);
    bool Fill();
    void CutAtCtrlZ(std::size_t from);
    TBlockMarks MarkFiltered();
    // Makes the CR and text marks of the buffer, which a filter leaves for
    // when they are needed.
    void MarkLines();
    void Take(const char* begin, const char* end, TByteSink* copyTo);
    void Keep(const char* begin, const char* end);

    TInputFile& In_;
    std::size_t MatchLength_;
    const TPairFilter* Filter_;
    TScratch<char> Buffer_;
    TScratch<std::uint64_t> LfBits_;    // one bit per byte of the block: an LF
    TScratch<std::uint64_t> CrBits_;    // one bit per byte of the block: a CR
    TScratch<std::uint64_t> TextBits_;  // one bit per byte of the block: above 32, not blank
    TScratch<std::uint64_t> HitBits_;   // one bit per byte of the block: the filter's marks
    // The block in hand: in Buffer_, or in place where the input lends its
    // bytes (Lending_ until it once lends none). The bits above are its.
    const char* Data_;
    bool Lending_ = true;
    bool LineMarks_ = false;   // CrBits_, TextBits_ and LoneCr_ are made for this buffer
    std::size_t LfCount_ = 0;  // LFs in Data_[0, Limit_), with a filter
    bool BlockHits_ = false;   // the filter marked a place in the buffer
    bool NeedleFound_ = false;
    std::size_t Pos_ = 0;  // unread bytes are Data_[Pos_, Limit_)
    std::size_t Limit_ = 0;
    std::uint64_t BufferOffset_ = 0;  // file offset of Data_[0]
    bool EndOfText_ = false;          // the end of the file or a Ctrl-Z is in the buffer
    bool LoneCr_ = false;             // a CR not followed by LF in the buffer (or ending it)
    std::string Kept_;                // the line from its first non-blank byte, at most MatchLength_ bytes
    bool Started_ = false;            // a non-blank byte of the line was met
    bool TooLong_ = false;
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
