// The reference reading: the rules of the reading pass and of the rewrite,
// written out plainly on a whole string, with no attention to speed or memory.
#include "LispRepairCheck.h"

#include "lisp/LispLines.h"
#include "platform/FileCursor.h"
#include "lisp/LispMarkers.h"
#include "scan/SourceRepair.h"
#include "platform/Platform.h"
#include "scan/ScanLog.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace vantrel::fuzz {

namespace {

struct TRefLine {
    std::size_t Begin, Next;  // the bytes of the line and its line end
    std::string Text;         // without CRs, untrimmed
};

// Lines end at LF; CRs are no part of a line; Ctrl-Z ends the text; a last
// line without a line end counts.
std::vector<TRefLine> ReferenceLines(const std::string& bytes) {
    std::size_t end = bytes.find('\x1a');
    if (end == std::string::npos) end = bytes.size();
    std::vector<TRefLine> lines;
    std::size_t begin = 0;
    while (begin < end) {
        std::size_t lf = bytes.find('\n', begin);
        std::size_t stop = lf == std::string::npos || lf > end ? end : lf;
        TRefLine line{begin, stop == end ? end : stop + 1, ""};
        for (std::size_t i = begin; i < stop; ++i)
            if (bytes[i] != '\r') line.Text += bytes[i];
        lines.push_back(line);
        begin = line.Next;
    }
    return lines;
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return text.substr(begin, end - begin);
}

// The permission bits of an entry; Windows keeps only whether it is
// read-only, shown as 0444, else 0666.
unsigned ModeOf(const std::filesystem::file_status& status) {
    const unsigned bits = static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
#ifdef _WIN32
    return (bits & 0200) ? 0666u : 0444u;
#else
    return bits;
#endif
}

unsigned ModeSeen(unsigned mode) {
#ifdef _WIN32
    return (mode & 0200) ? 0666u : 0444u;
#else
    return mode;
#endif
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TLinesLog : public TScanLog {
public:
    void Report(const TScanEvent& event) override { Lines.push_back(LogLine(event)); }
    std::vector<std::string> Lines;
};

std::string Show(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += "[" + line + "]";
    return all;
}

}  // namespace

std::string FileFromInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return "";
    // With bit 1, ordinary lines come first, so that the rest straddles the
    // end of the reader's first 64 KiB block at a place chosen by the bits above.
    std::string file;
    if (data[0] & 2) {
        const std::size_t at = 65536 - (data[0] >> 2);
        while (file.size() < at) file += "(setq a 1)" + std::string(500, ' ') + "(princ)\r\n";
        file.resize(at, ' ');
    }
    if (data[0] & 1) return file + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    // Start, body and end markers, then the copy line twice (0xF0 to 0xFB).
    static const std::vector<std::string_view> kMarkers = [] {
        std::vector<std::string_view> markers(kStartMarkers.begin(), kStartMarkers.end());
        markers.insert(markers.end(), kBodyMarkers.begin(), kBodyMarkers.end());
        markers.insert(markers.end(), kEndMarkers.begin(), kEndMarkers.end());
        markers.insert(markers.end(), {kCopyLine, kCopyLine});
        return markers;
    }();
    for (std::size_t i = 1; i < size; ++i) {
        unsigned index = data[i] - 0xF0u;
        if (data[i] >= 0xF0 && index < kMarkers.size())
            file += kMarkers[index];
        else
            file += static_cast<char>(data[i]);
    }
    return file;
}

std::string CheckLispRepair(const std::string& bytes, const std::string& dir) {
    const std::string path = dir + kPathSeparator + "F.LSP";
    const std::string backup = path + ".VIR.$$$";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Writable by its owner: the repair must leave a clean file's mode alone.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);

    // The reference reading pass.
    std::vector<TRefLine> lines = ReferenceLines(bytes);
    TLispScanState want;
    std::vector<std::size_t> copies;  // indexes of the copy lines read
    for (const TRefLine& line : lines) {
        if (want.Infected) break;
        std::string t = Trim(line.Text);
        ++want.LineNumber;
        if (IsCopyLine(t)) {
            want.CopyFound = true;
            copies.push_back(static_cast<std::size_t>(want.LineNumber - 1));
        }
        if (IsStartMarker(t)) {
            want.StartLine = want.LineNumber;
            want.KeptText = want.TextSeen;
            want.StartSeen = true;
        }
        if (want.StartSeen && IsBodyMarker(t)) want.BodySeen = true;
        if (want.BodySeen && IsEndMarker(t)) want.Infected = true;
        if (!t.empty()) want.TextSeen = true;
    }

    std::ostringstream error;
    // The file as the walk would hand it over: its folder open, its identity known.
    TResult why;
    TPlatform& fs = DefaultPlatform();
    std::unique_ptr<TFolder> folder = fs.OpenFolder(dir, why);
    TEntryStatus status;
    std::unique_ptr<TFile> file;
    if (folder && folder->Status("F.LSP", status).Ok()) file = folder->OpenFile("F.LSP", status.Id);
    if (!file) return "cannot open the file written";
    // Read into the reader's buffer, and read in place from a mapping where the system maps files.
    for (bool inPlace : {false, true}) {
        TFileCursor cursor(*file, inPlace ? file->Map() : nullptr);
        const TLispScanState got = ReadLispSource(cursor);
        if (got.LineNumber != want.LineNumber || got.StartLine != want.StartLine ||
            got.KeptText != want.KeptText || got.Infected != want.Infected || got.CopyFound != want.CopyFound)
            error << "reading pass" << (inPlace ? " in place" : "") << ": lines " << got.LineNumber << "/"
                  << want.LineNumber << ", start " << got.StartLine << "/" << want.StartLine << ", kept text "
                  << got.KeptText << "/" << want.KeptText << ", infected " << got.Infected << "/"
                  << want.Infected << ", copy " << got.CopyFound << "/" << want.CopyFound << "; ";
    }

    // What the repair must leave behind.
    std::vector<std::string> wantLog = {kLogChecking + path};
    bool wantFile = true, wantBackup = false;
    std::string wantBytes = bytes;
    unsigned wantMode = ModeSeen(0640);
    if (want.Infected && !want.KeptText) {
        // An all-virus source is moved to its backup name, not deleted.
        wantFile = false;
        wantBackup = true;
        wantLog.push_back(kLogDeleted + path);
    } else if (want.Infected) {
        wantBackup = true;
        wantMode = ModeSeen(0440);
        wantLog.push_back(kLogCleaned + path);
        wantBytes.clear();
        bool removed = false;
        for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(want.StartLine); ++i) {
            if (IsCopyLine(Trim(lines[i].Text))) {
                removed = true;
                continue;
            }
            wantBytes += bytes.substr(lines[i].Begin, lines[i].Next - lines[i].Begin);
        }
        if (removed) wantLog.push_back(kLogCleaned + path);
    } else if (!copies.empty()) {
        // The copy lines go, with their line ends; every other byte stays.
        wantBytes.clear();
        std::size_t from = 0;
        for (std::size_t index : copies) {
            wantBytes += bytes.substr(from, lines[index].Begin - from);
            from = lines[index].Next;
        }
        wantBytes += bytes.substr(from);
        wantLog.push_back(kLogCleaned + path);
    }

    TLinesLog log;
    try {
        ScanLispSource(*folder, "F.LSP", *file, path, log, fs);
    } catch (const std::exception& e) {
        error << "repair threw: " << e.what() << "; ";
    }
    if (log.Lines != wantLog) error << "log " << Show(log.Lines) << " instead of " << Show(wantLog) << "; ";

    file.reset();
    folder.reset();
    std::error_code missing;
    const std::filesystem::file_status st = std::filesystem::symlink_status(path, missing);
    bool haveFile = std::filesystem::exists(st);
    if (haveFile != wantFile) error << (wantFile ? "file missing; " : "file not deleted; ");
    if (haveFile && wantFile) {
        if (ReadFile(path) != wantBytes) error << "file bytes differ; ";
        if (ModeOf(st) != wantMode) error << "mode " << std::oct << ModeOf(st) << std::dec << "; ";
    }
    bool haveBackup = std::filesystem::exists(std::filesystem::symlink_status(backup, missing));
    if (haveBackup != wantBackup) error << (wantBackup ? "backup missing; " : "unexpected backup; ");
    if (haveBackup && wantBackup && ReadFile(backup) != bytes) error << "backup differs from the original; ";

    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++entries;
        // Windows refuses to remove a read-only file.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, missing);
        std::filesystem::remove(entry.path());
    }
    if (entries != static_cast<std::size_t>(wantFile) + static_cast<std::size_t>(wantBackup))
        error << entries << " files left in the folder; ";
    return error.str();
}

}  // namespace vantrel::fuzz
