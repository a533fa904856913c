// TempTree: a unique temporary directory per test, built from {path, bytes}
// rows, with helpers to read files back and to collect a walk's results.
#pragma once

#include "DirScanUtil.h"
#include "ScanLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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

class TempTree {
public:
    explicit TempTree(std::initializer_list<TFileRow> rows = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
        for (const TFileRow& row : rows) Add(row.Path, row.Bytes);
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
    /// A file already there is replaced, whatever its mode: a table case may
    /// leave a read-only file behind, which only root could write through.
    /// Throws when the file cannot be written, so that a test never goes on
    /// with the bytes of an earlier case.
    void Add(const std::string& relative, const std::string& bytes = "") {
        std::filesystem::path full = Path(relative);
        if (!relative.empty() && relative.back() == '/') {
            std::filesystem::create_directories(full);
            return;
        }
        std::filesystem::create_directories(full.parent_path());
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(full))) std::filesystem::remove(full);
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("TempTree: cannot write " + full.string());
    }

    /// The full path of a relative one.
    std::string Path(const std::string& relative) const { return Root + "/" + relative; }

    /// The bytes of a file.
    std::string Read(const std::string& relative) const {
        std::ifstream in(Path(relative), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    void SetMode(const std::string& relative, unsigned mode) const { chmod(Path(relative).c_str(), mode); }

    std::string Root;
};

/// A scan log that keeps its lines.
class TMemoryLog : public TScanLog {
public:
    void Report(const TScanEvent& event) override {
        Events.push_back(event);
        Lines.push_back(LogLine(event));
    }
    std::vector<TScanEvent> Events;
    std::vector<std::string> Lines;
};

/// Walks `dir` and returns the full paths handed to the callback, in order.
inline std::vector<std::string> WalkPaths(const std::string& dir, TPlatform& fs = DefaultPlatform()) {
    std::vector<std::string> paths;
    ScanDirectory(dir, [&](const TFileInfo& info, const TFoundFile&) { paths.push_back(info.Dir + "/" + info.Name); }, fs);
    return paths;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace vantrel::testing
