// TempTree: a unique temporary directory per test, built from {path, bytes}
// rows, with helpers to read files back and to collect a walk's results.
#pragma once

#include "scan/Checks.h"
#include "walk/TreeWalk.h"
#include "scan/ScanLog.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

struct TFileRow {
    std::string Path;  ///< relative, with "/" between names; a path ending in "/" is a directory
    std::string Bytes;
};

/// A folder to make a TempTree in instead of the system's temporary folder.
struct TInFolder {
    std::string Base;
};

/// A path as std::filesystem takes it: the bytes are UTF-8 on every system.
inline std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

/// The permission bits a test sets or expects, as this system keeps them.
/// On Windows a file is only read-only or not: a mode without write
/// permission for its owner reads back as 0444, any other as 0666.
inline unsigned ModeSeen(unsigned mode) {
#ifdef _WIN32
    return (mode & 0200) ? 0666u : 0444u;
#else
    return mode;
#endif
}

/// The system's text for the I/O error code `code` (5: access denied, 101:
/// disk full), as messages carry it: what tests expect instead of a text of
/// one system.
inline std::string ErrorTextOf(int code) {
    return DefaultPlatform().ErrorText({code, 0});
}

class TempTree {
public:
    explicit TempTree(std::initializer_list<TFileRow> rows = {})
        : TempTree(TInFolder{Utf8Of(std::filesystem::temp_directory_path())}) {
        for (const TFileRow& row : rows) Add(row.Path, row.Bytes);
    }
    explicit TempTree(const TInFolder& folder) {
        std::string base = folder.Base;
        while (base.size() > 1 && (base.back() == '/' || base.back() == kPathSeparator)) base.pop_back();
        static std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0;; ++attempt) {
            Root = base + kPathSeparator + "vantrel-test." + std::to_string(random() % 1000000000);
            std::error_code error;
            if (std::filesystem::create_directory(FsPath(Root), error)) break;
            if (error || attempt > 100)
                throw std::runtime_error("TempTree: cannot create a folder in " + base);
        }
    }
    ~TempTree() {
        std::error_code ignored;
        // Restore write permission so that everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(FsPath(Root), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_symlink(ignored)) continue;
#ifdef _WIN32
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
#else
            if (it->is_directory(ignored)) chmod(it->path().c_str(), 0755);
#endif
        }
        std::filesystem::remove_all(FsPath(Root), ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    /// Creates a file with `bytes` (or a directory, for a path ending in "/").
    /// An existing file is replaced by a new one, whatever its mode. Throws
    /// when the file cannot be written: a test must never run on a tree it
    /// did not get.
    void Add(const std::string& relative, const std::string& bytes = "") {
        std::filesystem::path full = FsPath(Path(relative));
        if (!relative.empty() && relative.back() == '/') {
            std::filesystem::create_directories(full);
            return;
        }
        std::filesystem::create_directories(full.parent_path());
#ifdef _WIN32
        // A new file: an earlier one may be read-only.
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(full, error))) {
            std::filesystem::permissions(full, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, error);
            if (!std::filesystem::remove(full, error)) Fail("cannot replace", full);
        }
        std::ofstream out(full, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) Fail("cannot write", full);
#else
        // A new file: an earlier one may be read-only, or a link to elsewhere.
        if (unlink(full.c_str()) != 0 && errno != ENOENT) Fail("cannot replace", full);
        int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) Fail("cannot create", full);
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                close(fd);
                Fail("cannot write", full);
            }
            done += static_cast<std::size_t>(n);
        }
        if (close(fd) != 0) Fail("cannot close", full);
#endif
    }

    /// The full path of a relative one ("/" between names), with this
    /// system's separators.
    std::string Path(const std::string& relative) const {
        std::string path = Root + kPathSeparator + relative;
        std::replace(path.begin() + static_cast<std::ptrdiff_t>(Root.size()), path.end(), '/',
                     kPathSeparator);
        return path;
    }

    /// The bytes of a file.
    std::string Read(const std::string& relative) const {
        std::string bytes;
#ifdef _WIN32
        std::ifstream in(FsPath(Path(relative)), std::ios::binary);
        if (!in) return bytes;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#else
        int fd = open(Path(relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return bytes;
        char buffer[1 << 16];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        close(fd);
#endif
        return bytes;
    }
    bool Exists(const std::string& relative) const {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(FsPath(Path(relative)), error));
    }
    /// The permission bits of a file (see ModeSeen for Windows).
    unsigned Mode(const std::string& relative) const {
#ifdef _WIN32
        std::error_code error;
        const auto status = std::filesystem::symlink_status(FsPath(Path(relative)), error);
        if (error || !std::filesystem::exists(status)) return 0;
        return ModeSeen((status.permissions() & std::filesystem::perms::owner_write) !=
                                std::filesystem::perms::none
                            ? 0200u
                            : 0u);
#else
        struct stat st;
        if (lstat(Path(relative).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
#endif
    }
    /// Sets the permission bits (on Windows: read-only when the owner may not write).
    void SetMode(const std::string& relative, unsigned mode) const {
#ifdef _WIN32
        std::error_code error;
        std::filesystem::permissions(FsPath(Path(relative)),
                                     (mode & 0200) ? std::filesystem::perms::all
                                                   : std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read,
                                     error);
        if (error) throw std::runtime_error("TempTree: cannot set the mode of " + Path(relative));
#else
        if (chmod(Path(relative).c_str(), mode) != 0) Fail("cannot chmod", Path(relative));
#endif
    }

    std::string Root;

private:
    [[noreturn]] static void Fail(const char* what, const std::filesystem::path& path) {
        throw std::runtime_error(std::string("TempTree: ") + what + " " + Utf8Of(path) + ": " +
                                 std::strerror(errno));
    }
};

/// A scan log that keeps its events and their standard lines.
class TMemoryLog : public TScanLog {
public:
    void Report(const TScanEvent& event) override {
        Events.push_back(event);
        Lines.push_back(LogLine(event));
    }
    void Clear() {
        Events.clear();
        Lines.clear();
    }
    std::vector<TScanEvent> Events;
    std::vector<std::string> Lines;
};

/// Walks `dir` and returns the full paths handed to the callback, in order.
inline std::vector<std::string> WalkPaths(const std::string& dir, TPlatform& fs = DefaultPlatform(),
                                          const TWalkErrorEvent& onWalkError = {}) {
    std::vector<std::string> paths;
    ScanDirectory(
        dir,
        [&](const TFileInfo& info, const TFoundFile&) {
            paths.push_back(info.Dir + kPathSeparator + info.Name);
        },
        fs, onWalkError);
    return paths;
}

/// Walks `dir` and runs the checks on every file, as a scan does.
inline void ScanTree(const std::string& dir, TScanLog& log, TPlatform& fs = DefaultPlatform(),
                     const TWalkErrorEvent& onWalkError = {}) {
    ScanDirectory(
        dir, [&](const TFileInfo& info, const TFoundFile& found) { CheckFile(info, found, log); }, fs,
        onWalkError);
}

/// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir)))
        names.push_back(Utf8Of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace vantrel::testing
