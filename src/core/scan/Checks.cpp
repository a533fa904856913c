// The per-file checks.
#include "scan/Checks.h"

#include "scan/FileActions.h"
#include "scan/KnownFiles.h"
#include "lisp/LispLines.h"
#include "platform/FileCursor.h"
#include "scan/SourceRepair.h"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

// How much of a file's head the first stage reads.
constexpr std::size_t kHeadBufferSize = 20;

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

void RemoveIfAbandoned(const TFoundFile& found, const TActionContext& context) {
    // Older than the walk: no repair of this scan made it. Unheld: the scan
    // that made it is gone.
    if (found.Status->ModifiedTime >= found.WalkStarted) return;
    if (found.Folder.RemoveAbandonedTempFile(found.Name, found.Status->Id))
        context.Report(TScanAction::TempRemoved);
}

// Which of the checks apply to a file, by its name and status: decided here
// only. The compiled-file check applies with the family rules on.
struct TApplies {
    TApplies(const std::string& name, const TEntryStatus& status, bool familyRules = true,
             std::span<const TKnownCompiledFile> moreCompiledFiles = {}) {
        const std::string extension = UpperExtension(name);
        VirusFileCandidate =
            (extension == ".FAS" || extension == ".SHX" || extension == ".LSP") && IsVirusSize(status.Size);
        ContainerCandidate = IsContainerName(name);
        CompiledCandidate = familyRules && (extension == ".FAS" || extension == ".VLX") &&
                            IsCompiledCandidateSize(status.Size, moreCompiledFiles);
        LispSource = extension == ".LSP" || extension == ".MNL";
        TempFile = extension == ".TMP" && IsTempFileName(name);
    }
    bool Any() const {
        return VirusFileCandidate || ContainerCandidate || CompiledCandidate || LispSource || TempFile;
    }
    // The source scanner is the first check to open the file.
    bool OnlyLispSource() const {
        return LispSource && !VirusFileCandidate && !ContainerCandidate && !CompiledCandidate;
    }
    bool VirusFileCandidate, ContainerCandidate, CompiledCandidate, LispSource, TempFile;
};

void Check(const TFoundFile& found, const TActionContext& context, const TApplies& applies) {
    const std::string& name = found.Name;
    const bool dryRun = context.Options.DryRun;
    // A dry run leaves this program's own leftovers to the next real run.
    if (applies.TempFile) {
        if (!dryRun) RemoveIfAbandoned(found, context);
        return;
    }

    std::unique_ptr<TFile> file;
    try {
        file = found.OpenFile();
    } catch (const EScanError&) {
        // The source scanner says it checks a source before it opens it: the
        // line stands above the error.
        if (applies.OnlyLispSource()) context.Report(TScanAction::Checking);
        throw;
    }
    if (!file) return;  // no longer the file the walk saw: left alone

    // Known virus files: listed size and a known head.
    if (applies.VirusFileCandidate) {
        char head[kHeadBufferSize] = {};  // bytes past the end of a short file compare as zero
        if (!dryRun) file->SetAttributes(TAttributes::ArchiveOnly).Ignore();
        context.CountRead(ReadHead(*file, head, sizeof head));
        if (int which = VirusHead(head)) {
            TScanReason reason;
            reason.Kind = TScanReason::TKind::VirusFile;
            reason.Size = found.Status->Size;
            reason.Head = which;
            DeleteVirusFile(found.Folder, name, *file, reason, context);
            return;
        }
    }

    // The disguised container.
    if (applies.ContainerCandidate) {
        std::array<char, kContainerBytes> buffer{};
        if (!dryRun) file->SetAttributes(TAttributes::ArchiveOnly).Ignore();
        std::size_t count = ReadHead(*file, buffer.data(), buffer.size());
        context.CountRead(count);
        if (count == kContainerBytes && IsContainer(buffer.data())) {
            TScanReason reason;
            reason.Kind = TScanReason::TKind::Container;
            reason.ContainerBytes = {buffer[1024], buffer[1040], buffer[1056]};
            DeleteVirusFile(found.Folder, name, *file, reason, context);
            return;
        }
    }

    // A compiled virus file of the family, known by its size and SHA-256.
    if (applies.CompiledCandidate) {
        TFileCursor cursor(*file);
        const TKnownCompiledFile* known =
            MatchKnownCompiledFile(cursor, found.Status->Size, context.Options.MoreCompiledFiles);
        context.CountRead(cursor.Offset());
        if (known) {
            TScanReason reason;
            reason.Kind = TScanReason::TKind::CompiledFile;
            reason.Rule = known->Name;
            reason.Size = known->Size != 0 ? known->Size : found.Status->Size;
            DeleteVirusFile(found.Folder, name, *file, reason, context);
            return;
        }
    }

    if (applies.LispSource) ScanLispSource(found.Folder, name, *file, context);
    file->Close();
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

std::uint64_t CheckedBytes(const std::string& name, const TEntryStatus& status) {
    const TApplies applies(name, status);
    if (applies.LispSource) return status.Size;
    if (applies.ContainerCandidate) return kContainerBytes;
    if (applies.VirusFileCandidate) return kHeadBufferSize;
    // Read whole when the family rules are on; warming it costs little when they are not.
    if (applies.CompiledCandidate) return status.Size;
    return 0;
}

TReadAheadOptions CheckReadAhead(std::size_t threads) {
    TReadAheadOptions options;
    options.Threads = threads;
    options.HeadBytes = CheckedBytes;
    return options;
}

void CheckFile(const TFileInfo& info, const TFoundFile& found, TScanLog& log, const TCheckOptions& options) {
    // A file whose status could not be read was reported by the walk; nothing
    // can be done to it safely.
    if (!found.Status) return;
    const TApplies applies(found.Name, *found.Status, options.FamilyRules, options.MoreCompiledFiles);
    // Most files of a tree are none of these: leave them without building a path.
    if (!applies.Any()) return;

    TActionContext context{log, options, {}, found.Platform};
    // Built once for the file's events: a deep folder's path is long.
    context.Base.Path.reserve(info.Dir.size() + 1 + info.Name.size());
    context.Base.Path.append(info.Dir).append(1, kPathSeparator).append(info.Name);
    context.Base.Size = found.Status->Size;
    context.Base.OwnerDomain = info.OwnerDomain;
    context.Base.OwnerName = info.OwnerName;
    context.Base.OwnerFullName = info.OwnerFullName;
    if (!options.OnFileError) return Check(found, context, applies);
    try {
        Check(found, context, applies);
    } catch (const EQuarantineRecordError&) {
        throw;
    } catch (const EScanError& error) {
        options.OnFileError(context.Base.Path, error);
    }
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
    CheckFile(info, TFoundFile{*folder, name, &status, fs.Now(), fs}, log);
    return true;
}

}  // namespace vantrel
