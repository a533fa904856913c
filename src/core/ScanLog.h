// The scan log: where the checks write one line per action.
#pragma once

#include <string>

namespace vantrel {

/// Fixed texts of the log; a file's line is the text followed by its full path.
inline constexpr char kLogDeleted[] = "已删除: ";
inline constexpr char kLogDeleteFailed[] = "删除失败: ";
inline constexpr char kLogChecking[] = "正检查: ";
inline constexpr char kLogCleaned[] = "已清除: ";
/// The last line of every complete or stopped scan.
inline constexpr char kLogScanComplete[] = "扫描完成";

/// A sink for log lines (UTF-8). Lines are only ever added at the end; adding
/// never fails. The window's log box, the command line and tests implement it.
class TScanLog {
public:
    virtual ~TScanLog() = default;
    virtual void Add(const std::string& line) = 0;
};

}  // namespace vantrel
