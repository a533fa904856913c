// TempTree: a unique temporary directory per test, built from {path, bytes}
// rows, with helpers to read files back and to collect a walk's results.
#pragma once

#include "Checks.h"
#include "DirScanUtil.h"
#include "ScanLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

struct TFileRow {
    std::string Path;   ///< relative; a path ending in "/" is a directory
    std::string Bytes;
};

/// A folder to make a TempTree in instead of the system's temporary folder.
struct TInFolder {
    std::string Base;
};

class TempTree {
public:
    explicit TempTree(std::initializer_list<TFileRow> rows = {})
        : TempTree(TInFolder{std::filesystem::temp_directory_path().string()}) {
        for (const TFileRow& row : rows) Add(row.Path, row.Bytes);
    }
    explicit TempTree(const TInFolder& folder) {
        std::string pattern = folder.Base + "/vantrel-test.XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        // Restore write permission on directories so that everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(Root, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(Root, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    /// Creates a file with `bytes` (or a directory, for a path ending in "/").
    /// An existing file is replaced by a new one, whatever its mode. Throws
    /// when the file cannot be written: a test must never run on a tree it
    /// did not get.
    void Add(const std::string& relative, const std::string& bytes = "") {
        std::filesystem::path full = Path(relative);
        if (!relative.empty() && relative.back() == '/') {
            std::filesystem::create_directories(full);
            return;
        }
        std::filesystem::create_directories(full.parent_path());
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
    }

    /// The full path of a relative one.
    std::string Path(const std::string& relative) const { return Root + "/" + relative; }

    /// The bytes of a file.
    std::string Read(const std::string& relative) const {
        std::string bytes;
        int fd = open(Path(relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return bytes;
        char buffer[1 << 16];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return bytes;
    }
    bool Exists(const std::string& relative) const {
        struct stat st;
        return lstat(Path(relative).c_str(), &st) == 0;
    }
    /// The permission bits of a file.
    unsigned Mode(const std::string& relative) const {
        struct stat st;
        if (lstat(Path(relative).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    void SetMode(const std::string& relative, unsigned mode) const {
        if (chmod(Path(relative).c_str(), mode) != 0) Fail("cannot chmod", Path(relative));
    }

    std::string Root;

private:
    [[noreturn]] static void Fail(const char* what, const std::filesystem::path& path) {
        throw std::runtime_error(std::string("TempTree: ") + what + " " + path.string() + ": " + std::strerror(errno));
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
        dir, [&](const TFileInfo& info, const TFoundFile&) { paths.push_back(info.Dir + "/" + info.Name); }, fs,
        onWalkError);
    return paths;
}

/// Walks `dir` and runs the checks on every file, as a scan does.
inline void ScanTree(const std::string& dir, TScanLog& log, TPlatform& fs = DefaultPlatform(),
                     const TWalkErrorEvent& onWalkError = {}) {
    ScanDirectory(
        dir, [&](const TFileInfo& info, const TFoundFile& found) { CheckFile(info, found, log); }, fs, onWalkError);
}

/// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace vantrel::testing
