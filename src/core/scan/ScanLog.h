// The scan log: what the checks report, one event per action, as data. Each
// front end turns events into its own lines (LogLine gives the standard text).
#pragma once

#include "scan/RepairDiff.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

/// Fixed texts of the log; a file's line is the text followed by its full path.
inline constexpr char kLogDeleted[] = "已删除: ";
inline constexpr char kLogDeleteFailed[] = "删除失败: ";
inline constexpr char kLogChecking[] = "正检查: ";
inline constexpr char kLogCleaned[] = "已清除: ";
inline constexpr char kLogTempRemoved[] = "已删除临时文件: ";
inline constexpr char kLogWouldDelete[] = "将删除: ";
inline constexpr char kLogWouldClean[] = "将清除: ";
/// A source was left as it is: it changed while its repair was made.
inline constexpr char kLogChangedDuringRepair[] = "修复时文件被改动，保持原样: ";
/// A file another program holds locked was not checked.
inline constexpr char kLogInUse[] = "文件被其他程序占用，未检查: ";
/// The backup of a source whose name is too long for the suffix got a shorter name.
inline constexpr char kLogBackupRenamed[] = "备份文件名已缩短: ";
/// The suffix of the backup that keeps a repaired source's untouched copy.
inline constexpr char kBackupSuffix[] = ".VIR.$$$";
/// A folder or file the walk could not read: the text, the path, ": " and the reason.
inline constexpr char kLogUnreadable[] = "无法访问: ";
/// The line of a folder or file the walk could not read.
std::string WalkErrorLine(const std::string& path, const std::string& reason);
/// The last line of every complete or stopped scan.
inline constexpr char kLogScanComplete[] = "扫描完成";

/// What happened to a file.
enum class TScanAction {
    Checking,      ///< a LISP source is being examined
    Deleted,       ///< a virus file or the container was deleted, or an all-virus source moved to its backup
    DeleteFailed,  ///< a virus file was found but could not be deleted
    Cleaned,       ///< a LISP source was cut back, or a copy line removed from it
    TempRemoved,   ///< a temporary file left by an interrupted repair was removed
    WouldDelete,   ///< a dry run: a real run would delete the file (or move it to its backup)
    WouldClean,    ///< a dry run: a real run would cut the source back or remove its copy lines
    /// A source changed (a save) while its repair was made: the repair was
    /// dropped and the file left as it now is; a later scan sees it.
    ChangedDuringRepair,
    InUse,  ///< another program held the file's lock: it was not checked
};

/// One line of a LISP source that a rule matched.
struct TMarkerLine {
    std::int64_t Number = 0;  ///< 1-based line number in the file as it was read
    std::string Text;         ///< the line as compared: trimmed of bytes 0-32 at both ends
};

/// Why the checks acted on a file.
struct TScanReason {
    enum class TKind : std::uint8_t {
        None,          ///< no rule (Checking, TempRemoved)
        VirusFile,     ///< a listed size and a known head
        Container,     ///< the container's bytes at their offsets
        LispVirus,     ///< start, body and end markers in this order
        CopyLine,      ///< the line that copies the container into place
        FamilyCode,    ///< a family rule (named by Rule) held; Start.Number is where the code begins
        LoaderLine,    ///< lines that load a file the virus writes (numbers in CopyLines)
        CompiledFile,  ///< a compiled file whose size and SHA-256 are a known virus file's (Rule names it)
    };
    TKind Kind = TKind::None;
    /// The name of the family rule or known file that fired; "" for the built-in rules.
    std::string Rule;
    std::uint64_t Size = 0;        ///< VirusFile: the listed size the file has
    int Head = 0;                  ///< VirusFile: which known head (1-3) it begins with
    std::string ContainerBytes;    ///< Container: the bytes at offsets 1024, 1040 and 1056
    TMarkerLine Start, Body, End;  ///< LispVirus: the lines that confirmed the virus
    /// CopyLine, or LispVirus when copy lines were dropped with the cut: the
    /// copy lines read (the first kMaxReportedCopyLines of them).
    std::vector<TMarkerLine> CopyLines;
    std::int64_t CopyLineCount = 0;  ///< how many copy lines the file held before the cut
};

/// At most this many copy lines are listed in a reason; the count covers all.
inline constexpr std::size_t kMaxReportedCopyLines = 16;

/// One action of the checks on one file.
struct TScanEvent {
    TScanAction Action;
    std::string Path;  ///< the file's full path, bytes as the file system gave them
    /// Where the untouched copy of a cleaned or moved source is kept ("" for none).
    std::string BackupPath;
    std::uint64_t Size = 0;  ///< the file's whole size when the walk found it
    /// The owner as the walk looked it up; "Error" where the lookup failed.
    std::string OwnerDomain, OwnerName, OwnerFullName;
    TScanReason Reason;
    /// SHA-256 (lower-case hex) of the bytes the action removes from the file:
    /// the whole file for a deletion or a move, the cut tail (from the start
    /// marker's line to the end) for a cut-back, the removed lines with their
    /// line ends for a copy-line removal. "" for Checking and TempRemoved.
    std::string Sha256;
    /// With TCheckOptions::Diff, for the first Cleaned or WouldClean event of
    /// a repair: the lines it removes, with context, in bounded memory.
    TRepairDiff Diff;
};

/// True for the actions that mean something was found (or would be, in a dry run).
bool IsFinding(TScanAction action);
/// True for the actions that say a file was left unchecked or unrepaired
/// for a reason outside the scan (the faces report them as errors).
bool IsLeftAlone(TScanAction action);

/// The note that follows an event's line when its backup did not get the
/// usual name (the name was too long for the suffix), or "".
std::string BackupNoteLine(const TScanEvent& event);

/// The standard log line of an event: its fixed text and the path, with
/// control bytes and bytes that are not UTF-8 escaped (see EscapePath).
std::string LogLine(const TScanEvent& event);
/// The same line appended to `out` (a buffer reused from line to line).
void AppendLogLine(std::string& out, const TScanEvent& event);

/// A path made safe to show on one line: control bytes become \n, \r, \t or
/// \xNN; each byte of an invalid UTF-8 sequence, of a C1 control (U+0080 to
/// U+009F) and of a bidirectional embedding, override or isolate (U+202A to
/// U+202E, U+2066 to U+2069) becomes \xNN. Every other byte, the backslash
/// included, is kept.
std::string EscapePath(const std::string& path);
/// The same, appended to `out`.
void AppendEscapedPath(std::string& out, const std::string& path);

/// A sink for events. Adding never fails in a way the checks must handle.
class TScanLog {
public:
    virtual ~TScanLog() = default;
    virtual void Report(const TScanEvent& event) = 0;
};

}  // namespace vantrel
