// The scan log: what the checks report, one event per action, as data. Each
// front end turns events into its own lines (LogLine gives the standard text).
#pragma once

#include <string>

namespace vantrel {

/// Fixed texts of the log; a file's line is the text followed by its full path.
inline constexpr char kLogDeleted[] = "已删除: ";
inline constexpr char kLogDeleteFailed[] = "删除失败: ";
inline constexpr char kLogChecking[] = "正检查: ";
inline constexpr char kLogCleaned[] = "已清除: ";
inline constexpr char kLogTempRemoved[] = "已删除临时文件: ";
/// The last line of every complete or stopped scan.
inline constexpr char kLogScanComplete[] = "扫描完成";

/// What happened to a file.
enum class TScanAction {
    Checking,      ///< a LISP source is being examined
    Deleted,       ///< a virus file or the container was deleted, or an all-virus source moved to its backup
    DeleteFailed,  ///< a virus file was found but could not be deleted
    Cleaned,       ///< a LISP source was cut back, or a copy line removed from it
    TempRemoved,   ///< a temporary file left by an interrupted repair was removed
};

/// One action of the checks on one file.
struct TScanEvent {
    TScanAction Action;
    std::string Path;  ///< the file's full path, bytes as the file system gave them
    /// Where the untouched copy of a cleaned or moved source is kept ("" for none).
    std::string BackupPath;
};

/// True for the actions that mean something was found.
bool IsFinding(TScanAction action);

/// The standard log line of an event: its fixed text and the path, with
/// control bytes and bytes that are not UTF-8 escaped (see EscapePath).
std::string LogLine(const TScanEvent& event);

/// A path made safe to show on one line: control bytes become \n, \r, \t or
/// \xNN, and each byte of an invalid UTF-8 sequence becomes \xNN. Every other
/// byte, the backslash included, is kept.
std::string EscapePath(const std::string& path);

/// A sink for events. Adding never fails in a way the checks must handle.
class TScanLog {
public:
    virtual ~TScanLog() = default;
    virtual void Report(const TScanEvent& event) = 0;
};

}  // namespace vantrel
