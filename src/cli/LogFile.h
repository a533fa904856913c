// The file --log appends the scan's log to, so that a service or a scheduled
// task keeps its log without a shell's redirect.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel::cli {

/// How the lines are written.
enum class TLogFormat {
    AsOnStandardOutput,  ///< the bytes standard output would carry (JSON lines; the log on POSIX systems)
    /// For people on Windows: a UTF-8 byte-order mark at the start of a new
    /// (empty) file and CR LF line ends, so that Notepad shows it right.
    WindowsText,
};

/// The format --log writes in on the system built for: Windows text for the
/// human log on Windows, otherwise as on standard output.
TLogFormat DefaultLogFormat(bool json);

/// A log file opened to append to. It is opened in the folder that holds it
/// (the folder's path may hold links, as any path given by the administrator
/// may); its own name is never followed as a link, and only a regular file is
/// written. A missing file is created readable and writable by its owner only.
/// Nothing already in it is ever truncated or overwritten: every line goes at
/// its end, even when another program appends to it meanwhile.
class TLogFile {
public:
    /// Opens `path`. Throws ELogFileError, whose what() says why in a sentence.
    TLogFile(TPlatform& fs, const std::string& path, TLogFormat format);

    /// Appends one line (the line end is added), in one write. Throws EInOutError.
    void WriteLine(const std::string& line);

private:
    std::unique_ptr<TAppendFile> File_;
    TLogFormat Format_;
    bool MarkDue_ = false;  // the byte-order mark goes before the first line
};

/// A log file that cannot be opened: what() is the reason.
class ELogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The folder part and the name part of a file's path, as the platform opens
/// them: ("/var/log/vantrel", "scan.log"), ("/", "x.log") or (".", "x.log") for
/// a bare name. The name is "" when the path ends in a separator.
std::pair<std::string, std::string> SplitFilePath(const std::string& path);

}  // namespace vantrel::cli
