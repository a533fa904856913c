// The actions the checks take on a file.
#include "scan/FileActions.h"

#include "base/Errors.h"

#include <algorithm>
#include <cstdint>

namespace vantrel {

namespace {
constexpr int kMaxNumberedBackups = 100000;
}  // namespace

void TActionContext::Report(TScanAction action, const TScanReason& reason, std::string sha256,
                            std::string backupPath) const {
    TScanEvent event = Base;
    event.Action = action;
    event.Reason = reason;
    event.Sha256 = std::move(sha256);
    event.BackupPath = std::move(backupPath);
    Log.Report(event);
}

void HashRange(TFile& file, std::uint64_t begin, std::uint64_t end, TSha256& hash) {
    char buffer[64 * 1024];
    while (begin < end) {
        std::size_t n = file.ReadAt(
            begin, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - begin)));
        if (n == 0) break;
        hash.Add(buffer, n);
        begin += n;
    }
}

std::string ReadWhole(TFile& file) {
    std::string bytes;
    char buffer[64 * 1024];
    for (std::size_t n; (n = file.ReadAt(bytes.size(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
}

namespace {
std::string WholeFileHash(TFile& file, const TActionContext& context) {
    TSha256 hash;
    HashRange(file, 0, UINT64_MAX, hash);
    context.CountRead(file.Status().Size);
    return hash.HexDigest();
}

// A dry run's deletion: a folder where nothing can be created or removed
// makes a real run's deletion fail, and the dry run says so.
TScanAction WouldDelete(TFolder& folder) {
    return folder.CanCreateFiles().Ok() ? TScanAction::WouldDelete : TScanAction::DeleteFailed;
}
}  // namespace

void DeleteVirusFile(TFolder& folder, const std::string& name, TFile& file, const TScanReason& reason,
                     const TActionContext& context) {
    std::string sha256 = WholeFileHash(file, context);
    if (context.Options.DryRun) return context.Report(WouldDelete(folder), reason, std::move(sha256));
    TResult result;
    if (context.Options.Quarantine) {
        TScanEvent event = context.Base;
        event.Action = TScanAction::Deleted;
        event.Reason = reason;
        event.Sha256 = sha256;
        result = context.Options.Quarantine->Take(folder, name, file, event);
    } else {
        result = folder.RemoveFile(name, file);
    }
    context.Report(result.Ok() ? TScanAction::Deleted : TScanAction::DeleteFailed, reason, std::move(sha256));
}

namespace {
constexpr std::size_t kSuffixBytes = sizeof kBackupSuffix - 1;

// `name` cut to at most `bytes` bytes where it is longer: a prefix, cut
// between characters, '~' and 12 hexadecimal digits of the whole name's hash,
// so that two long names alike at their start stay apart.
std::string Shortened(const std::string& name, std::size_t bytes) {
    constexpr std::size_t hashDigits = 12;
    if (name.size() <= bytes) return name;
    std::size_t keep = bytes - hashDigits - 1;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    TSha256 hash;
    hash.Add(name.data(), name.size());
    return name.substr(0, keep) + "~" + hash.HexDigest().substr(0, hashDigits);
}
}  // namespace

std::string BackupName(const std::string& name) {
    if (name.size() + kSuffixBytes <= kMaxNameBytes) return name + kBackupSuffix;
    // Room is kept for the number of an older backup, ".~100000~".
    return Shortened(name, kMaxNameBytes - kSuffixBytes - 9) + kBackupSuffix;
}

std::string NumberedBackupName(const std::string& backupName, int number) {
    const std::string numbered = ".~" + std::to_string(number) + "~";
    if (backupName.size() + numbered.size() <= kMaxNameBytes) return backupName + numbered;
    const std::string stem = backupName.substr(0, backupName.size() - kSuffixBytes);
    return Shortened(stem, kMaxNameBytes - kSuffixBytes - numbered.size()) + kBackupSuffix + numbered;
}

std::string BackupPath(const std::string& path, const std::string& name) {
    return path.substr(0, path.size() - std::min(path.size(), name.size())) + BackupName(name);
}

TFileVersion BeginReadForRepair(TFile& file) {
    file.HoldOffWriters();
    TFileVersion version;
    file.ReadVersion(version).Ignore();  // unread: every later comparison says changed
    return version;
}

bool ChangedSince(TFile& file, const TFileVersion& version, bool contentsOnly) {
    TFileVersion now;
    if (file.WriterWaiting() || !file.ReadVersion(now).Ok()) return true;
    if (contentsOnly) return now.Size != version.Size || now.Modified != version.Modified;
    return !(now == version);
}

TResult MakeRoomForBackup(TFolder& folder, const std::string& backupName) {
    TEntryStatus status;
    TResult result = folder.Status(backupName, status);
    if (result.Code == kIoFileNotFound) return {};
    if (!result.Ok()) return result;
    // Left in place: the backup's own rename then fails on it.
    if (status.Kind == TEntryKind::Directory) return {};
    for (int number = 1; number <= kMaxNumberedBackups; ++number) {
        result = folder.RenameNoReplace(backupName, NumberedBackupName(backupName, number));
        if (result.Code != kIoFileExists) return result;
    }
    return result;
}

namespace {
// Whether `name` still stands for the file open as `file`.
bool StillAtName(TFolder& folder, const std::string& name, const TFile& file) {
    TEntryStatus status;
    return folder.Status(name, status).Ok() && status.Id == file.Status().Id;
}
}  // namespace

void MoveToBackup(TFolder& folder, const std::string& name, TFile& file, const TFileVersion& readStart,
                  const TScanReason& reason, const TActionContext& context) {
    const std::string backupName = BackupName(name);
    const std::string backupPath = BackupPath(context.Base.Path, name);
    std::string sha256 = WholeFileHash(file, context);
    TQuarantine* const quarantine = context.Options.Quarantine;
    if (context.Options.DryRun) {
        const TScanAction action = WouldDelete(folder);
        return context.Report(action, reason, std::move(sha256),
                              action == TScanAction::WouldDelete && !quarantine ? backupPath : "");
    }
    if (!StillAtName(folder, name, file) || ChangedSince(file, readStart, false))
        return context.Report(TScanAction::ChangedDuringRepair);
    if (quarantine) {
        // Taken as the virus files are, while it is still the source as read
        // (writers held off meanwhile where the system can).
        TScanEvent event = context.Base;
        event.Action = TScanAction::Deleted;
        event.Reason = reason;
        event.Sha256 = sha256;
        const bool taken = quarantine->Take(folder, name, file, event).Ok();
        return context.Report(taken ? TScanAction::Deleted : TScanAction::DeleteFailed, reason,
                              std::move(sha256));
    }
    bool moved = MakeRoomForBackup(folder, backupName).Ok() && folder.RenameNoReplace(name, backupName).Ok();
    // A save that slipped in after the look (a new file moved instead of the
    // one read, or the one read written to): it goes back, unless a new one
    // already took the name.
    if (moved && (!StillAtName(folder, backupName, file) || ChangedSince(file, readStart, true))) {
        folder.RenameNoReplace(backupName, name).Ignore();
        return context.Report(TScanAction::ChangedDuringRepair);
    }
    context.Report(moved ? TScanAction::Deleted : TScanAction::DeleteFailed, reason, std::move(sha256),
                   moved ? backupPath : "");
}

bool ReplaceIfUnchanged(TFolder& folder, const std::string& name, TFile& original,
                        const TFileVersion& readStart, TTempFile& repaired) {
    if (!StillAtName(folder, name, original) || ChangedSince(original, readStart, false)) {
        repaired.Discard();
        return false;
    }
    // The rewrite holds every byte that stays; the original is read no more
    // and its name is taken over.
    original.ReleaseForReplace();
    return repaired.ReplaceIf(name, original.Status().Id,
                              [&](bool renamed) { return !ChangedSince(original, readStart, renamed); });
}

bool ReplaceKeepingBackup(TFolder& folder, const std::string& name, TFile& original, const std::string& path,
                          const TFileVersion& readStart, TTempFile& repaired) {
    const std::string backupName = BackupName(name);
    const std::string backupPath = BackupPath(path, name);
    // A save since the reading (in place, or a new file at the name) keeps
    // the name: the repair of what was read is dropped.
    if (!StillAtName(folder, name, original) || ChangedSince(original, readStart, false)) {
        repaired.Discard();
        return false;
    }
    if (TResult result = MakeRoomForBackup(folder, backupName); !result.Ok())
        throw EInOutError(result.Code, backupPath, result.SysError);
    TResult linked = folder.LinkNoReplace(original, backupName);
    if (linked.Ok()) {
        // The backup's name moved the change time: a write since the look
        // shows in the contents' size and time, a write from now on in any.
        TFileVersion linkedAt;
        const bool unchangedSoFar =
            !ChangedSince(original, readStart, true) && original.ReadVersion(linkedAt).Ok();
        // The backup holds the original now: its handle may go, where the
        // system cannot rename over an open file.
        original.ReleaseForReplace();
        if (unchangedSoFar && repaired.ReplaceIf(name, original.Status().Id, [&](bool renamed) {
                return !ChangedSince(original, linkedAt, renamed);
            }))
            return true;
        if (!unchangedSoFar) repaired.Discard();
        // The name holds the user's file: the backup made for the repair goes.
        folder.RemoveFile(backupName, original).Ignore();
        return false;
    }
    if (linked.Code == kIoFileExists) throw EInOutError(linked.Code, backupPath, linked.SysError);
    // Where the file cannot get a second name (no hard links on this file
    // system, or not allowed), the original itself moves to the backup name
    // and the name stays empty for a moment.
    // The link also fails when the original lost its last name meanwhile:
    // whatever stands at the name now is not the file that was read.
    TEntryStatus status;
    TResult read = folder.Status(name, status);
    if (read.Code == kIoFileNotFound || (read.Ok() && !(status.Id == original.Status().Id))) {
        repaired.Discard();
        return false;
    }
    if (!read.Ok()) throw EInOutError(read.Code, path, read.SysError);
    if (TResult moved = folder.RenameNoReplace(name, backupName); !moved.Ok())
        throw EInOutError(moved.Code, backupPath, moved.SysError);
    bool replaced = false;
    try {
        // Only into the empty name: a file saved there meanwhile stays.
        // The rename moved the change time: the contents tell.
        replaced = repaired.ReplaceIf(name, TFileId{},
                                      [&](bool) { return !ChangedSince(original, readStart, true); });
    } catch (...) {
        folder.RenameNoReplace(backupName, name).Ignore();
        throw;
    }
    if (!replaced) folder.RenameNoReplace(backupName, name).Ignore();
    return replaced;
}

bool IsTempFileName(const std::string& name) {
    static const std::string prefix = kTempPrefix, suffix = kTempSuffix;
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace vantrel
