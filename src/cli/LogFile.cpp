// The file --log appends the scan's log to.
#include "LogFile.h"

#include "base/Errors.h"
#include "base/Text.h"

namespace vantrel::cli {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

}  // namespace

TLogFormat DefaultLogFormat(bool json) {
#ifdef _WIN32
    // JSON lines are for programs, which take them as standard output gives them.
    return json ? TLogFormat::AsOnStandardOutput : TLogFormat::WindowsText;
#else
    (void)json;
    return TLogFormat::AsOnStandardOutput;
#endif
}

std::pair<std::string, std::string> SplitFilePath(const std::string& path) {
    std::size_t at = path.size();
    while (at > 0 && !IsSeparator(path[at - 1])) --at;
    if (at == 0) return {".", path};
    std::string folder = path.substr(0, at);
    // "/x.log": the root itself keeps its separator; "a//x.log" is "a".
    while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
    return {folder, path.substr(at)};
}

TLogFile::TLogFile(TPlatform& fs, const std::string& path, TLogFormat format) : Format_(format) {
    const auto [folderPath, name] = SplitFilePath(path);
    if (name.empty() || name == "." || name == "..") throw ELogFileError(Tr("it names a folder, not a file"));
#ifdef _WIN32
    // "C:x.log" or "x.log:stream": not a file in a folder.
    if (name.find(':') != std::string::npos) throw ELogFileError(Tr("it is not a file name"));
#endif
    TResult why;
    std::unique_ptr<TFolder> folder = fs.OpenFolder(folderPath, why);
    if (!folder) throw ELogFileError(fs.ErrorText(why));
    // A clear word for what the open below refuses by itself (a link at the
    // name is never followed, whatever appears there meanwhile).
    TEntryStatus status;
    if (folder->Status(name, status).Ok() && status.Kind != TEntryKind::File)
        throw ELogFileError(status.Kind == TEntryKind::Directory
                                ? Tr("it is a folder")
                                : Tr("it is a symbolic link or a special file; the log is only written to a "
                                     "regular file"));
    try {
        File_ = folder->OpenForAppend(name);
        MarkDue_ = Format_ == TLogFormat::WindowsText && File_->Size() == 0;
    } catch (const EInOutError& error) {
        throw ELogFileError(error.SysError != 0 ? fs.ErrorText({error.Code, error.SysError}) : error.what());
    }
}

void TLogFile::WriteLine(const std::string& line) {
    std::string bytes = MarkDue_ ? kByteOrderMark : "";
    if (Format_ == TLogFormat::WindowsText) {
        // A line may hold several (a repair's diff).
        for (char c : line) {
            if (c == '\n') bytes += '\r';
            bytes += c;
        }
        bytes += "\r\n";
    } else {
        bytes += line + '\n';
    }
    File_->Write(bytes.data(), bytes.size());
    MarkDue_ = false;
}

}  // namespace vantrel::cli
