// The LISP source scanner and repair.
#include "LispScanner.h"

#include "Errors.h"
#include "FileActions.h"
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

bool IsCopy(const TTextLine& line) { return !line.TooLong && IsCopyLine(line.Trimmed); }

// Verifies, under the lock, that the name still stands for the open file.
bool StillAtName(TFolder& folder, const std::string& name, const TFile& file) {
    TEntryStatus status;
    return folder.Status(name, status).Ok() && status.Id == file.Status().Id;
}

void CutBack(TFolder& folder, const std::string& name, TFile& file, const std::string& path,
             const TLispScanState& state, bool dropCopyLines) {
    try {
        std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
        // Before any byte is written: the user's lines never stand in a file
        // more open than the original.
        repaired->CopyOwnerAndMode(file, true);
        WriteCutBack(file, state.StartLine, dropCopyLines, *repaired);
        ReplaceKeepingBackup(folder, name, file, path, *repaired);
    } catch (const EInOutError& e) {
        // The new file has no name a user would know: the error names the
        // file whose repair failed (or its backup).
        if (e.Path == path || e.Path == path + kBackupSuffix) throw;
        throw EInOutError(e.Code, path, e.SysError);
    }
}

std::int64_t RemoveCopyLines(TFolder& folder, const std::string& name, TFile& file, const std::string& path) {
    try {
        std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
        repaired->CopyOwnerAndMode(file, false);
        std::int64_t removed = WriteWithoutCopyLines(file, *repaired);
        if (removed > 0) repaired->KeepAs(name);
        return removed;
    } catch (const EInOutError& e) {
        // Reading errors carry the file's own path; all others are the writing's.
        const std::string reason = DefaultPlatform().ErrorText({e.Code, e.SysError});
        if (e.Path == path) throw EStringListError(CannotOpenFileMessage(path, reason));
        throw EStringListError(CannotCreateFileMessage(path, reason));
    }
}

}  // namespace

TLispScanState ReadLispSource(TInputFile& in) {
    TLispScanState state;
    TLineReader reader(in, LongestMarkerLength());
    TTextLine line;
    while (!state.Infected && reader.Next(line)) TakeLine(state, line);
    return state;
}

std::int64_t WriteCutBack(TFile& original, std::int64_t startLine, bool dropCopyLines, TOutputFile& out) {
    TFileCursor copierCursor(original), finderCursor(original);
    TLineReader copier(copierCursor, LongestMarkerLength());
    // Finds copy lines a line ahead of the copier, which then skips them.
    TLineReader finder(finderCursor, LongestMarkerLength());
    TBufferedOutput buffered(out);
    std::int64_t dropped = 0;
    TTextLine line, found;
    for (std::int64_t number = 1; number < startLine; ++number) {
        const bool skip = dropCopyLines && finder.Next(found) && IsCopy(found);
        if (!copier.Next(line, skip ? nullptr : &buffered)) break;
        if (skip)
            ++dropped;
        else
            buffered.Put("\r\n", 2);
    }
    buffered.Flush();
    return dropped;
}

std::int64_t WriteWithoutCopyLines(TFile& original, TOutputFile& out) {
    // One reader finds the copy lines, a second one copies the bytes around
    // them, so nothing is held in memory.
    TFileCursor finderCursor(original), copierCursor(original);
    TLineReader finder(finderCursor, LongestMarkerLength());
    TByteStream copier(copierCursor);
    TBufferedOutput buffered(out);
    TCrLfLines lines(buffered);
    std::int64_t removed = 0;
    TTextLine line;
    while (finder.Next(line)) {
        if (!IsCopy(line)) continue;
        copier.PassTo(line.Begin, &lines);
        copier.PassTo(line.Next, nullptr);
        ++removed;
    }
    // Whatever follows the last copy line, a Ctrl-Z and what comes after it included.
    copier.PassRest(lines);
    lines.Finish();
    buffered.Flush();
    return removed;
}

void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const std::string& path, TScanLog& log) {
    // Another scan may be repairing the file: wait for it, then leave the file
    // alone if the name no longer stands for what was opened.
    if (TResult locked = file.Lock(); !locked.Ok()) throw EInOutError(locked.Code, path, locked.SysError);
    if (!StillAtName(folder, name, file)) return;

    log.Report({TScanAction::Checking, path, ""});
    file.SetAttributes(TAttributes::ArchiveOnly).Ignore();
    TFileCursor cursor(file);
    const TLispScanState state = ReadLispSource(cursor);

    if (state.Infected) {
        if (state.KeptLines == 0) {
            MoveToBackup(folder, name, file, path, log);
            return;
        }
        // Copy lines before the start line are left out of the cut-back file
        // in the same pass; those after it go with the cut.
        const bool dropCopyLines = state.CopyFound && state.FirstCopyIndex < state.StartLine - 1;
        CutBack(folder, name, file, path, state, dropCopyLines);
        log.Report({TScanAction::Cleaned, path, path + kBackupSuffix});
        if (dropCopyLines) log.Report({TScanAction::Cleaned, path, ""});
        return;
    }
    if (state.CopyFound && RemoveCopyLines(folder, name, file, path) > 0)
        log.Report({TScanAction::Cleaned, path, ""});
}

}  // namespace vantrel
