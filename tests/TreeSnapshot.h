// What a folder holds, taken without following links: each entry's kind,
// permission bits, owner, group and bytes (a link's target), and on request
// its link count and modification and change times, so that a test can show
// that nothing in it changed.
#pragma once

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <iterator>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace vantrel::testing {

struct TEntrySnapshot {
    char Kind = '?';  // f file, d folder, l link, p FIFO, ? other
    unsigned Mode = 0;
    unsigned Owner = 0, Group = 0;
    std::uint64_t Links = 0;                 // with TSnapshotDetail::LinksAndTimes only
    std::int64_t Modified = 0, Changed = 0;  // nanoseconds since 1970, likewise
    std::string Bytes;                       // a file's bytes, a link's target
    bool operator==(const TEntrySnapshot&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TEntrySnapshot& e) {
    out << e.Kind << " " << std::oct << e.Mode << std::dec << " " << e.Owner << ":" << e.Group << " n"
        << e.Links << " m" << e.Modified << " c" << e.Changed << " " << e.Bytes.size() << " bytes";
    return out;
}

using TSnapshot = std::map<std::string, TEntrySnapshot>;  // by path relative to the folder

/// What a snapshot records beside kind, mode, owner, group and bytes. A test
/// that itself links to the files it watches leaves the link counts and
/// change times out.
enum class TSnapshotDetail { Contents, LinksAndTimes };

/// The snapshot without the change times (moving a file away and back moves
/// its change time on).
inline TSnapshot WithoutChangeTimes(TSnapshot snapshot) {
    for (auto& [path, entry] : snapshot) entry.Changed = 0;
    return snapshot;
}

/// Every entry below `dir` (not following links), by relative path.
#ifdef _WIN32
// Windows keeps no owner numbers or permission bits: the mode is 0444 for a
// read-only entry and 0666 otherwise; a link or reparse point is 'l', its
// target not read. Link counts and times are not taken.
inline TSnapshot Snapshot(const std::string& dir, TSnapshotDetail detail = TSnapshotDetail::Contents,
                          const std::string& prefix = "") {
    namespace fs = std::filesystem;
    TSnapshot out;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(std::u8string(dir.begin(), dir.end())), error)) {
        const std::u8string wide = entry.path().filename().u8string();
        const std::string name(wide.begin(), wide.end());
        const fs::file_status st = entry.symlink_status(error);
        TEntrySnapshot e;
        e.Mode = (st.permissions() & fs::perms::owner_write) != fs::perms::none ? 0666 : 0444;
        if (fs::is_symlink(st)) {
            e.Kind = 'l';
        } else if (fs::is_regular_file(st)) {
            e.Kind = 'f';
            std::ifstream in(entry.path(), std::ios::binary);
            e.Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (fs::is_directory(st)) {
            e.Kind = 'd';
            for (auto& [inner, snapshot] : Snapshot(dir + "\\" + name, detail, prefix + name + "/"))
                out[inner] = snapshot;
        }
        out[prefix + name] = e;
    }
    return out;
}
#else
inline TSnapshot Snapshot(const std::string& dir, TSnapshotDetail detail = TSnapshotDetail::Contents,
                          const std::string& prefix = "") {
    TSnapshot out;
    DIR* stream = opendir(dir.c_str());
    if (!stream) return out;
    while (dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        TEntrySnapshot e;
        e.Mode = st.st_mode & 07777;
        e.Owner = st.st_uid;
        e.Group = st.st_gid;
        if (detail == TSnapshotDetail::LinksAndTimes) {
            e.Links = st.st_nlink;
            e.Modified = st.st_mtim.tv_sec * std::int64_t{1000000000} + st.st_mtim.tv_nsec;
            e.Changed = st.st_ctim.tv_sec * std::int64_t{1000000000} + st.st_ctim.tv_nsec;
        }
        if (S_ISREG(st.st_mode)) {
            e.Kind = 'f';
            int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            char buffer[65536];
            for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
                e.Bytes.append(buffer, static_cast<std::size_t>(n));
            if (fd >= 0) close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            e.Kind = 'l';
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n > 0) e.Bytes.assign(target, static_cast<std::size_t>(n));
        } else if (S_ISFIFO(st.st_mode)) {
            e.Kind = 'p';
        } else if (S_ISDIR(st.st_mode)) {
            e.Kind = 'd';
            for (auto& [inner, snapshot] : Snapshot(path, detail, prefix + name + "/")) out[inner] = snapshot;
        }
        out[prefix + name] = e;
    }
    closedir(stream);
    return out;
}
#endif

}  // namespace vantrel::testing
