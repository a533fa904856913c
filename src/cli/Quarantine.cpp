// The quarantine: move in, restore, list.
#include "Quarantine.h"

#include "Console.h"
#include "base/Errors.h"
#include "Json.h"
#include "Output.h"
#include "base/Sha256.h"
#include "base/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace vantrel::cli {

namespace {

// The folder part and the name of a path ("a/b" -> "a", "b"; "b" -> ".", "b").
std::pair<std::string, std::string> SplitPath(std::string path) {
    while (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
    const std::size_t slash = path.rfind(kPathSeparator);
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string(1, kPathSeparator) : path.substr(0, slash), path.substr(slash + 1)};
}

std::string Octal(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

void Error(const std::string& message) {
    WriteStderr("vantrel-scan: " + message + "\n");
}

/// Where an entry's file is, by the manifest's lines.
enum class TEntryState {
    Pending,      ///< recorded before its move, which has not been settled
    Quarantined,  ///< in the quarantine
    Restored,     ///< put back at its path
    NotMoved,     ///< the move did not happen, or was undone
};

/// The word --list shows for a state, in the user's language.
const char* StateWord(TEntryState state) {
    switch (state) {
        case TEntryState::Pending: return Tr("pending");
        case TEntryState::Quarantined: return Tr("quarantined");
        case TEntryState::Restored: return Tr("restored");
        case TEntryState::NotMoved: return Tr("not moved");
    }
    return "?";
}

/// One entry of the manifest, with what later lines say of it.
struct TEntry {
    std::string Id, Path, Sha256;
    TEntryState State = TEntryState::Quarantined;
    std::uint64_t Size = 0;
    std::int64_t ModifiedTime = 0;
    std::uint32_t Mode = 0, Uid = 0, Gid = 0;
};

struct TManifest {
    std::vector<TEntry> Entries;  // in the order they were written
    std::map<std::string, std::size_t> ById;
    std::vector<std::string> Problems;  // one message per corrupt line
};

// A whole number from 0 to `most`; false for anything else (or nothing).
bool WholeNumber(const TJson* value, std::uint64_t most, std::uint64_t& out) {
    if (!value || value->Kind != TJson::TKind::Number || !(value->Number >= 0) ||
        value->Number > static_cast<double>(most) ||
        value->Number != static_cast<double>(static_cast<std::uint64_t>(value->Number)))
        return false;
    out = static_cast<std::uint64_t>(value->Number);
    return true;
}

std::string StringOf(const TJson* value) {
    return value && value->Kind == TJson::TKind::String ? value->String : std::string();
}

// Whether `text` is `count` characters of `allowed`.
bool AllOf(const std::string& text, std::size_t count, const char* allowed) {
    return text.size() == count && text.find_first_not_of(allowed) == std::string::npos;
}

// Whether `id` has the form NextId gives it: "20261214T095924Z-4631-000001".
bool IsQuarantineId(const std::string& id) {
    const char* digits = "0123456789";
    const std::size_t second = id.size() > 17 ? id.find('-', 17) : std::string::npos;
    if (second == std::string::npos || id[8] != 'T' || id[15] != 'Z' || id[16] != '-') return false;
    const std::string process = id.substr(17, second - 17), count = id.substr(second + 1);
    return AllOf(id.substr(0, 8), 8, digits) && AllOf(id.substr(9, 6), 6, digits) && !process.empty() &&
           AllOf(process, std::min<std::size_t>(process.size(), 10), digits) && count.size() >= 6 &&
           AllOf(count, std::min<std::size_t>(count.size(), 20), digits);
}

// The root of the absolute path `path` ("/"; "C:\" or "\\server\share\" on
// Windows) and the names below it; false when the path is not absolute or not
// normalised (an empty, "." or ".." name, a separator at the end).
bool SplitAbsolute(const std::string& path, std::string& root, std::vector<std::string>& names) {
#ifdef _WIN32
    if (path.size() > 3 && path[1] == ':' && path[2] == '\\' &&
        std::isalpha(static_cast<unsigned char>(path[0]))) {
        root = path.substr(0, 3);
    } else if (path.rfind("\\\\", 0) == 0) {
        const std::size_t server = path.find('\\', 2);
        const std::size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
        if (server == 2 || share == std::string::npos || share == server + 1) return false;
        root = path.substr(0, share + 1);
    } else {
        return false;
    }
    const char* forbidden = "/";
#else
    if (path.empty() || path[0] != '/') return false;
    root = "/";
    const char* forbidden = "";
#endif
    names.clear();
    for (std::size_t begin = root.size();;) {
        const std::size_t end = path.find(kPathSeparator, begin);
        std::string name = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
            (*forbidden && name.find(forbidden) != std::string::npos))
            return false;
        names.push_back(std::move(name));
        if (end == std::string::npos) return true;
        begin = end + 1;
    }
}

// Reads one "pending" or "quarantined" line into `entry`; false when a field
// is missing or not of its form.
bool ParseRecord(const TJson& json, TEntry& entry) {
    std::string root;
    std::vector<std::string> names;
    std::uint64_t mtime = 0, uid = 0, gid = 0;
    const std::string mode = StringOf(json.Get("mode"));
    const TJson* path = json.Get("path");
    if (!path || !BytesOf(*path, entry.Path) || !SplitAbsolute(entry.Path, root, names) ||
        !WholeNumber(json.Get("size"), UINT64_MAX, entry.Size) ||
        !WholeNumber(json.Get("mtime"), INT64_MAX, mtime) || !WholeNumber(json.Get("uid"), UINT32_MAX, uid) ||
        !WholeNumber(json.Get("gid"), UINT32_MAX, gid) || mode.empty() ||
        !AllOf(mode, std::min<std::size_t>(mode.size(), 11), "01234567"))
        return false;
    entry.Sha256 = StringOf(json.Get("sha256"));
    if (!AllOf(entry.Sha256, 64, "0123456789abcdef")) return false;
    entry.ModifiedTime = static_cast<std::int64_t>(mtime);
    entry.Uid = static_cast<std::uint32_t>(uid);
    entry.Gid = static_cast<std::uint32_t>(gid);
    entry.Mode = static_cast<std::uint32_t>(std::strtoul(mode.c_str(), nullptr, 8));
    return true;
}

// Reads and parses the manifest of `folder`. A line that is not whole and of
// its form is skipped, with a message in Problems: the manifest is input
// anybody could have written, and is checked as such. Throws
// EQuarantineError when it cannot be read.
TManifest ReadManifest(TFolder& folder) {
    const std::string path = folder.Path() + kPathSeparator + kManifestName;
    TEntryStatus status;
    TResult read = folder.Status(kManifestName, status);
    std::unique_ptr<TFile> file;
    if (read.Ok()) file = folder.OpenFile(kManifestName, status.Id);
    if (!file) throw EQuarantineError(TrFormat("cannot read '%s': no manifest there", {EscapePath(path)}));
    const std::string text = ReadWhole(*file);

    TManifest manifest;
    std::size_t begin = 0;
    for (std::size_t number = 1; begin < text.size(); ++number) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        TJson json;
        const std::string type = ParseJson(line, json) ? StringOf(json.Get("type")) : "";
        const std::string id = StringOf(json.Get("id"));
        bool ok = IsQuarantineId(id);
        if (ok && (type == "quarantined" || type == "pending")) {
            // "quarantined": a whole record written after the move by earlier
            // versions; "pending": written before the move, completed by a
            // "moved" or "not_moved" line.
            TEntry entry;
            entry.Id = id;
            entry.State = type == "pending" ? TEntryState::Pending : TEntryState::Quarantined;
            ok = ParseRecord(json, entry) && !manifest.ById.count(id);
            if (ok) {
                manifest.ById[id] = manifest.Entries.size();
                manifest.Entries.push_back(entry);
            }
        } else if (ok && (type == "restored" || type == "not_moved" || type == "moved")) {
            auto it = manifest.ById.find(id);
            ok = it != manifest.ById.end();
            if (ok) {
                manifest.Entries[it->second].State = type == "restored" ? TEntryState::Restored
                                                     : type == "moved"  ? TEntryState::Quarantined
                                                                        : TEntryState::NotMoved;
            }
        } else {
            ok = false;
        }
        if (!ok)
            manifest.Problems.push_back(EscapePath(path) + ":" + std::to_string(number) + ": " +
                                        Tr("corrupt entry, skipped"));
    }
    return manifest;
}

// The folder above `path`, for messages.
std::string ParentPath(const std::string& path) {
    const auto [parent, name] = SplitPath(path);
    if (parent == "." || name == "." || name == "..") return path + kPathSeparator + "..";
    return parent;
}

// Refuses the quarantine `dir` when the entry `name` of `at` (`at` itself
// when empty), shown as `path`, belongs to another account or others may
// write to it; a folder `above` the quarantine may be the system's, and
// writable by others when sticky (as /tmp is). Throws EQuarantineError.
void CheckOwner(TPlatform& fs, TFolder& at, const std::string& name, const std::string& path, bool above,
                const std::string& dir) {
    TOwnership owner;
    const TResult read = at.Ownership(name, owner);
    std::string why;
    if (!read.Ok())
        why = TrFormat("cannot tell who owns '%s': %s", {EscapePath(path), fs.ErrorText(read)});
    else if (!owner.OwnedByUser && !(above && owner.OwnedBySystem))
        why = TrFormat("'%s' belongs to another user", {EscapePath(path)});
    else if (owner.OthersMayWrite && !(above && owner.Sticky))
        why = TrFormat(
            above ? N_("'%s' is writable by others and not sticky") : N_("'%s' is writable by others"),
            {EscapePath(path)});
    if (!why.empty())
        throw EQuarantineError(TrFormat("refusing the quarantine '%s': %s", {EscapePath(dir), why}));
}

// Checks each folder above `folder` (at `path`) up to the root as a folder
// above the quarantine `dir`. Throws EQuarantineError.
void CheckFoldersAbove(TPlatform& fs, TFolder& folder, const std::string& path, const std::string& dir) {
    std::unique_ptr<TFolder> held;
    TFolder* at = &folder;
    for (std::string above = ParentPath(path);; above = ParentPath(above)) {
        TResult why;
        std::unique_ptr<TFolder> parent = at->OpenParent(above, why);
        if (!parent)
            throw EQuarantineError(
                TrFormat("refusing the quarantine '%s': cannot open '%s': %s",
                         {EscapePath(dir), EscapePath(above), fs.ErrorText(why.Ok() ? TResult{2, 0} : why)}));
        if (parent->Id() == at->Id()) return;  // the root
        CheckOwner(fs, *parent, "", above, true, dir);
        held = std::move(parent);
        at = held.get();
    }
}

// Refuses a quarantine another account could change: the folder and its
// manifest must be the user's own and writable by nobody else, and each
// folder above them the user's or the system's, writable by nobody else
// unless sticky. Throws EQuarantineError.
void CheckOwnership(TPlatform& fs, TFolder& folder, const std::string& dir) {
    CheckOwner(fs, folder, "", dir, false, dir);
    TEntryStatus manifest;
    if (folder.Status(kManifestName, manifest).Code != kIoFileNotFound)
        CheckOwner(fs, folder, kManifestName, dir + kPathSeparator + kManifestName, false, dir);
    CheckFoldersAbove(fs, folder, dir, dir);
}

// Opens the folder that holds `path` (absolute, normalised) from the root
// down, one name at a time and never through a link, as the scan walks; gives
// the file's own name in `name`. Throws EQuarantineError naming the part of
// the path that is no folder now.
std::unique_ptr<TFolder> OpenFolderOf(TPlatform& fs, const std::string& path, std::string& name) {
    std::string root;
    std::vector<std::string> names;
    if (!SplitAbsolute(path, root, names)) throw EQuarantineError(Tr("not an absolute path"));
    TResult why;
    std::unique_ptr<TFolder> folder = fs.OpenFolder(root, why);
    if (!folder)
        throw EQuarantineError(TrFormat("'%s' cannot be opened: %s", {EscapePath(root), fs.ErrorText(why)}));
    std::string at = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        at += (i == 0 ? "" : std::string(1, kPathSeparator)) + names[i];
        TEntryStatus status;
        const TResult read = folder->Status(names[i], status);
        std::unique_ptr<TFolder> next;
        if (read.Ok() && status.Kind == TEntryKind::Directory) next = folder->OpenFolder(names[i], at, why);
        if (!next) {
            const std::string shown = EscapePath(at);
            std::string what = TrFormat("'%s' is not a folder now", {shown});
            if (!read.Ok())
                what = read.Code == kIoFileNotFound
                           ? TrFormat("'%s' is gone", {shown})
                           : TrFormat("'%s' cannot be read: %s", {shown, fs.ErrorText(read)});
            else if (status.Kind == TEntryKind::Other)
                what = TrFormat("'%s' is a link or a special file now", {shown});
            else if (status.Kind == TEntryKind::Directory && !why.Ok())
                what = TrFormat("'%s' cannot be opened: %s", {shown, fs.ErrorText(why)});
            throw EQuarantineError(what);
        }
        folder = std::move(next);
    }
    name = names.back();
    return folder;
}

// Whether the entry `name` of `folder` is a regular file with the entry's
// size and SHA-256; leaves it open in `file`. Throws EInOutError.
bool HoldsBytesOf(TFolder& folder, const std::string& name, const TEntry& entry,
                  std::unique_ptr<TFile>& file) {
    TEntryStatus status;
    if (!folder.Status(name, status).Ok() || status.Kind != TEntryKind::File || status.Size != entry.Size)
        return false;
    file = folder.OpenFile(name, status.Id);
    if (!file || file->Status().Size != entry.Size) return false;
    TSha256 hash;
    HashRange(*file, 0, UINT64_MAX, hash);
    return hash.HexDigest() == entry.Sha256;
}

void Append(TAppendFile& manifest, const std::string& line) {
    manifest.Write(line.data(), line.size());
    manifest.Sync();
}

// Settles the entries of a run that ended while it moved them (still
// "pending"), by what is on disk, and removes the temporary files such a
// run left in the quarantine. The original still whole at its path: the move
// is undone (a whole copy under the id removed). Otherwise the whole copy
// under its id, or left under a temporary name, completes it. Neither: the
// file is not in the quarantine. Called with the manifest locked, so that no
// running move is taken for one that ended. Throws EInOutError when the
// manifest cannot be written.
void SettlePending(TPlatform& fs, TFolder& quarantine, TAppendFile& log, TManifest& manifest) {
    std::vector<TDirEntry> listing;
    std::vector<std::string> temps;
    if (quarantine.List(listing).Ok())
        for (const TDirEntry& entry : listing)
            if (IsTempFileName(entry.Name)) temps.push_back(entry.Name);
    for (TEntry& entry : manifest.Entries) {
        if (entry.State != TEntryState::Pending) continue;
        std::unique_ptr<TFile> copy, original;
        bool whole = false, there = false;
        try {
            whole = HoldsBytesOf(quarantine, entry.Id, entry, copy);
        } catch (const EInOutError&) {
        }
        try {
            std::string name;
            std::unique_ptr<TFolder> folder = OpenFolderOf(fs, entry.Path, name);
            there = HoldsBytesOf(*folder, name, entry, original);
        } catch (const EQuarantineError&) {
        } catch (const EInOutError&) {
        }
        for (std::size_t i = 0; !there && !whole && i < temps.size(); ++i) {
            std::unique_ptr<TFile> temp;
            try {
                whole = HoldsBytesOf(quarantine, temps[i], entry, temp) &&
                        quarantine.RenameNoReplace(temps[i], entry.Id).Ok();
            } catch (const EInOutError&) {
            }
            if (whole) temps.erase(temps.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::string note;
        if (there && whole && !quarantine.RemoveFile(entry.Id, *copy).Ok()) {
            Error(entry.Id + ": " + EscapePath(entry.Path) + ": " + Tr("an unfinished move, left as it is"));
            continue;
        }
        if (there) {
            entry.State = TEntryState::NotMoved;
            note = Tr("undone; the file is at its path");
        } else if (whole) {
            entry.State = TEntryState::Quarantined;
            note = Tr("completed; the file is in the quarantine");
        } else {
            entry.State = TEntryState::NotMoved;
            note = Tr("the file is neither at its path nor in the quarantine");
        }
        Append(log, std::string("{\"type\":\"") +
                        (entry.State == TEntryState::Quarantined ? "moved" : "not_moved") +
                        "\",\"id\":" + JsonString(entry.Id) + "}\n");
        Error(entry.Id + ": " + EscapePath(entry.Path) + ": " + TrFormat("an unfinished move: %s", {note}));
    }
    for (const std::string& name : temps) {
        TEntryStatus status;
        if (quarantine.Status(name, status).Ok()) quarantine.RemoveAbandonedTempFile(name, status.Id);
    }
}

// Releases the manifest's lock when it goes out of scope.
struct TManifestLock {
    explicit TManifestLock(TAppendFile& manifest) : Manifest(manifest) { Manifest.Lock(); }
    ~TManifestLock() { Manifest.Unlock(); }
    TAppendFile& Manifest;
};

// An existing quarantine opened for --restore and --list: checked, its
// manifest locked (until the manifest is closed) and read, unfinished moves
// settled. Throws EQuarantineError.
struct TOpenQuarantine {
    std::unique_ptr<TFolder> Folder;
    std::unique_ptr<TAppendFile> Log;
    TManifest Manifest;

    TOpenQuarantine(TPlatform& fs, const std::string& dir) {
        TResult why;
        Folder = fs.OpenFolder(dir, why);
        if (!Folder)
            throw EQuarantineError(
                TrFormat("cannot open the quarantine '%s': %s", {EscapePath(dir), fs.ErrorText(why)}));
        CheckOwnership(fs, *Folder, dir);
        TEntryStatus status;
        if (!Folder->Status(kManifestName, status).Ok())
            throw EQuarantineError(TrFormat("cannot read '%s': no manifest there",
                                            {EscapePath(dir + kPathSeparator + kManifestName)}));
        try {
            Log = Folder->OpenForAppend(kManifestName);
            Log->Lock();
            Manifest = ReadManifest(*Folder);
            for (const std::string& problem : Manifest.Problems) Error(problem);
            SettlePending(fs, *Folder, *Log, Manifest);
        } catch (const EInOutError& error) {
            throw EQuarantineError(TrFormat(
                "cannot use '%s': %s", {EscapePath(error.Path), fs.ErrorText({error.Code, error.SysError})}));
        }
    }
};

// A column of --list, heading and rows alike: `text` filled with blanks to
// `width` terminal columns (a Chinese character takes two), on its right or,
// for a number, on its left; then two blanks.
std::string ListColumn(const std::string& text, std::size_t width, bool number = false) {
    const std::string fill(Columns(text) < width ? width - Columns(text) : 0, ' ');
    return (number ? fill + text : text + fill) + "  ";
}

}  // namespace

TQuarantineFolder::TQuarantineFolder(TPlatform& fs, const std::string& dir, std::int64_t scanTime)
    : ScanTime_(scanTime) {
    const auto [parentPath, name] = SplitPath(dir);
    TResult why;
    std::unique_ptr<TFolder> parent = fs.OpenFolder(parentPath, why);
    if (parent) Folder_ = parent->MakeFolder(name, dir, why);
    if (!Folder_)
        throw EQuarantineError(
            TrFormat("cannot create the quarantine folder '%s': %s", {EscapePath(dir), fs.ErrorText(why)}));
    CheckOwnership(fs, *Folder_, dir);
    try {
        Manifest_ = Folder_->OpenForAppend(kManifestName);
        TManifestLock lock(*Manifest_);
        TManifest manifest = ReadManifest(*Folder_);
        SettlePending(fs, *Folder_, *Manifest_, manifest);
    } catch (const EInOutError& error) {
        throw EQuarantineError(TrFormat(
            "cannot open '%s': %s", {EscapePath(error.Path), fs.ErrorText({error.Code, error.SysError})}));
    }
    // Ids sort by the scan that made them; the process number keeps two scans
    // of the same second apart.
    std::string time = IsoTime(scanTime);
    std::string compact;
    for (char c : time)
        if (c != '-' && c != ':') compact += c;
    IdPrefix_ = compact + "-" + std::to_string(ProcessId()) + "-";
}

std::unique_ptr<TFolder> CheckQuarantineFolder(TPlatform& fs, const std::string& dir) {
    const auto [parentPath, name] = SplitPath(dir);
    TResult why;
    std::unique_ptr<TFolder> parent = fs.OpenFolder(parentPath, why), folder;
    TEntryStatus status;
    if (parent && parent->Status(name, status).Code == kIoFileNotFound)
        why = parent->CanCreateFiles();
    else if (parent)
        folder = parent->MakeFolder(name, dir, why);  // something stands at the name: nothing is made
    if (!folder && !why.Ok())
        throw EQuarantineError(
            TrFormat("cannot create the quarantine folder '%s': %s", {EscapePath(dir), fs.ErrorText(why)}));
    if (folder) {
        CheckOwnership(fs, *folder, dir);
    } else {
        // To be made in `parent`: the folders it would be in are checked.
        CheckOwner(fs, *parent, "", parentPath, true, dir);
        CheckFoldersAbove(fs, *parent, parentPath, dir);
    }
    return folder;
}

std::string TQuarantineFolder::NextId() {
    char number[16];
    std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(++Count_));
    return IdPrefix_ + number;
}

std::string TQuarantineFolder::AbsolutePath(const std::string& path) const {
    if (path.size() > Directory_.size() && path.compare(0, Directory_.size(), Directory_) == 0 &&
        path[Directory_.size()] == kPathSeparator)
        return Absolute_ + path.substr(Directory_.size());
    return path;
}

TResult TQuarantineFolder::Take(TFolder& folder, const std::string& name, TFile& file,
                                const TScanEvent& event) {
    std::string id = NextId();
    TEntryStatus taken;
    while (Folder_->Status(id, taken).Code != kIoFileNotFound) id = NextId();  // never over an entry there
    const TEntryStatus& status = file.Status();
    const std::string line =
        "{\"type\":\"pending\",\"id\":" + JsonString(id) +
        ",\"path\":" + JsonBytes(AbsolutePath(event.Path)) + ",\"size\":" + std::to_string(status.Size) +
        ",\"sha256\":\"" + event.Sha256 + "\",\"mode\":\"" + Octal(status.Mode) +
        "\",\"uid\":" + std::to_string(status.OwnerId) + ",\"gid\":" + std::to_string(status.GroupId) +
        ",\"owner\":" + OwnerJson(event) + ",\"mtime\":" + std::to_string(status.ModifiedTime) +
        ",\"reason\":" + ReasonJson(event.Reason) + ",\"scan_time\":\"" + IsoTime(ScanTime_) + "\"}\n";
    // The record is on stable storage before the file leaves its place, and
    // says how the move ended after it; a run that ends in between leaves it
    // pending, for the next run on the quarantine to settle. A failure to
    // write ends the scan. Under the lock, no other run settles it meanwhile.
    TManifestLock lock(*Manifest_);
    try {
        Append(*Manifest_, line);
        const TResult moved = folder.MoveToFolder(name, file, *Folder_, id);
        Append(*Manifest_, std::string("{\"type\":\"") + (moved.Ok() ? "moved" : "not_moved") +
                               "\",\"id\":" + JsonString(id) + "}\n");
        return moved;
    } catch (const EInOutError& error) {
        throw EQuarantineRecordError(error.Code, error.Path, error.SysError);
    }
}

int RestoreQuarantine(TPlatform& fs, const std::string& dir, const std::vector<std::string>& ids) {
    std::unique_ptr<TOpenQuarantine> open;
    try {
        open = std::make_unique<TOpenQuarantine>(fs, dir);
    } catch (const EQuarantineError& error) {
        Error(error.what());
        return 2;
    }
    TFolder& quarantine = *open->Folder;
    TManifest& manifest = open->Manifest;
    bool failed = !manifest.Problems.empty();
    std::vector<TEntry*> chosen;
    if (ids.empty()) {
        for (TEntry& entry : manifest.Entries)
            if (entry.State == TEntryState::Quarantined) chosen.push_back(&entry);
    } else {
        for (const std::string& id : ids) {
            auto it = manifest.ById.find(id);
            if (it == manifest.ById.end()) {
                Error(EscapePath(id) + ": " + Tr("no such entry in the quarantine"));
                failed = true;
            } else {
                chosen.push_back(&manifest.Entries[it->second]);
            }
        }
    }
    for (TEntry* entry : chosen) {
        const std::string shown = EscapePath(entry->Id) + ": " + EscapePath(entry->Path);
        auto refuse = [&](const std::string& why) {
            Error(shown + ": " + TrFormat("%s; left in the quarantine", {why}));
            failed = true;
        };
        if (entry->State == TEntryState::Restored) {
            // Asked for again: nothing is left to do, and nothing failed.
            Error(shown + ": " + Tr("restored already; skipped"));
            continue;
        }
        TEntryStatus status;
        if (entry->State != TEntryState::Quarantined || !quarantine.Status(entry->Id, status).Ok() ||
            status.Kind != TEntryKind::File) {
            refuse(Tr("not in the quarantine"));
            continue;
        }
        std::string name;
        std::unique_ptr<TFolder> target;
        try {
            target = OpenFolderOf(fs, entry->Path, name);
        } catch (const EQuarantineError& error) {
            refuse(error.what());
            continue;
        }
        TEntryStatus there;
        if (target->Status(name, there).Code != kIoFileNotFound) {
            refuse(Tr("something stands at the path now"));
            continue;
        }
        // The bytes are the manifest's before anything moves.
        std::unique_ptr<TFile> file;
        bool same = false;
        try {
            same = HoldsBytesOf(quarantine, entry->Id, *entry, file);
        } catch (const EInOutError& error) {
            refuse(error.what());
            continue;
        }
        if (!same) {
            refuse(Tr("its bytes differ from the manifest's size and SHA-256"));
            continue;
        }
        TResult moved = quarantine.MoveToFolder(entry->Id, *file, *target, name);
        if (moved.Code == kIoFileExists) {
            refuse(Tr("something stands at the path now"));
            continue;
        }
        if (!moved.Ok()) {
            refuse(fs.ErrorText(moved));
            continue;
        }
        entry->State = TEntryState::Restored;  // an id given again is restored already
        try {
            Append(*open->Log, "{\"type\":\"restored\",\"id\":" + JsonString(entry->Id) + ",\"time\":\"" +
                                   IsoTime(fs.Now()) + "\"}\n");
        } catch (const EInOutError& error) {
            Error(shown + ": " +
                  TrFormat("restored, but the manifest could not record it: %s", {error.what()}));
            failed = true;
        }
        try {
            WriteLine(TrFormat("restored %s", {shown}));
        } catch (const EOutputFailed&) {
            failed = true;
        }
        if (target->Status(name, there).Ok() &&
            (there.Mode != entry->Mode || there.OwnerId != entry->Uid || there.GroupId != entry->Gid)) {
            Error(shown + ": " +
                  TrFormat("restored with mode %s owner %s group %s (was %s %s %s)",
                           {Octal(there.Mode), std::to_string(there.OwnerId), std::to_string(there.GroupId),
                            Octal(entry->Mode), std::to_string(entry->Uid), std::to_string(entry->Gid)}));
            failed = true;
        }
    }
    return failed ? 2 : 0;
}

int ListQuarantine(TPlatform& fs, const std::string& dir) {
    std::unique_ptr<TOpenQuarantine> open;
    try {
        open = std::make_unique<TOpenQuarantine>(fs, dir);
    } catch (const EQuarantineError& error) {
        Error(error.what());
        return 2;
    }
    const TManifest& manifest = open->Manifest;
    try {
        // The headings and the states in the user's language, the columns
        // aligned all the same.
        WriteLine(ListColumn(Tr("ID"), 31) + ListColumn(Tr("STATE"), 11) + ListColumn(Tr("SIZE"), 10, true) +
                  ListColumn(Tr("MODIFIED"), 20) + Tr("PATH"));
        for (const TEntry& entry : manifest.Entries)
            WriteLine(ListColumn(EscapePath(entry.Id), 31) + ListColumn(StateWord(entry.State), 11) +
                      ListColumn(std::to_string(entry.Size), 10, true) +
                      ListColumn(IsoTime(entry.ModifiedTime), 20) + EscapePath(entry.Path));
    } catch (const EOutputFailed&) {
        Error(Tr("cannot write the list to standard output"));
        return 2;
    }
    return manifest.Problems.empty() ? 0 : 2;
}

}  // namespace vantrel::cli
