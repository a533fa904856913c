// JSON for vantrel-scan's --json lines and the quarantine's manifest: writing
// strings and byte strings, and a small reader for manifest lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel::cli {

/// True when `text` is valid UTF-8.
bool IsValidUtf8(const std::string& text);

/// A quoted JSON string; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);

/// Bytes as JSON: {"text":"..."} when they are valid UTF-8, else {"bytes":"BASE64"}.
std::string JsonBytes(const std::string& bytes);

std::string Base64Encode(const std::string& bytes);
/// False on a character outside the alphabet.
bool Base64Decode(const std::string& text, std::string& bytes);

/// A parsed JSON value.
struct TJson {
    enum class TKind { Null, Bool, Number, String, Array, Object } Kind = TKind::Null;
    bool Bool = false;
    double Number = 0;
    std::string String;
    std::vector<TJson> Array;
    std::map<std::string, TJson> Object;

    /// The member `key` of an object, or nullptr.
    const TJson* Get(const std::string& key) const;
};

/// Parses one JSON text; false when it is not one.
bool ParseJson(const std::string& text, TJson& out);

/// The bytes of a value written by JsonBytes; false when it is none.
bool BytesOf(const TJson& value, std::string& bytes);

}  // namespace vantrel::cli
