// The per-file checks.
#include "Checks.h"

#include "LispScanner.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantrel {

namespace {

constexpr std::array<std::int32_t, 11> kVirusSizes = {3055, 4421, 5914, 6269, 8545, 9922,
                                                     11761, 16435, 21513, 33001, 38992};

constexpr std::size_t kHeadLength = 10;
constexpr std::array<const char*, 3> kVirusHeads = {
    ";|\r\n\r\n    ",
    "\r\n FAS4-FI",
    " fgh65u(de",
};

constexpr std::size_t kHeadBufferSize = 20;
constexpr std::size_t kContainerBufferSize = 3000;

bool IsVirusSize(std::int32_t size) {
    return std::find(kVirusSizes.begin(), kVirusSizes.end(), size) != kVirusSizes.end();
}

bool IsVirusHead(const char* head) {
    return std::any_of(kVirusHeads.begin(), kVirusHeads.end(),
                       [head](const char* known) { return std::memcmp(head, known, kHeadLength) == 0; });
}

// ACAD.VLX or LOGO.GIF in any letter case, compared as a whole name.
bool IsContainerName(const std::string& name) {
    if (name.size() != 8) return false;
    const std::string upper = AsciiUpper(name);
    return upper == "ACAD.VLX" || upper == "LOGO.GIF";
}

bool IsContainer(const char* buffer) {
    return buffer[1024] == 0x03 && buffer[1040] == 0x51 && buffer[1056] == 0x01;
}

}  // namespace

std::string AsciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string UpperExtension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : AsciiUpper(name.substr(dot));
}

void DeleteVirusFile(const std::string& path, TScanLog& log, TPlatform& fs) {
    int result = fs.DeleteFile(path);
    // A file that vanished meanwhile is gone all the same.
    bool gone = result == 0 || (result == 2 && !fs.FileExists(path));
    log.Add((gone ? kLogDeleted : kLogDeleteFailed) + path);
}

void CheckFile(const TFileInfo& info, TScanLog& log, TPlatform& fs) {
    const std::string extension = UpperExtension(info.Name);
    const bool virusFileCandidate =
        (extension == ".FAS" || extension == ".SHX" || extension == ".LSP") && IsVirusSize(info.Size);
    const bool containerCandidate = IsContainerName(info.Name);
    const bool lispSource = extension == ".LSP" || extension == ".MNL";
    // Most files of a tree are none of these: leave them without building a path.
    if (!virusFileCandidate && !containerCandidate && !lispSource) return;
    const std::string path = info.Dir + "/" + info.Name;

    // Known virus files: listed size and a known head.
    if (virusFileCandidate) {
        char head[kHeadBufferSize] = {};  // bytes past the end of a short file compare as zero
        fs.SetAttributes(path, TAttributes::ArchiveOnly);
        fs.ReadHead(path, head, sizeof head);
        if (IsVirusHead(head)) {
            DeleteVirusFile(path, log, fs);
            return;
        }
    }

    // The disguised container.
    if (containerCandidate) {
        std::array<char, kContainerBufferSize> buffer{};
        fs.SetAttributes(path, TAttributes::ArchiveOnly);
        std::size_t count = fs.ReadHead(path, buffer.data(), buffer.size());
        if (count == kContainerBufferSize && IsContainer(buffer.data())) DeleteVirusFile(path, log, fs);
    }

    if (lispSource) ScanLispSource(path, path + ".VIR.$$$", log, fs);
}

}  // namespace vantrel
