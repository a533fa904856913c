// The LISP source scanner and repair.
#include "scan/SourceRepair.h"

#include "base/Errors.h"
#include "lisp/FamilyRules.h"
#include "scan/FileActions.h"
#include "lisp/LispLines.h"
#include "platform/FileCursor.h"
#include "lisp/LispMarkers.h"

#include <algorithm>

namespace vantrel {

namespace {

// The reading pass (see ReadLispSource) with the given filter.
TLispScanState ReadWith(TInputFile& in, const TPairFilter& filter, bool watchFamily);

// The per-line steps of the reading pass, in their order.
void TakeLine(TLispScanState& state, const TTextLine& line) {
    // A line too long for any marker is neither empty nor a marker.
    const bool empty = !line.TooLong && line.Trimmed.empty();
    const bool candidate = empty || (!line.TooLong && IsMarkerLength(line.Trimmed.size()));
    auto is = [&](bool (*marker)(std::string_view)) { return candidate && marker(line.Trimmed); };

    auto marker = [&] { return TMarkerLine{state.LineNumber, std::string(line.Trimmed)}; };

    ++state.LineNumber;
    if (is(IsCopyLine)) {
        state.CopyIndex = state.LineNumber - 1;
        if (!state.CopyFound) state.FirstCopyIndex = state.CopyIndex;
        state.CopyFound = true;
        if (state.CopyLines.size() < kMaxReportedCopyLines) state.CopyLines.push_back(marker());
        ++state.CopyLineCount;
    }
    if (is(IsStartMarker)) {
        state.StartLine = state.LineNumber;
        state.KeptText = state.TextSeen;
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
    if (!empty) state.TextSeen = true;
}

// The texts the reading pass looks for before a start marker: the start
// markers and the copy line.
const std::vector<std::string_view>& ReadingTexts() {
    static const std::vector<std::string_view> texts = [] {
        std::vector<std::string_view> all(kStartMarkers.begin(), kStartMarkers.end());
        all.push_back(kCopyLine);
        return all;
    }();
    return texts;
}

// The filter of the reading pass before a start marker: its texts, and with
// `family` the family rules' texts.
const TPairFilter& ReadingFilter(bool family) {
    static const TPairFilter markers(ReadingTexts(), {});
    static const TPairFilter withFamily(ReadingTexts(), FamilyNeedles());
    return family ? withFamily : markers;
}

// The same with the family rules' texts and the loader names learned so far.
const TPairFilter& ReadingFilter(const TCheckOptions& options) {
    const TFamilyLearning* learning = options.Learning;
    if (options.FamilyRules && learning && learning->Filter) return *learning->Filter;
    return ReadingFilter(options.FamilyRules);
}

// Adds the loader name a load-line writer in an infected file writes to
// those the rest of the scan looks for.
void LearnLoaderName(const std::string& name, const TActionContext& context) {
    if (TFamilyLearning* learning = context.Options.Learning) AddLoaderNames(*learning, {&name, 1}, {});
}

// Hashes the left-out bytes of a file as a byte sink.
class THashSink : public TByteSink {
public:
    explicit THashSink(TSha256& hash) : Hash_(hash) {}
    void Put(const char* data, std::size_t size) override { Hash_.Add(data, size); }

private:
    TSha256& Hash_;
};

// Keeps the first kDiffLineBytes bytes of a line for its diff, and counts
// the rest; passes everything on to `next`, if any.
class TLineForDiff : public TByteSink {
public:
    explicit TLineForDiff(TByteSink* next = nullptr) : Next_(next) {}
    void Put(const char* data, std::size_t size) override {
        if (Next_) Next_->Put(data, size);
        const std::size_t take = std::min(size, kDiffLineBytes - Text.size());
        Text.append(data, take);
        LeftOut += size - take;
    }
    // Gives the line to `diff`, and starts the next one.
    void To(TDiffBuilder& diff, bool removed) {
        diff.Line(removed, Text, LeftOut);
        Text.clear();
        LeftOut = 0;
    }
    std::string Text;
    std::uint64_t LeftOut = 0;

private:
    TByteSink* Next_;
};

// What a repair produced, for its report.
struct TRepairResult {
    std::int64_t Removed = 0;  // copy lines removed (copy-line removal) or left out (cut-back)
    std::string TailSha256;    // cut-back: the cut tail
    std::string LinesSha256;   // the copy lines left out or removed
    TRepairDiff Diff;          // with TCheckOptions::Diff: what was removed
    bool Replaced = true;      // false: the source lost its name meanwhile and was left alone
};

TScanReason CopyLineReason(const TLispScanState& state, std::int64_t beforeLine) {
    TScanReason reason;
    reason.Kind = TScanReason::TKind::CopyLine;
    for (const TMarkerLine& line : state.CopyLines)
        if (beforeLine == 0 || line.Number < beforeLine) reason.CopyLines.push_back(line);
    reason.CopyLineCount =
        beforeLine == 0 ? state.CopyLineCount : static_cast<std::int64_t>(reason.CopyLines.size());
    return reason;
}

TScanReason LoaderLineReason(const std::vector<std::int64_t>& numbers) {
    TScanReason reason;
    reason.Kind = TScanReason::TKind::LoaderLine;
    reason.Rule = std::string(kLoaderLineRule);
    for (std::int64_t number : numbers) {
        if (reason.CopyLines.size() == kMaxReportedCopyLines) break;
        reason.CopyLines.push_back({number, ""});
    }
    reason.CopyLineCount = static_cast<std::int64_t>(numbers.size());
    return reason;
}

// Runs the family rules on the file, through its tokens.
TFamilyMatch FindFamilyCode(TFile& file, const TActionContext& context) {
    TFileCursor tokens(file);
    static const std::vector<std::string> none;
    const TFamilyLearning* learning = context.Options.Learning;
    TFamilyMatch match = MatchFamily(tokens, learning ? learning->LoaderNames : none);
    context.CountRead(tokens.Offset());
    // Added rules only where the built-in ones find nothing: they cannot move
    // the cut the built-in ones make.
    if (const TFamilyRuleSet* more = context.Options.MoreFamilyRules; more && !match.Found) {
        TFileCursor again(file);
        TFamilyMatch added = MatchFamily(again, learning ? learning->LoaderNames : none, *more);
        context.CountRead(again.Offset());
        if (added.Found) match = std::move(added);
    }
    return match;
}

bool IsCopy(const TTextLine& line) {
    return !line.TooLong && IsCopyLine(line.Trimmed);
}

// Verifies, under the lock, that the name still stands for the open file.
bool StillAtName(TFolder& folder, const std::string& name, const TFile& file) {
    TEntryStatus status;
    return folder.Status(name, status).Ok() && status.Id == file.Status().Id;
}

TRepairResult CutBack(TFolder& folder, const std::string& name, TFile& file, const TFileVersion& readStart,
                      std::int64_t startLine, const TDroppedLines& drop, const TActionContext& context) {
    const std::string& path = context.Base.Path;
    TRepairResult result;
    TSha256 lines, tail;
    std::uint64_t cutOffset = 0;
    TDiffBuilder diffBuilder;
    TDiffBuilder* diff = context.Options.Diff ? &diffBuilder : nullptr;
    try {
        if (context.Options.DryRun) {
            // The folder's refusal is the error the real run would end on.
            if (TResult can = folder.CanCreateFiles(); !can.Ok())
                throw EInOutError(can.Code, path, can.SysError);
            TMemoryOutput repaired;
            result.Removed = WriteCutBack(file, startLine, drop, repaired, &lines, &cutOffset, diff);
            HashRange(file, cutOffset, UINT64_MAX, tail);
        } else {
            std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
            // Before any byte is written: the user's lines never stand in a file
            // more open than the original.
            repaired->CopyOwnerAndMode(file, true);
            result.Removed = WriteCutBack(file, startLine, drop, *repaired, &lines, &cutOffset, diff);
            // Everything read from the original is read before the replace,
            // which may close it.
            HashRange(file, cutOffset, UINT64_MAX, tail);
            // A source saved or moved meanwhile is left as it now is.
            if (!ReplaceKeepingBackup(folder, name, file, path, readStart, *repaired)) {
                result.Replaced = false;
                return result;
            }
        }
        result.TailSha256 = tail.HexDigest();
        result.LinesSha256 = lines.HexDigest();
        if (diff) result.Diff = diff->Finish();
        return result;
    } catch (const EInOutError& e) {
        // The new file has no name a user would know: the error names the
        // file whose repair failed (or its backup).
        if (e.Path == path || e.Path == BackupPath(path, name)) throw;
        throw EInOutError(e.Code, path, e.SysError);
    }
}

// Removes the lines `drop` names. With `keepBackup`, the original is kept
// under its backup name, as a cut-back keeps it, and errors are a cut-back's.
TRepairResult RemoveLines(TFolder& folder, const std::string& name, TFile& file,
                          const TFileVersion& readStart, const TDroppedLines& drop, bool keepBackup,
                          const TActionContext& context) {
    const std::string& path = context.Base.Path;
    TRepairResult result;
    TSha256 lines;
    TDiffBuilder diffBuilder;
    TDiffBuilder* diff = context.Options.Diff ? &diffBuilder : nullptr;
    try {
        if (context.Options.DryRun) {
            if (TResult can = folder.CanCreateFiles(); !can.Ok())
                throw EInOutError(can.Code, path + kPathSeparator + "(new)", can.SysError);
            TMemoryOutput repaired;
            result.Removed = WriteWithoutLines(file, drop, repaired, &lines, diff);
        } else {
            std::unique_ptr<TTempFile> repaired = folder.CreateTempFile();
            repaired->CopyOwnerAndMode(file, false);
            result.Removed = WriteWithoutLines(file, drop, *repaired, &lines, diff);
            if (result.Removed > 0)
                result.Replaced = keepBackup
                                      ? ReplaceKeepingBackup(folder, name, file, path, readStart, *repaired)
                                      : ReplaceIfUnchanged(folder, name, file, readStart, *repaired);
        }
        result.LinesSha256 = lines.HexDigest();
        if (diff) result.Diff = diff->Finish();
        return result;
    } catch (const EInOutError& e) {
        if (keepBackup) {
            if (e.Path == path || e.Path == BackupPath(path, name)) throw;
            throw EInOutError(e.Code, path, e.SysError);
        }
        // Reading errors carry the file's own path; all others are the writing's.
        const std::string reason = context.Fs.ErrorText({e.Code, e.SysError});
        if (e.Path == path) throw EStringListError(CannotOpenFileMessage(path, reason));
        throw EStringListError(CannotCreateFileMessage(path, reason));
    }
}

// Sources from this size on are read in place, where the system maps files,
// instead of copied out block by block; a smaller one costs more to map.
constexpr std::uint64_t kReadInPlaceFrom = 1 << 20;

// The reading pass over an open source. One read in place and cut short
// meanwhile is read again from the file, as it now is.
TLispScanState ReadOpenSource(TFile& file, const TActionContext& context) {
    {
        TFileCursor cursor(file, file.Status().Size >= kReadInPlaceFrom ? file.Map() : nullptr);
        TLispScanState state = ReadWith(cursor, ReadingFilter(context.Options), context.Options.FamilyRules);
        context.CountRead(cursor.Offset());
        if (!cursor.Lost()) return state;
    }
    TFileCursor cursor(file);
    TLispScanState state = ReadWith(cursor, ReadingFilter(context.Options), context.Options.FamilyRules);
    context.CountRead(cursor.Offset());
    return state;
}

}  // namespace

void AddLoaderNames(TFamilyLearning& learning, std::span<const std::string> names,
                    std::span<const std::string> needles) {
    auto& known = learning.LoaderNames;
    const std::size_t before = known.size() + learning.Needles.size();
    for (const std::string& needle : needles) {
        const std::string text = needle.substr(0, TPairFilter::kMaxNeedle);
        const bool printable =
            std::all_of(text.begin(), text.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
        if (text.size() >= 2 && printable &&
            std::find(learning.Needles.begin(), learning.Needles.end(), text) == learning.Needles.end())
            learning.Needles.push_back(text);
    }
    const std::span<const std::string_view> builtIn = LoaderNames();
    for (const std::string& name : names) {
        if (name.size() < 2) continue;
        if (std::any_of(name.begin(), name.end(), [](char c) { return c <= ' ' || c > '~'; })) continue;
        if (std::find(builtIn.begin(), builtIn.end(), name) != builtIn.end()) continue;
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        known.push_back(name);
    }
    if (known.size() + learning.Needles.size() == before) return;
    std::vector<std::string> all = FamilyNeedles();
    all.insert(all.end(), learning.Needles.begin(), learning.Needles.end());
    for (const std::string& name : known) all.push_back(name.substr(0, TPairFilter::kMaxNeedle));
    learning.Filter = std::make_shared<const TPairFilter>(ReadingTexts(), all);
}

TLispScanState ReadLispSource(TInputFile& in, bool watchFamily) {
    return ReadWith(in, ReadingFilter(watchFamily), watchFamily);
}

namespace {

TLispScanState ReadWith(TInputFile& in, const TPairFilter& filter, bool watchFamily) {
    TLispScanState state;
    TLineReader reader(in, LongestMarkerLength(), &filter);
    TTextLine line;
    while (!state.Infected) {
        // Most lines of a source only count, passed over in blocks: before a
        // start marker those without a pair of a start marker or the copy
        // line, once a line with text was read (the blank lines before it
        // are read one by one: an all-virus file is one without such a
        // line); after it those whose trimmed length is no marker's.
        std::uint64_t lines = 0, nonEmpty = 0;
        if (state.StartSeen)
            reader.Skip(kMarkerOrEmptyLengths, lines, nonEmpty);
        else if (state.TextSeen)
            reader.SkipUnmarked(lines);
        state.LineNumber += static_cast<std::int64_t>(lines);
        if (!reader.Next(line)) break;
        TakeLine(state, line);
    }
    state.FamilyText = watchFamily && reader.NeedleFound();
    return state;
}

}  // namespace

std::int64_t WriteCutBack(TFile& original, std::int64_t startLine, const TDroppedLines& drop,
                          TOutputFile& out, TSha256* removed, std::uint64_t* cutOffset, TDiffBuilder* diff) {
    // One reader finds the lines, a second one copies the bytes around those
    // left out, so the kept bytes are the file's own, line ends included.
    TFileCursor linesCursor(original), bytesCursor(original);
    TLineReader lines(linesCursor, LongestMarkerLength());
    TByteStream bytes(bytesCursor);
    TBufferedOutput buffered(out);
    TLineForDiff shown;
    TByteSink* showTo = diff ? &shown : nullptr;
    std::int64_t dropped = 0;
    TTextLine line;
    auto numbered = drop.Numbers.begin();
    std::uint64_t offset = 0;
    for (std::int64_t number = 1; number < startLine; ++number) {
        if (!lines.Next(line, showTo)) break;
        while (numbered != drop.Numbers.end() && *numbered < number) ++numbered;
        const bool skip =
            (numbered != drop.Numbers.end() && *numbered == number) || (drop.CopyLines && IsCopy(line));
        offset = line.Next;
        if (diff) shown.To(*diff, skip);
        if (!skip) continue;
        bytes.PassTo(line.Begin, &buffered);
        bytes.PassTo(line.Next, nullptr);
        ++dropped;
        if (removed) HashRange(original, line.Begin, line.Next, *removed);
    }
    bytes.PassTo(offset, &buffered);
    buffered.Flush();
    if (cutOffset) *cutOffset = offset;
    // The cut tail, line by line, for the diff only.
    while (diff && lines.Next(line, &shown)) shown.To(*diff, true);
    return dropped;
}

std::int64_t WriteWithoutLines(TFile& original, const TDroppedLines& drop, TOutputFile& out, TSha256* removed,
                               TDiffBuilder* diff) {
    // One reader finds the lines to remove, a second one copies the bytes
    // around them, so nothing is held in memory and every other byte stays.
    TFileCursor finderCursor(original), copierCursor(original);
    TLineReader finder(finderCursor, LongestMarkerLength());
    TByteStream copier(copierCursor);
    TBufferedOutput buffered(out);
    std::int64_t count = 0;
    std::unique_ptr<THashSink> hashSink = removed ? std::make_unique<THashSink>(*removed) : nullptr;
    TTextLine line;
    TLineForDiff shown;
    auto numbered = drop.Numbers.begin();
    for (std::int64_t number = 1; finder.Next(line, diff ? &shown : nullptr); ++number) {
        while (numbered != drop.Numbers.end() && *numbered < number) ++numbered;
        const bool listed = numbered != drop.Numbers.end() && *numbered == number;
        const bool remove = listed || (drop.CopyLines && IsCopy(line));
        if (diff) shown.To(*diff, remove);
        if (!remove) continue;
        copier.PassTo(line.Begin, &buffered);
        copier.PassTo(line.Next, hashSink.get());
        ++count;
    }
    // Whatever follows the last removed line, a Ctrl-Z and what comes after it included.
    copier.PassRest(buffered);
    buffered.Flush();
    return count;
}

void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const std::string& path,
                    TScanLog& log, TPlatform& fs) {
    TCheckOptions options;
    options.FamilyRules = false;
    TActionContext context{log, options, {}, fs};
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
    // A lock held by another program (not a scan) is not waited out: the
    // file is reported and the scan goes on.
    if (!dryRun) {
        TResult locked = file.Lock();
        if (locked.Code == kIoSharingViolation) return context.Report(TScanAction::InUse);
        if (!locked.Ok()) {
            // Not a lock another program holds: the source is being checked,
            // and the error ends its check as a failed open would.
            context.Report(TScanAction::Checking);
            throw EInOutError(locked.Code, path, locked.SysError);
        }
    }
    if (!StillAtName(folder, name, file)) return;

    context.Report(TScanAction::Checking);
    TFileVersion readStart;
    if (!dryRun) {
        file.SetAttributes(TAttributes::ArchiveOnly).Ignore();
        readStart = BeginReadForRepair(file);
    }
    const TLispScanState state = ReadOpenSource(file, context);
    const TScanAction cleaned = dryRun ? TScanAction::WouldClean : TScanAction::Cleaned;

    // The family rules, after the markers: virus code laid out or renamed
    // past the markers' reach, and the loader lines the virus appends.
    const TFamilyMatch family = state.FamilyText ? FindFamilyCode(file, context) : TFamilyMatch{};
    if (family.Found) LearnLoaderName(family.WrittenLoader, context);

    TScanReason reason;
    std::int64_t startLine = 0;
    bool allVirus = false;
    if (state.Infected) {
        reason.Kind = TScanReason::TKind::LispVirus;
        reason.Start = state.Start;
        reason.Body = state.Body;
        reason.End = state.End;
        startLine = state.StartLine;
        allVirus = !state.KeptText;
    } else if (family.Found) {
        reason.Kind = TScanReason::TKind::FamilyCode;
        reason.Rule = family.Rule;
        reason.Start = {family.StartLine, ""};
        startLine = family.StartLine;
        allVirus = family.KeptNonBlankLines == 0;
    }
    if (allVirus) {
        MoveToBackup(folder, name, file, readStart, reason, context);
        return;
    }

    // Copy lines and loader lines before the cut (or anywhere, without one)
    // are removed in the same pass; those after it go with the cut.
    TDroppedLines drop;
    drop.CopyLines = state.CopyFound && (startLine == 0 || state.FirstCopyIndex < startLine - 1);
    for (std::int64_t number : family.LoaderLines)
        if (startLine == 0 || number < startLine) drop.Numbers.push_back(number);
    if (startLine == 0 && !drop.Any()) return;

    // A removal of loader lines keeps the original as its backup: a user's
    // own start-up file may load a file of the same name.
    const bool keepBackup = !drop.Numbers.empty();
    TRepairResult repair = startLine > 0
                               ? CutBack(folder, name, file, readStart, startLine, drop, context)
                               : RemoveLines(folder, name, file, readStart, drop, keepBackup, context);
    // Saved or moved meanwhile: left as it now is, for a later scan.
    if (!repair.Replaced) return context.Report(TScanAction::ChangedDuringRepair);
    // Nothing left to remove when the file was read again: a save replaced
    // what the reading pass saw.
    if (startLine == 0 && repair.Removed == 0) {
        if (!dryRun && ChangedSince(file, readStart, false)) context.Report(TScanAction::ChangedDuringRepair);
        return;
    }
    TScanEvent event = context.Base;
    event.Action = cleaned;
    event.Diff = std::move(repair.Diff);
    if (startLine > 0) {
        event.Reason = reason;
        event.Sha256 = repair.TailSha256;
        event.BackupPath = BackupPath(path, name);
        context.Log.Report(event);
        event.Diff = {};
        event.BackupPath.clear();
    }
    // One line for the copy lines, one for the loader lines.
    if (drop.CopyLines) {
        event.Reason = CopyLineReason(state, startLine);
        event.Sha256 = repair.LinesSha256;
        context.Log.Report(event);
        event.Diff = {};
    }
    if (!drop.Numbers.empty()) {
        event.Reason = LoaderLineReason(drop.Numbers);
        event.Sha256 = repair.LinesSha256;
        if (startLine == 0) event.BackupPath = BackupPath(path, name);
        context.Log.Report(event);
    }
}

}  // namespace vantrel
