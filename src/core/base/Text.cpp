// The catalogue of the user's language: GNU gettext on Linux, the catalogue
// built into the program on Windows.
#include "base/Text.h"

#include <clocale>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#else
#include <libintl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#endif

namespace vantrel {

#ifdef _WIN32

// The compiled Chinese catalogue (a GNU .mo file), generated at build time
// from po/zh_CN.po.
extern const unsigned char kChineseCatalogue[];
extern const std::size_t kChineseCatalogueSize;

namespace {

std::map<std::string_view, const char*>& Catalogue() {
    static std::map<std::string_view, const char*> catalogue;
    return catalogue;
}

std::uint32_t Word(std::size_t at) {
    if (at + 4 > kChineseCatalogueSize) return 0;
    std::uint32_t word;
    std::memcpy(&word, kChineseCatalogue + at, 4);
    return word;
}

// Reads the .mo file's two tables (original and translated texts, each a
// length and an offset per entry); the texts end in a NUL in the file.
void LoadCatalogue() {
    const char* bytes = reinterpret_cast<const char*>(kChineseCatalogue);
    if (Word(0) != 0x950412deu) return;
    const std::uint32_t count = Word(8), originals = Word(12), translations = Word(16);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t fromLength = Word(originals + 8 * i), from = Word(originals + 8 * i + 4);
        const std::uint32_t toLength = Word(translations + 8 * i), to = Word(translations + 8 * i + 4);
        if (fromLength == 0 || std::size_t(from) + fromLength >= kChineseCatalogueSize ||
            std::size_t(to) + toLength >= kChineseCatalogueSize)
            continue;
        Catalogue()[std::string_view(bytes + from, fromLength)] = bytes + to;
    }
}

}  // namespace

void SetUpMessages() {
    Catalogue().clear();
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE) LoadCatalogue();
}

void UseEnglishMessages() {
    Catalogue().clear();
}

const char* Tr(const char* text) {
    const auto found = Catalogue().find(text);
    return found == Catalogue().end() ? text : found->second;
}

bool ChineseMessages() {
    return !Catalogue().empty();
}

#else

namespace {

constexpr char kDomain[] = "vantrel";

// The folder of share/locale with the catalogue: beside an installed program
// (PREFIX/bin/../share/locale, wherever the package was unpacked), or the
// build tree's (build/src/cli/../../share/locale). The system's default
// folder when neither has it.
std::string CatalogueFolder() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    const std::filesystem::path bin = std::filesystem::path(std::string(self, length)).parent_path();
    for (const auto& folder : {bin / ".." / "share" / "locale", bin / ".." / ".." / "share" / "locale"}) {
        std::error_code error;
        if (std::filesystem::exists(folder / "zh" / "LC_MESSAGES" / "vantrel.mo", error))
            return folder.string();
    }
    return {};
}

// The locale the environment asks for the messages, in the order the C
// library reads it.
std::string AskedLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

// A Chinese locale the system never generated (locale-gen) leaves the
// messages' locale "C", where gettext gives English whatever the catalogue:
// the messages still follow the user's choice, as the language list of the
// C.UTF-8 locale (unless the user set that list).
// The language list set so, taken back when the messages are set up again.
std::string& LanguageListSetHere() {
    static std::string list;
    return list;
}

void FollowUnmadeLocale() {
    const std::string asked = AskedLocale();
    if (!asked.starts_with("zh")) return;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) return;
    if (!std::setlocale(LC_MESSAGES, "C.UTF-8")) return;
    LanguageListSetHere() = asked.substr(0, asked.find_first_of(".@"));
    setenv("LANGUAGE", LanguageListSetHere().c_str(), 1);
}

void ForgetLanguageListSetHere() {
    std::string& ours = LanguageListSetHere();
    if (const char* list = std::getenv("LANGUAGE"); !ours.empty() && list && list == ours)
        unsetenv("LANGUAGE");
    ours.clear();
}

}  // namespace

void SetUpMessages() {
    // The user's locale for the messages alone: the code reads and writes
    // bytes, and prints numbers with a full stop, as in the "C" locale.
    std::setlocale(LC_ALL, "C");
    ForgetLanguageListSetHere();
    if (!std::setlocale(LC_MESSAGES, "")) FollowUnmadeLocale();
    if (const std::string folder = CatalogueFolder(); !folder.empty())
        bindtextdomain(kDomain, folder.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    // The system's messages (strerror) too come in UTF-8: gettext would give
    // them in the "C" locale's character set, ASCII, every Chinese character
    // a question mark.
    bind_textdomain_codeset("libc", "UTF-8");
}

void UseEnglishMessages() {
    // Under the "C" locale gettext gives every text as written, LANGUAGE or not.
    std::setlocale(LC_MESSAGES, "C");
}

const char* Tr(const char* text) {
    return *text ? dgettext(kDomain, text) : text;
}

bool ChineseMessages() {
    // The catalogue's header, the translation of "", is there only when the
    // catalogue was found for the user's language.
    return *dgettext(kDomain, "") != '\0';
}

#endif

std::string TrFormat(const char* format, std::initializer_list<std::string> args) {
    const std::vector<std::string> values(args);
    const std::string text = Tr(format);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        std::size_t at = i + 1, number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            number = number * 10 + (text[at++] - '0');
        const bool positional = number > 0 && at < text.size() && text[at] == '$';
        if (positional) ++at;
        if (text[i + 1] == '%') {
            out += '%';
            i += 1;
        } else if (at < text.size() && text[at] == 's') {
            const std::size_t index = positional ? number - 1 : next++;
            if (index < values.size()) out += values[index];
            i = at;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace vantrel
