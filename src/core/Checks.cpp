// The per-file checks.
#include "Checks.h"

#include "FileActions.h"
#include "LispScanner.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantrel {

namespace {

constexpr std::array<std::uint64_t, 11> kVirusSizes = {3055, 4421, 5914, 6269, 8545, 9922,
                                                      11761, 16435, 21513, 33001, 38992};

constexpr std::size_t kHeadLength = 10;
constexpr std::array<const char*, 3> kVirusHeads = {
    ";|\r\n\r\n    ",
    "\r\n FAS4-FI",
    " fgh65u(de",
};

constexpr std::size_t kHeadBufferSize = 20;
constexpr std::size_t kContainerBufferSize = 3000;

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

// Reads up to `size` bytes from the start of the file, as many as there are.
std::size_t ReadHead(TFile& file, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = file.ReadAt(done, buffer + done, size - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

void RemoveIfAbandoned(const std::string& path, const TFoundFile& found, TScanLog& log) {
    // Older than the walk: no repair of this scan made it. Unheld: the scan
    // that made it is gone.
    if (found.Status->ModifiedTime >= found.WalkStarted) return;
    if (found.Folder.RemoveAbandonedTempFile(found.Name, found.Status->Id))
        log.Report({TScanAction::TempRemoved, path, ""});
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

bool IsVirusSize(std::uint64_t size) {
    return std::find(kVirusSizes.begin(), kVirusSizes.end(), size) != kVirusSizes.end();
}

void CheckFile(const TFileInfo& info, const TFoundFile& found, TScanLog& log) {
    // A file whose status could not be read was reported by the walk; nothing
    // can be done to it safely.
    if (!found.Status) return;
    const std::string& name = found.Name;
    const std::string extension = UpperExtension(name);
    const bool virusFileCandidate =
        (extension == ".FAS" || extension == ".SHX" || extension == ".LSP") && IsVirusSize(found.Status->Size);
    const bool containerCandidate = IsContainerName(name);
    const bool lispSource = extension == ".LSP" || extension == ".MNL";
    const bool tempFile = extension == ".TMP" && IsTempFileName(name);
    // Most files of a tree are none of these: leave them without building a path.
    if (!virusFileCandidate && !containerCandidate && !lispSource && !tempFile) return;
    const std::string path = info.Dir + kPathSeparator + info.Name;
    if (tempFile) return RemoveIfAbandoned(path, found, log);

    std::unique_ptr<TFile> file = found.Folder.OpenFile(name, found.Status->Id);
    if (!file) return;  // no longer the file the walk saw: left alone

    // Known virus files: listed size and a known head.
    if (virusFileCandidate) {
        char head[kHeadBufferSize] = {};  // bytes past the end of a short file compare as zero
        file->SetAttributes(TAttributes::ArchiveOnly).Ignore();
        ReadHead(*file, head, sizeof head);
        if (IsVirusHead(head)) {
            DeleteVirusFile(found.Folder, name, *file, path, log);
            return;
        }
    }

    // The disguised container.
    if (containerCandidate) {
        std::array<char, kContainerBufferSize> buffer{};
        file->SetAttributes(TAttributes::ArchiveOnly).Ignore();
        std::size_t count = ReadHead(*file, buffer.data(), buffer.size());
        if (count == kContainerBufferSize && IsContainer(buffer.data()))
            DeleteVirusFile(found.Folder, name, *file, path, log);
    }

    if (lispSource) ScanLispSource(found.Folder, name, *file, path, log);
    file->Close();
}

bool CheckPath(const std::string& path, TScanLog& log, TPlatform& fs) {
    const std::size_t slash = path.rfind(kPathSeparator);
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    TResult why;
    std::unique_ptr<TFolder> folder = fs.OpenFolder(dir.empty() ? std::string(1, kPathSeparator) : dir, why);
    TEntryStatus status;
    if (!folder || !folder->Status(name, status).Ok() || status.Kind != TEntryKind::File) return false;
    TFileInfo info;
    info.Dir = dir;
    info.Name = name;
    info.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(status.Size));
    CheckFile(info, TFoundFile{*folder, name, &status, fs.Now()}, log);
    return true;
}

}  // namespace vantrel
