// vantrel-scan's command line: what the user asked for.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {

enum class TMode { Scan, Restore, List, Help, Version };

struct TOptions {
    TMode Mode = TMode::Scan;
    std::vector<std::string> Folders;  ///< Scan: the folders as typed
    bool DryRun = false;
    bool Diff = false;
    bool Json = false;
    bool Quiet = false;
    bool OnlyActions = false;  ///< no 正检查 lines: only what was or would be done
    bool StopOnError =
        false;  ///< an error on a file ends the scan (by default it is reported and passed over)
    bool OneFileSystem = false;
    bool Watch = false;       ///< after the scan, watch the folders until stopped
    bool FamilyRules = true;  ///< --rules=all (default) or --rules=specified
    std::vector<std::string> Excludes;
    std::vector<std::string> RulesFiles;  ///< --rules-file: rules added to the built-in ones
    std::size_t Jobs = 0;                 ///< Scan: read-ahead threads; 0 for the default
    std::string Quarantine;               ///< Scan: "" for none; Restore, List: the quarantine folder
    std::vector<std::string> Ids;         ///< Restore: the entries to restore (all when empty)
    std::string LogFile;                  ///< Scan: --log, the file the log is appended to ("" for none)
    bool Journal = false;                 ///< Scan: --journal, every record also into the systemd journal
};

/// A command line that cannot be followed; what() says why, in one line.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the arguments (without the program name). Throws EUsage.
TOptions ParseOptions(const std::vector<std::string>& args);

/// The text of --help.
extern const char kUsage[];

}  // namespace vantrel::cli
