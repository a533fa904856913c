// The quarantine: move in, restore, list.
#include "Quarantine.h"

#include "Console.h"
#include "Json.h"
#include "Output.h"
#include "Sha256.h"

#include <cstdio>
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

/// One entry of the manifest, with what later lines say of it.
struct TEntry {
    std::string Id, Path, Sha256, State = "quarantined";
    std::uint64_t Size = 0;
    std::int64_t ModifiedTime = 0;
    std::uint32_t Mode = 0, Uid = 0, Gid = 0;
};

struct TManifest {
    std::vector<TEntry> Entries;  // in the order they were written
    std::map<std::string, std::size_t> ById;
    bool Corrupt = false;
};

std::uint64_t NumberOf(const TJson* value) {
    return value && value->Kind == TJson::TKind::Number && value->Number >= 0
               ? static_cast<std::uint64_t>(value->Number)
               : 0;
}

std::string StringOf(const TJson* value) {
    return value && value->Kind == TJson::TKind::String ? value->String : std::string();
}

// Reads and parses the manifest of `folder`; a corrupt line is reported with
// its number and skipped. Throws EQuarantineError when it cannot be read.
TManifest ReadManifest(TFolder& folder) {
    const std::string path = folder.Path() + kPathSeparator + kManifestName;
    TEntryStatus status;
    TResult read = folder.Status(kManifestName, status);
    std::unique_ptr<TFile> file;
    if (read.Ok()) file = folder.OpenFile(kManifestName, status.Id);
    if (!file) throw EQuarantineError("cannot read '" + EscapePath(path) + "': no manifest there");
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
        bool ok = !id.empty() && id.find(kPathSeparator) == std::string::npos;
        if (ok && type == "quarantined") {
            TEntry entry;
            entry.Id = id;
            entry.Sha256 = StringOf(json.Get("sha256"));
            entry.Size = NumberOf(json.Get("size"));
            entry.ModifiedTime = static_cast<std::int64_t>(NumberOf(json.Get("mtime")));
            entry.Mode =
                static_cast<std::uint32_t>(std::strtoul(StringOf(json.Get("mode")).c_str(), nullptr, 8));
            entry.Uid = static_cast<std::uint32_t>(NumberOf(json.Get("uid")));
            entry.Gid = static_cast<std::uint32_t>(NumberOf(json.Get("gid")));
            const TJson* pathJson = json.Get("path");
            ok = pathJson && BytesOf(*pathJson, entry.Path) && !entry.Path.empty() &&
                 entry.Sha256.size() == 64 && !manifest.ById.count(id);
            if (ok) {
                manifest.ById[id] = manifest.Entries.size();
                manifest.Entries.push_back(entry);
            }
        } else if (ok && (type == "restored" || type == "not_moved")) {
            auto it = manifest.ById.find(id);
            ok = it != manifest.ById.end();
            if (ok) manifest.Entries[it->second].State = type == "restored" ? "restored" : "not moved";
        } else {
            ok = false;
        }
        if (!ok) {
            Error(EscapePath(path) + ":" + std::to_string(number) + ": corrupt entry, skipped");
            manifest.Corrupt = true;
        }
    }
    return manifest;
}

std::unique_ptr<TFolder> OpenQuarantine(TPlatform& fs, const std::string& dir) {
    TResult why;
    std::unique_ptr<TFolder> folder = fs.OpenFolder(dir, why);
    if (!folder)
        throw EQuarantineError("cannot open the quarantine '" + EscapePath(dir) + "': " + fs.ErrorText(why));
    return folder;
}

void AppendRecord(TFolder& folder, const std::string& line) {
    std::unique_ptr<TAppendFile> manifest = folder.OpenForAppend(kManifestName);
    manifest->Write(line.data(), line.size());
    manifest->Sync();
}

}  // namespace

std::string IsoTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    UtcTime(t, tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

TQuarantineFolder::TQuarantineFolder(TPlatform& fs, const std::string& dir, std::int64_t scanTime)
    : ScanTime_(scanTime) {
    const auto [parentPath, name] = SplitPath(dir);
    TResult why;
    std::unique_ptr<TFolder> parent = fs.OpenFolder(parentPath, why);
    if (parent) Folder_ = parent->MakeFolder(name, dir, why);
    if (!Folder_)
        throw EQuarantineError("cannot create the quarantine folder '" + EscapePath(dir) +
                               "': " + fs.ErrorText(why));
    try {
        Manifest_ = Folder_->OpenForAppend(kManifestName);
    } catch (const EInOutError& error) {
        throw EQuarantineError("cannot open '" + EscapePath(error.Path) +
                               "': " + fs.ErrorText({error.Code, error.SysError}));
    }
    // Ids sort by the scan that made them; the process number keeps two scans
    // of the same second apart.
    std::string time = IsoTime(scanTime);
    std::string compact;
    for (char c : time)
        if (c != '-' && c != ':') compact += c;
    IdPrefix_ = compact + "-" + std::to_string(ProcessId()) + "-";
}

std::string TQuarantineFolder::NextId() {
    char number[16];
    std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(++Count_));
    return IdPrefix_ + number;
}

TResult TQuarantineFolder::Take(TFolder& folder, const std::string& name, TFile& file,
                                const TScanEvent& event) {
    std::string id = NextId();
    TEntryStatus taken;
    while (Folder_->Status(id, taken).Code != 2) id = NextId();  // never over an entry there
    const TEntryStatus& status = file.Status();
    const std::string line =
        "{\"type\":\"quarantined\",\"id\":" + JsonString(id) + ",\"path\":" + JsonBytes(event.Path) +
        ",\"size\":" + std::to_string(status.Size) + ",\"sha256\":\"" + event.Sha256 + "\",\"mode\":\"" +
        Octal(status.Mode) + "\",\"uid\":" + std::to_string(status.OwnerId) +
        ",\"gid\":" + std::to_string(status.GroupId) + ",\"owner\":" + OwnerJson(event) +
        ",\"mtime\":" + std::to_string(status.ModifiedTime) + ",\"reason\":" + ReasonJson(event.Reason) +
        ",\"scan_time\":\"" + IsoTime(ScanTime_) + "\"}\n";
    // On stable storage before the file leaves its place; a failure ends the scan.
    Manifest_->Write(line.data(), line.size());
    Manifest_->Sync();
    TResult moved = folder.MoveToFolder(name, file, *Folder_, id);
    if (!moved.Ok()) {
        const std::string note = "{\"type\":\"not_moved\",\"id\":" + JsonString(id) + "}\n";
        Manifest_->Write(note.data(), note.size());
        Manifest_->Sync();
    }
    return moved;
}

int RestoreQuarantine(TPlatform& fs, const std::string& dir, const std::vector<std::string>& ids) {
    std::unique_ptr<TFolder> quarantine;
    TManifest manifest;
    try {
        quarantine = OpenQuarantine(fs, dir);
        manifest = ReadManifest(*quarantine);
    } catch (const EQuarantineError& error) {
        Error(error.what());
        return 2;
    }
    bool failed = manifest.Corrupt;
    std::vector<const TEntry*> chosen;
    if (ids.empty()) {
        for (const TEntry& entry : manifest.Entries)
            if (entry.State == "quarantined") chosen.push_back(&entry);
    } else {
        for (const std::string& id : ids) {
            auto it = manifest.ById.find(id);
            if (it == manifest.ById.end()) {
                Error(EscapePath(id) + ": no such entry in the quarantine");
                failed = true;
            } else {
                chosen.push_back(&manifest.Entries[it->second]);
            }
        }
    }
    for (const TEntry* entry : chosen) {
        const std::string shown = entry->Id + ": " + EscapePath(entry->Path);
        auto refuse = [&](const std::string& why) {
            Error(shown + ": " + why + "; left in the quarantine");
            failed = true;
        };
        TEntryStatus status;
        if (!quarantine->Status(entry->Id, status).Ok() || status.Kind != TEntryKind::File) {
            refuse(entry->State == "restored" ? "restored already" : "not in the quarantine");
            continue;
        }
        const auto [folderPath, name] = SplitPath(entry->Path);
        TResult why;
        std::unique_ptr<TFolder> target = fs.OpenFolder(folderPath, why);
        if (!target) {
            refuse("its folder cannot be opened: " + fs.ErrorText(why));
            continue;
        }
        TEntryStatus there;
        if (target->Status(name, there).Code != 2) {
            refuse("something stands at the path now");
            continue;
        }
        std::unique_ptr<TFile> file;
        try {
            file = quarantine->OpenFile(entry->Id, status.Id);
        } catch (const EInOutError& error) {
            refuse(error.what());
            continue;
        }
        TSha256 hash;
        if (file) HashRange(*file, 0, UINT64_MAX, hash);
        if (!file || hash.HexDigest() != entry->Sha256) {
            refuse("its bytes differ from the manifest's SHA-256");
            continue;
        }
        TResult moved = quarantine->MoveToFolder(entry->Id, *file, *target, name);
        if (moved.Code == 80) {
            refuse("something stands at the path now");
            continue;
        }
        if (!moved.Ok()) {
            refuse(fs.ErrorText(moved));
            continue;
        }
        try {
            AppendRecord(*quarantine, "{\"type\":\"restored\",\"id\":" + JsonString(entry->Id) +
                                          ",\"time\":\"" + IsoTime(fs.Now()) + "\"}\n");
        } catch (const EInOutError& error) {
            Error(shown + ": restored, but the manifest could not record it: " + std::string(error.what()));
            failed = true;
        }
        try {
            WriteLine("restored " + shown);
        } catch (const EOutputFailed&) {
            failed = true;
        }
        if (target->Status(name, there).Ok() &&
            (there.Mode != entry->Mode || there.OwnerId != entry->Uid || there.GroupId != entry->Gid)) {
            Error(shown + ": restored with mode " + Octal(there.Mode) + " owner " +
                  std::to_string(there.OwnerId) + " group " + std::to_string(there.GroupId) + " (was " +
                  Octal(entry->Mode) + " " + std::to_string(entry->Uid) + " " + std::to_string(entry->Gid) +
                  ")");
            failed = true;
        }
    }
    return failed ? 2 : 0;
}

int ListQuarantine(TPlatform& fs, const std::string& dir) {
    TManifest manifest;
    try {
        std::unique_ptr<TFolder> quarantine = OpenQuarantine(fs, dir);
        manifest = ReadManifest(*quarantine);
    } catch (const EQuarantineError& error) {
        Error(error.what());
        return 2;
    }
    try {
        char line[256];
        std::snprintf(line, sizeof line, "%-31s  %-11s  %10s  %-20s  %s", "ID", "STATE", "SIZE", "MODIFIED",
                      "PATH");
        WriteLine(line);
        for (const TEntry& entry : manifest.Entries) {
            std::snprintf(line, sizeof line, "%-31s  %-11s  %10llu  %-20s  ", entry.Id.c_str(),
                          entry.State.c_str(), static_cast<unsigned long long>(entry.Size),
                          IsoTime(entry.ModifiedTime).c_str());
            WriteLine(line + EscapePath(entry.Path));
        }
    } catch (const EOutputFailed&) {
        Error("cannot write the list to standard output");
        return 2;
    }
    return manifest.Corrupt ? 2 : 0;
}

}  // namespace vantrel::cli
