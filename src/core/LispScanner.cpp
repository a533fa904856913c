// The LISP source scanner and repair.
#include "LispScanner.h"

#include "Checks.h"
#include "Errors.h"
#include "LispLines.h"
#include "LispMarkers.h"

namespace vantrel {

namespace {

// The per-line steps of the reading pass, in their order.
void TakeLine(TLispScanState& state, const TTextLine& line) {
    // A line too long for any marker is neither empty nor a marker.
    const bool empty = !line.TooLong && line.Trimmed.empty();
    const bool candidate = empty || (!line.TooLong && IsMarkerLength(line.Trimmed.size()));
    auto is = [&](bool (*marker)(std::string_view)) { return candidate && marker(line.Trimmed); };

    ++state.LineNumber;
    if (!empty) ++state.NonEmptyCount;
    if (is(IsCopyLine)) {
        state.CopyIndex = state.LineNumber - 1;
        if (!state.CopyFound) state.FirstCopyIndex = state.CopyIndex;
        state.CopyFound = true;
    }
    if (is(IsStartMarker)) {
        state.StartLine = state.LineNumber;
        state.KeptLines = state.NonEmptyCount - 1;
        state.StartSeen = true;
    }
    if (state.StartSeen && is(IsBodyMarker)) state.BodySeen = true;
    if (state.BodySeen && is(IsEndMarker)) state.Infected = true;
}

// Deletes a temporary file on the way out unless it was put in place.
class TTempFileGuard {
public:
    TTempFileGuard(TPlatform& fs, const std::string& path) : Fs_(fs), Path_(path) {}
    ~TTempFileGuard() {
        if (!Path_.empty() && !Kept) Fs_.DeleteFile(Path_);
    }
    TTempFileGuard(const TTempFileGuard&) = delete;
    TTempFileGuard& operator=(const TTempFileGuard&) = delete;
    bool Kept = false;

private:
    TPlatform& Fs_;
    const std::string& Path_;  // may be filled after construction
};

// Writes the file at `path` without its copy lines into `out`; returns how many
// were left out. One reader finds the copy lines, a second one copies the bytes
// around them, so nothing is held in memory.
std::int64_t WriteWithoutCopyLines(const std::string& path, TOutputFile& out, TPlatform& fs) {
    std::unique_ptr<TInputFile> finderFile = fs.OpenForReading(path);
    std::unique_ptr<TInputFile> copierFile = fs.OpenForReading(path);
    TLineReader finder(*finderFile, LongestMarkerLength());
    TByteStream copier(*copierFile);
    TBufferedOutput buffered(out);
    TCrLfLines lines(buffered);
    std::int64_t removed = 0;
    TTextLine line;
    while (finder.Next(line)) {
        if (line.TooLong || !IsCopyLine(line.Trimmed)) continue;
        copier.PassTo(line.Begin, &lines);
        copier.PassTo(line.Next, nullptr);
        ++removed;
    }
    // Whatever follows the last copy line, a Ctrl-Z and what comes after it included.
    copier.PassRest(lines);
    lines.Finish();
    buffered.Flush();
    finderFile->Close();
    copierFile->Close();
    return removed;
}

}  // namespace

TLispScanState ReadLispSource(const std::string& path, TPlatform& fs) {
    TLispScanState state;
    std::unique_ptr<TInputFile> in = fs.OpenForReading(path);
    TLineReader reader(*in, LongestMarkerLength());
    TTextLine line;
    while (!state.Infected && reader.Next(line)) TakeLine(state, line);
    in->Close();
    return state;
}

void CutBack(const std::string& path, const std::string& backupPath, std::int64_t startLine, TPlatform& fs) {
    if (fs.FileExists(backupPath)) fs.DeleteFile(backupPath);
    // An older backup that could not be removed makes the rename fail: the file
    // must then stay untouched rather than be rebuilt from that older copy.
    if (int code = fs.RenameNoReplace(path, backupPath)) throw EInOutError(code, path);

    std::unique_ptr<TInputFile> in = fs.OpenForReading(backupPath);
    std::unique_ptr<TOutputFile> out = fs.CreateFile(path);
    // Before any byte is written: the user's lines never stand in a file more
    // open than the original. Like setting attributes, this is best effort.
    fs.CopyOwnerAndMode(backupPath, path);
    TBufferedOutput buffered(*out);
    TLineReader reader(*in, LongestMarkerLength());
    TTextLine line;
    for (std::int64_t number = 1; number < startLine && reader.Next(line, &buffered); ++number)
        buffered.Put("\r\n", 2);
    buffered.Flush();
    in->Close();
    out->Close();
    fs.SetAttributes(path, TAttributes::ArchiveReadOnly);
}

std::int64_t RemoveCopyLines(const std::string& path, TPlatform& fs) {
    std::string tempPath;
    TTempFileGuard guard(fs, tempPath);
    try {
        std::unique_ptr<TOutputFile> temp = fs.CreateTempFile(path, tempPath);
        std::int64_t removed = WriteWithoutCopyLines(path, *temp, fs);
        temp->Close();
        if (removed == 0) return 0;
        if (int code = fs.CopyOwnerAndMode(path, tempPath)) throw EInOutError(code, tempPath);
        if (int code = fs.ReplaceFile(tempPath, path)) throw EInOutError(code, tempPath);
        guard.Kept = true;
        return removed;
    } catch (const EInOutError& e) {
        // Reading errors carry the file's own path; all others are the writing's.
        std::string reason = fs.ErrorText(e.Code);
        if (e.Path == path && !tempPath.empty())
            throw EStringListError(CannotOpenFileMessage(path, reason));
        throw EStringListError(CannotCreateFileMessage(path, reason));
    }
}

void ScanLispSource(const std::string& path, const std::string& backupPath, TScanLog& log, TPlatform& fs) {
    log.Add(kLogChecking + path);
    fs.SetAttributes(path, TAttributes::ArchiveOnly);
    const TLispScanState state = ReadLispSource(path, fs);

    bool removeCopyLines = state.CopyFound;
    if (state.Infected) {
        if (state.KeptLines == 0) {
            // Nothing is left to remove a copy line from, whatever the deletion's outcome.
            DeleteVirusFile(path, log, fs);
            return;
        }
        CutBack(path, backupPath, state.StartLine, fs);
        log.Add(kLogCleaned + path);
        // Copy lines at or after the start line went with the cut.
        removeCopyLines = state.CopyFound && state.FirstCopyIndex < state.StartLine - 1;
    }
    if (removeCopyLines && RemoveCopyLines(path, fs) > 0) {
        log.Add(kLogCleaned + path);
        if (state.Infected) fs.SetAttributes(path, TAttributes::ArchiveReadOnly);
    }
}

}  // namespace vantrel
