// JSON writing and reading.
#include "Json.h"

#include "base/WideText.h"

#include <cmath>
#include <cstdlib>

namespace vantrel::cli {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A recursive-descent reader over one text. Pos_ is the index of the next unread byte. Each method
// consumes what it recognises and returns false at the first byte that does not fit, which can
// leave the result partly filled.
class TParser {
public:
    explicit TParser(const std::string& text) : Text_(text) {}

    // Succeeds only when one value is read and nothing but blanks follows it, so "1 2" and "{}x"
    // are refused.
    bool Document(TJson& out) {
        if (!Value(out, 0)) return false;
        Blanks();
        return Pos_ == Text_.size();
    }

private:
    void Blanks() {
        while (Pos_ < Text_.size() &&
               (Text_[Pos_] == ' ' || Text_[Pos_] == '\t' || Text_[Pos_] == '\r' || Text_[Pos_] == '\n'))
            ++Pos_;
    }
    // Matches `word` at Pos_ and steps over it. compare reads at most to the text's end, so a
    // cut-off "tru" fails without reading past the text.
    bool Literal(const char* word) {
        std::string w = word;
        if (Text_.compare(Pos_, w.size(), w) != 0) return false;
        Pos_ += w.size();
        return true;
    }
    // The first byte after blanks picks the kind. depth counts the arrays and objects around the
    // value, and a value more than 64 levels deep is refused, which bounds the recursion.
    bool Value(TJson& out, int depth) {
        if (depth > 64) return false;
        Blanks();
        if (Pos_ >= Text_.size()) return false;
        const char c = Text_[Pos_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.Kind = TJson::TKind::String;
            return String(out.String);
        }
        if (c == 't' || c == 'f') {
            out.Kind = TJson::TKind::Bool;
            out.Bool = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.Kind = TJson::TKind::Null;
            return Literal("null");
        }
        return Number(out);
    }
    // Only a '-' or a digit may start a number, so strtod is never handed leading blanks, '+' or a
    // word. strtod reads as far as it can, and a result that overflows to infinity, as 1e999 does,
    // is refused.
    bool Number(TJson& out) {
        const char* begin = Text_.c_str() + Pos_;
        if (*begin != '-' && (*begin < '0' || *begin > '9')) return false;
        char* end = nullptr;
        out.Number = std::strtod(begin, &end);
        if (end == begin || !std::isfinite(out.Number)) return false;
        out.Kind = TJson::TKind::Number;
        Pos_ += static_cast<std::size_t>(end - begin);
        return true;
    }
    // Reads exactly four hex digits of either case into value, e.g. "00e9" gives 0xE9. Fewer than
    // four bytes left, or any other byte, fails.
    bool Hex4(unsigned& value) {
        if (Pos_ + 4 > Text_.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Text_[Pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool String(std::string& out) {
        ++Pos_;  // the opening quote
        out.clear();
        while (Pos_ < Text_.size()) {
            const char c = Text_[Pos_++];
            // The decoded bytes, raw and escaped alike, must form valid UTF-8 as a whole, so a raw
            // invalid byte in the text fails the string.
            if (c == '"') return IsValidUtf8(out);
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (Pos_ >= Text_.size()) return false;
            const char e = Text_[Pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low;
                        if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool Array(TJson& out, int depth) {
        ++Pos_;
        out.Kind = TJson::TKind::Array;
        Blanks();
        // "[ ]" is empty. Otherwise values must be separated by commas, so in "[1,]" the ']' is
        // read as a value and fails.
        if (Pos_ < Text_.size() && Text_[Pos_] == ']') return ++Pos_, true;
        for (;;) {
            out.Array.emplace_back();
            if (!Value(out.Array.back(), depth + 1)) return false;
            Blanks();
            if (Pos_ >= Text_.size()) return false;
            if (Text_[Pos_] == ']') return ++Pos_, true;
            if (Text_[Pos_++] != ',') return false;
        }
    }
    bool Object(TJson& out, int depth) {
        ++Pos_;
        out.Kind = TJson::TKind::Object;
        Blanks();
        if (Pos_ < Text_.size() && Text_[Pos_] == '}') return ++Pos_, true;
        for (;;) {
            // Blanks again on each pass, because spaces may follow the comma before the next key,
            // and the key must be a string.
            Blanks();
            std::string key;
            if (Pos_ >= Text_.size() || Text_[Pos_] != '"' || !String(key)) return false;
            Blanks();
            if (Pos_ >= Text_.size() || Text_[Pos_++] != ':') return false;
            if (!Value(out.Object[key], depth + 1)) return false;
            Blanks();
            if (Pos_ >= Text_.size()) return false;
            if (Text_[Pos_] == '}') return ++Pos_, true;
            if (Text_[Pos_++] != ',') return false;
        }
    }

    // Held by reference, so the text must outlive the parser. ParseJson uses the parser within one
    // expression.
    const std::string& Text_;
    std::size_t Pos_ = 0;
};

}  // namespace

// Walks the text sequence by sequence. A length of 0 is taken as an invalid sequence and fails the
// whole text. An empty text is valid.
bool IsValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string JsonString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(text, i);
        // An invalid byte becomes one U+FFFD and the walk moves on one byte, so two stray bytes
        // give two replacement characters. Multi-byte characters are copied unescaped.
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out.append("\\u00").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonBytes(const std::string& bytes) {
    // Valid UTF-8 goes as text unchanged. Other bytes go as Base64, since JsonString would turn
    // them into U+FFFD and lose them.
    if (IsValidUtf8(bytes)) return "{\"text\":" + JsonString(bytes) + "}";
    return "{\"bytes\":\"" + Base64Encode(bytes) + "\"}";
}

// Three bytes give four digits. A tail of one byte gives two digits and "==", a tail of two bytes
// three digits and "=". For example, "M" (0x4D): v = 0x4D0000, v >> 18 = 19 ('T'), (v >> 12) & 63
// = 16 ('Q'), so the result is "TQ==".
std::string Base64Encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gathers six bits per digit and emits a byte whenever eight are held. Reading stops at the first
// '=', and leftover bits are dropped. For "TQ==", v = 1232 and bits = 12 after Q, so (1232 >> 4) &
// 0xFF = 77 ('M') is emitted.
bool Base64Decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const char* at = std::char_traits<char>::find(kBase64, 64, c);
        if (!at) return false;
        v = (v << 6) | static_cast<unsigned>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return true;
}

const TJson* TJson::Get(const std::string& key) const {
    if (Kind != TKind::Object) return nullptr;
    auto it = Object.find(key);
    return it == Object.end() ? nullptr : &it->second;
}

// Resets out first, so nothing of an earlier value stays in it.
bool ParseJson(const std::string& text, TJson& out) {
    out = TJson();
    return TParser(text).Document(out);
}

// Prefers a string "text" member, taken as is, and otherwise decodes a string "bytes" member. A
// value that is not an object, or has neither member, gives false.
bool BytesOf(const TJson& value, std::string& bytes) {
    if (const TJson* text = value.Get("text"); text && text->Kind == TJson::TKind::String) {
        bytes = text->String;
        return true;
    }
    if (const TJson* b = value.Get("bytes"); b && b->Kind == TJson::TKind::String)
        return Base64Decode(b->String, bytes);
    return false;
}

}  // namespace vantrel::cli
