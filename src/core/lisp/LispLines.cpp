// Line reading and writing for the LISP source scanner.
#include "lisp/LispLines.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vantrel {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr char kCtrlZ = 26;

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

const char* Find(const char* begin, const char* end, char c) {
    return static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(end - begin)));
}

// Marks, one bit per byte of data[0, size) (bit i % 64 of word i / 64), the
// LFs in lf, the CRs in cr and the bytes above 32 in text; later bits stay clear.
void MarkLineBytes(const char* data, std::size_t size, std::uint64_t* lf, std::uint64_t* cr,
                   std::uint64_t* text) {
    std::size_t full = size / 64;
    std::size_t word = 0;
#ifdef __SSE2__
    const __m128i lfs = _mm_set1_epi8('\n');
    const __m128i crs = _mm_set1_epi8('\r');
    const __m128i blanks = _mm_set1_epi8(' ');
    auto bits = [](__m128i match, int part) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(match))) << (part * 16);
    };
    for (; word < full; ++word) {
        std::uint64_t lfBits = 0, crBits = 0, blankBits = 0;
        for (int part = 0; part < 4; ++part) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + word * 64 + part * 16));
            lfBits |= bits(_mm_cmpeq_epi8(chunk, lfs), part);
            crBits |= bits(_mm_cmpeq_epi8(chunk, crs), part);
            // Unsigned c <= 32 exactly when max(c, 32) == 32.
            blankBits |= bits(_mm_cmpeq_epi8(_mm_max_epu8(chunk, blanks), blanks), part);
        }
        lf[word] = lfBits;
        cr[word] = crBits;
        text[word] = ~blankBits;
    }
#endif
    for (; word * 64 < size; ++word) {
        std::uint64_t lfBits = 0, crBits = 0, textBits = 0;
        for (std::size_t i = 0; i < 64 && word * 64 + i < size; ++i) {
            char c = data[word * 64 + i];
            lfBits |= static_cast<std::uint64_t>(c == '\n') << i;
            crBits |= static_cast<std::uint64_t>(c == '\r') << i;
            textBits |= static_cast<std::uint64_t>(!IsBlank(c)) << i;
        }
        lf[word] = lfBits;
        cr[word] = crBits;
        text[word] = textBits;
    }
}

}  // namespace

TLineReader::TLineReader(TInputFile& in, std::size_t matchLength, const TPairFilter* filter)
    : In_(in),
      MatchLength_(matchLength),
      Filter_(filter),
      // With a filter, the last bytes of each block stay in front of the next.
      Buffer_(kBlockSize + (filter ? TPairFilter::kMaxNeedle : 0)),
      LfBits_((Buffer_.size() + 63) / 64),
      CrBits_(LfBits_.size()),
      TextBits_(LfBits_.size()),
      HitBits_(filter ? LfBits_.size() : 0),
      Data_(Buffer_.data()) {
    Kept_.reserve(MatchLength_);
}

bool TLineReader::Fill() {
    if (EndOfText_) return false;
    const std::size_t carry = Filter_ ? std::min(Limit_, TPairFilter::kMaxNeedle) : 0;
    const char* kept = Data_ + Limit_ - carry;
    BufferOffset_ += Limit_ - carry;
    std::size_t count = 0;
    if (const char* lent = Lending_ ? In_.Lend(kBlockSize, count) : nullptr) {
        // Read in place: the bytes kept stand right before the lent ones.
        Data_ = lent - carry;
    } else {
        Lending_ = false;
        std::memmove(Buffer_.data(), kept, carry);
        Data_ = Buffer_.data();
        count = In_.Read(Buffer_.data() + carry, kBlockSize);
    }
    Pos_ = Limit_ = carry;
    if (count == 0) {
        EndOfText_ = true;
        return false;
    }
    Limit_ = carry + count;
    LineMarks_ = false;
    if (Filter_) {
        // The filter also tells of a Ctrl-Z, which is rare: the block is then
        // cut at it and marked again, and what stood after it is forgotten.
        const bool needleBefore = NeedleFound_;
        TBlockMarks marks = MarkFiltered();
        if (marks.CtrlZ) {
            NeedleFound_ = needleBefore;
            CutAtCtrlZ(carry);
            marks = MarkFiltered();
        }
        LfCount_ = marks.Lines;
        BlockHits_ = marks.Hits;
    } else {
        CutAtCtrlZ(carry);
        MarkLines();
    }
    return Limit_ > carry;
}

// A Ctrl-Z ends the text: the buffer ends before it and nothing more is read.
void TLineReader::CutAtCtrlZ(std::size_t from) {
    if (const char* ctrlZ = Find(Data_ + from, Data_ + Limit_, kCtrlZ)) {
        Limit_ = static_cast<std::size_t>(ctrlZ - Data_);
        EndOfText_ = true;
    }
}

TBlockMarks TLineReader::MarkFiltered() {
    return Filter_->Mark(Data_, Limit_, EndOfText_, !NeedleFound_, HitBits_.data(), NeedleFound_);
}

void TLineReader::MarkLines() {
    MarkLineBytes(Data_, Limit_, LfBits_.data(), CrBits_.data(), TextBits_.data());
    // A CR is harmless to Skip when an LF follows it (bit i + 1, perhaps in
    // the next word); one at the end of the buffer counts as lone.
    std::uint64_t lone = 0;
    const std::size_t words = (Limit_ + 63) / 64;
    for (std::size_t word = 0; word < words; ++word) {
        const std::uint64_t nextLf = (LfBits_[word] >> 1) | (word + 1 < words ? LfBits_[word + 1] << 63 : 0);
        lone |= CrBits_[word] & ~nextLf;
    }
    LoneCr_ = lone != 0;
    LineMarks_ = true;
}

void TLineReader::SkipUnmarked(std::uint64_t& lines) {
    if (Pos_ == Limit_ && !Fill()) return;
    const std::size_t hit = BlockHits_ ? NextMarked(HitBits_.data(), Pos_, Limit_) : Limit_;
    // Passing the rest of the buffer, the common case, counts only what lies
    // before (or what is left, if that is shorter).
    std::size_t passed = 0;
    if (hit == Limit_) {
        passed = Pos_ < Limit_ - Pos_ ? LfCount_ - CountLineEnds(Data_, Pos_)
                                      : CountLineEnds(Data_ + Pos_, Limit_ - Pos_);
        if (passed == 0) return;  // a line that goes on past the buffer
    }
    // Up to the start of the line the mark is in, or past the last line end.
    std::size_t stop = hit;
    while (stop > Pos_ && Data_[stop - 1] != '\n') --stop;
    if (hit < Limit_) passed = CountLineEnds(Data_ + Pos_, stop - Pos_);
    lines += passed;
    Pos_ = stop;
}

void TLineReader::Skip(std::span<const bool> wanted, std::uint64_t& lines, std::uint64_t& nonEmpty) {
    if (Pos_ == Limit_ && !Fill()) return;
    if (!LineMarks_) MarkLines();
    if (LoneCr_) return;
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t lineStart = Pos_;
    std::size_t first = kNone, last = 0;  // the line's first and last bytes above 32
    std::uint64_t passed = 0, filled = 0;
    const std::size_t words = (Limit_ + 63) / 64;
    for (std::size_t word = Pos_ / 64; word < words; ++word) {
        const std::size_t base = word * 64;
        const std::uint64_t live = word == Pos_ / 64 ? ~std::uint64_t{0} << (Pos_ % 64) : ~std::uint64_t{0};
        std::uint64_t lf = LfBits_[word] & live;
        std::uint64_t text = TextBits_[word] & live;
        while (lf != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(lf));
            const std::uint64_t before = (std::uint64_t{1} << at) - 1;
            if (const std::uint64_t part = text & before; part != 0) {
                if (first == kNone) first = base + static_cast<std::size_t>(__builtin_ctzll(part));
                last = base + 63 - static_cast<std::size_t>(__builtin_clzll(part));
            }
            const std::size_t length = first == kNone ? 0 : last - first + 1;
            if (length < wanted.size() && wanted[length]) {
                lines += passed;
                nonEmpty += filled;
                Pos_ = lineStart;
                return;
            }
            ++passed;
            filled += first != kNone;
            first = kNone;
            lineStart = base + at + 1;
            text &= ~before << 1;  // the bytes after this LF
            lf &= lf - 1;
        }
        if (text != 0) {
            if (first == kNone) first = base + static_cast<std::size_t>(__builtin_ctzll(text));
            last = base + 63 - static_cast<std::size_t>(__builtin_clzll(text));
        }
    }
    // The rest is a line that goes on past the buffer, or nothing.
    lines += passed;
    nonEmpty += filled;
    Pos_ = lineStart;
}

bool TLineReader::NextSlow(TTextLine& line, TByteSink* copyTo) {
    if (Pos_ == Limit_ && !Fill()) return false;
    line.Begin = BufferOffset_ + Pos_;
    if (!copyTo && LineMarks_ && NextInBuffer(line)) return true;
    Kept_.clear();
    Started_ = false;
    TooLong_ = false;
    for (;;) {
        const char* begin = Data_ + Pos_;
        const char* end = Data_ + Limit_;
        const char* lf = Find(begin, end, '\n');
        Take(begin, lf ? lf : end, copyTo);
        if (lf) {
            Pos_ = static_cast<std::size_t>(lf + 1 - Data_);
            break;
        }
        Pos_ = Limit_;
        if (!Fill()) break;
    }
    line.Next = BufferOffset_ + Pos_;
    line.TooLong = TooLong_;
    std::size_t length = TooLong_ ? 0 : Kept_.size();
    while (length > 0 && IsBlank(Kept_[length - 1])) --length;
    line.Trimmed = std::string_view(Kept_.data(), length);
    return true;
}

// Takes one piece of the current line (no LF in it): drops its CRs, copies the
// rest when asked and keeps what a comparison needs.
void TLineReader::Take(const char* begin, const char* end, TByteSink* copyTo) {
    // A line known to be too long needs no more looking at unless it is copied.
    if (TooLong_ && !copyTo) return;
    while (begin < end) {
        const char* cr = Find(begin, end, '\r');
        const char* runEnd = cr ? cr : end;
        if (runEnd > begin) {
            if (copyTo) copyTo->Put(begin, static_cast<std::size_t>(runEnd - begin));
            if (!TooLong_) Keep(begin, runEnd);
        }
        begin = cr ? cr + 1 : end;
    }
}

// Keeps the line from its first non-blank byte up to MatchLength_ bytes. Beyond
// that only blanks may follow (they would be trimmed); any other byte makes the
// trimmed line longer than every marker.
void TLineReader::Keep(const char* begin, const char* end) {
    if (!Started_) {
        while (begin < end && IsBlank(*begin)) ++begin;
        if (begin == end) return;
        Started_ = true;
    }
    std::size_t room = MatchLength_ - Kept_.size();
    std::size_t size = static_cast<std::size_t>(end - begin);
    Kept_.append(begin, std::min(size, room));
    if (size <= room) return;
    if (std::any_of(begin + room, end, [](char c) { return !IsBlank(c); })) TooLong_ = true;
}

TByteStream::TByteStream(TInputFile& in) : In_(in), Buffer_(kBlockSize) {}

bool TByteStream::Fill() {
    Pos_ = 0;
    Limit_ = In_.Read(Buffer_.data(), Buffer_.size());
    return Limit_ > 0;
}

void TByteStream::PassTo(std::uint64_t offset, TByteSink* sink) {
    while (Offset_ < offset) {
        if (Pos_ == Limit_ && !Fill()) return;
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(Limit_ - Pos_, offset - Offset_));
        if (sink) sink->Put(Buffer_.data() + Pos_, count);
        Pos_ += count;
        Offset_ += count;
    }
}

void TByteStream::PassRest(TByteSink& sink) {
    while (Pos_ < Limit_ || Fill()) {
        sink.Put(Buffer_.data() + Pos_, Limit_ - Pos_);
        Offset_ += Limit_ - Pos_;
        Pos_ = Limit_;
    }
}

}  // namespace vantrel
