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

    auto marker = [&] { return TMarkerLine{state.LineNumber, std::string(line.Trimmed)}; };

    ++state.LineNumber;
    if (!empty) ++state.NonEmptyCount;
    if (is(IsCopyLine)) {
        state.CopyIndex = state.LineNumber - 1;
        if (!state.CopyFound) state.FirstCopyIndex = state.CopyIndex;
        state.CopyFound = true;
        if (state.CopyLines.size() < kMaxReportedCopyLines) state.CopyLines.push_back(marker());
        ++state.CopyLineCount;
    }
    if (is(IsStartMarker)) {
        state.StartLine = state.LineNumber;
        state.KeptLines = state.NonEmptyCount - 1;
        state.StartSeen = true;
        state.StartOffset = line.Begin;
        state.Start = marker();
    }
    if (state.StartSeen && is(IsBodyMarker)) {
        if (!state.BodySeen) state.Body = marker();
        state.BodySeen = true;
    }
    if (state.BodySeen && is(IsEndMarker)) {
        state.Infected = true;
        state.End = marker();
    }
}

// Hashes the left-out bytes of a file as a byte sink.
class THashSink : public TByteSink {
public:
    explicit THashSink(TSha256& hash) : Hash_(hash) {}
    void Put(const char* data, std::size_t size) override { Hash_.Add(data, size); }

private:
    TSha256& Hash_;
};

// Passes what is written to a file and keeps a copy in memory.
class TTeeOutput : public TOutputFile {
public:
    TTeeOutput(TOutputFile& out, std::string* copy) : Out_(out), Copy_(copy) {}
    void Write(const char* data, std::size_t size) override {
        Out_.Write(data, size);
        if (Copy_) Copy_->append(data, size);
    }
    void Close() override { Out_.Close(); }

private:
    TOutputFile& Out_;
    std::string* Copy_;
};

// What a repair produced, for its report.
struct TRepairResult {
    std::int64_t Removed = 0;  // copy lines removed (copy-line removal) or left out (cut-back)
    std::string TailSha256;    // cut-back: the cut tail
    std::string LinesSha256;   // the copy lines left out or removed
    std::string After;         // with KeepContents: the repaired bytes
    bool Replaced = true;      // false: the source lost its name meanwhile and was left alone
};

TScanReason CopyLineReason(const TLispScanState& state, std::int64_t beforeLine) {
    TScanReason reason;
    reason.Kind = TScanReason::TKind::CopyLine;
    for (const TMarkerLine& line : state.CopyLines)
        if (beforeLine == 0 || line.Number < beforeLine) reason.CopyLines.push_back(line);
    reason.CopyLineCount = beforeLine == 0 ? state.CopyLineCount : static_cast<std::int64_t>(reason.CopyLines.size());
    return reason;
}

bool IsCopy(const TTextLine& line) { return !line.TooLong && IsCopyLine(line.Trimmed); }

// Verifies, under the lock, that the name still stands for the open file.
bool StillAtName(TFolder& folder, const std::string& name, const TFile& file) {
    TEntryStatus status;
    return folder.Status(name, status).Ok() && status.Id == file.Status().Id;
}

TRepairResult CutBack(TFolder& folder, const std::string& name, TFile& file, const TLispScanState& state,
                      bool dropCopyLines, const TActionContext& context) {
    const std::string& path = context.Base.Path;
    const bool keep = context.Options.KeepContents;
    TRepairResult result;
    TSha256 lines, tail;
    try {
        if (context.Options.DryRun) {
            // The folder's refusal is the error the real run would end on.
            if (TResult can = folder.CanCreateFiles(); !can.Ok()) throw EInOutError(can.Code, path, can.SysError);
            TMemoryOutput repaired(keep ? &result.After : nullptr);
            result.Removed = WriteCutBack(file, state.StartLine, dropCopyLines, repaired, &lines);
        } else {
            std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
            // Before any byte is written: the user's lines never stand in a file
            // more open than the original.
            repaired->CopyOwnerAndMode(file, true);
            TTeeOutput out(*repaired, keep ? &result.After : nullptr);
            result.Removed = WriteCutBack(file, state.StartLine, dropCopyLines, out, &lines);
            // A source that lost its name meanwhile is left alone.
            if (!ReplaceKeepingBackup(folder, name, file, path, *repaired)) {
                result.Replaced = false;
                return result;
            }
        }
        HashRange(file, state.StartOffset, UINT64_MAX, tail);
        result.TailSha256 = tail.HexDigest();
        result.LinesSha256 = lines.HexDigest();
        return result;
    } catch (const EInOutError& e) {
        // The new file has no name a user would know: the error names the
        // file whose repair failed (or its backup).
        if (e.Path == path || e.Path == path + kBackupSuffix) throw;
        throw EInOutError(e.Code, path, e.SysError);
    }
}

TRepairResult RemoveCopyLines(TFolder& folder, const std::string& name, TFile& file, const TActionContext& context) {
    const std::string& path = context.Base.Path;
    const bool keep = context.Options.KeepContents;
    TRepairResult result;
    TSha256 lines;
    try {
        if (context.Options.DryRun) {
            if (TResult can = folder.CanCreateFiles(); !can.Ok()) throw EInOutError(can.Code, path + "/(new)", can.SysError);
            TMemoryOutput repaired(keep ? &result.After : nullptr);
            result.Removed = WriteWithoutCopyLines(file, repaired, &lines);
        } else {
            std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
            repaired->CopyOwnerAndMode(file, false);
            TTeeOutput out(*repaired, keep ? &result.After : nullptr);
            result.Removed = WriteWithoutCopyLines(file, out, &lines);
            if (result.Removed > 0) repaired->KeepAs(name);
        }
        result.LinesSha256 = lines.HexDigest();
        return result;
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

std::int64_t WriteCutBack(TFile& original, std::int64_t startLine, bool dropCopyLines, TOutputFile& out,
                          TSha256* removed) {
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
        if (skip) {
            ++dropped;
            if (removed) HashRange(original, found.Begin, found.Next, *removed);
        }
        else
            buffered.Put("\r\n", 2);
    }
    buffered.Flush();
    return dropped;
}

std::int64_t WriteWithoutCopyLines(TFile& original, TOutputFile& out, TSha256* removed) {
    // One reader finds the copy lines, a second one copies the bytes around
    // them, so nothing is held in memory.
    TFileCursor finderCursor(original), copierCursor(original);
    TLineReader finder(finderCursor, LongestMarkerLength());
    TByteStream copier(copierCursor);
    TBufferedOutput buffered(out);
    TCrLfLines lines(buffered);
    std::int64_t count = 0;
    std::unique_ptr<THashSink> hashSink = removed ? std::make_unique<THashSink>(*removed) : nullptr;
    TTextLine line;
    while (finder.Next(line)) {
        if (!IsCopy(line)) continue;
        copier.PassTo(line.Begin, &lines);
        copier.PassTo(line.Next, hashSink.get());
        ++count;
    }
    // Whatever follows the last copy line, a Ctrl-Z and what comes after it included.
    copier.PassRest(lines);
    lines.Finish();
    buffered.Flush();
    return count;
}

void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const std::string& path, TScanLog& log) {
    const TCheckOptions options;
    TActionContext context{log, options, {}};
    context.Base.Path = path;
    context.Base.Size = file.Status().Size;
    ScanLispSource(folder, name, file, context);
}

void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const TActionContext& context) {
    const std::string& path = context.Base.Path;
    const bool dryRun = context.Options.DryRun;
    // Another scan may be repairing the file: wait for it, then leave the file
    // alone if the name no longer stands for what was opened. A dry run takes
    // no lock: it changes nothing another scan could trip over.
    if (!dryRun) {
        if (TResult locked = file.Lock(); !locked.Ok()) throw EInOutError(locked.Code, path, locked.SysError);
    }
    if (!StillAtName(folder, name, file)) return;

    context.Report(TScanAction::Checking);
    if (!dryRun) file.SetAttributes(TAttributes::ArchiveOnly).Ignore();
    TFileCursor cursor(file);
    const TLispScanState state = ReadLispSource(cursor);
    context.CountRead(cursor.Offset());
    const TScanAction cleaned = dryRun ? TScanAction::WouldClean : TScanAction::Cleaned;

    if (state.Infected) {
        TScanReason reason;
        reason.Kind = TScanReason::TKind::LispVirus;
        reason.Start = state.Start;
        reason.Body = state.Body;
        reason.End = state.End;
        if (state.KeptLines == 0) {
            MoveToBackup(folder, name, file, reason, context);
            return;
        }
        // Copy lines before the start line are left out of the cut-back file
        // in the same pass; those after it go with the cut.
        const bool dropCopyLines = state.CopyFound && state.FirstCopyIndex < state.StartLine - 1;
        std::string before = context.Options.KeepContents ? ReadWhole(file) : std::string();
        TRepairResult repair = CutBack(folder, name, file, state, dropCopyLines, context);
        if (!repair.Replaced) return;  // no longer at its name
        TScanEvent event = context.Base;
        event.Action = cleaned;
        event.Reason = reason;
        event.Sha256 = repair.TailSha256;
        event.BackupPath = path + kBackupSuffix;
        event.Before = std::move(before);
        event.After = std::move(repair.After);
        context.Log.Report(event);
        if (dropCopyLines) context.Report(cleaned, CopyLineReason(state, state.StartLine), repair.LinesSha256);
        return;
    }
    if (!state.CopyFound) return;
    std::string before = context.Options.KeepContents ? ReadWhole(file) : std::string();
    TRepairResult repair = RemoveCopyLines(folder, name, file, context);
    if (repair.Removed == 0) return;
    TScanEvent event = context.Base;
    event.Action = cleaned;
    event.Reason = CopyLineReason(state, 0);
    event.Sha256 = repair.LinesSha256;
    event.Before = std::move(before);
    event.After = std::move(repair.After);
    context.Log.Report(event);
}

}  // namespace vantrel
