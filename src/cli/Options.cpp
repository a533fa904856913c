// vantrel-scan's command line.
#include "Options.h"

namespace vantrel::cli {

const char kUsage[] =
    "Usage: vantrel-scan [OPTION]... DIRECTORY...\n"
    "       vantrel-scan --restore QUARANTINE [ID]...\n"
    "       vantrel-scan --list QUARANTINE\n"
    "Scans each DIRECTORY and everything below it, in turn: deletes known virus\n"
    "files and the virus container, and cuts infected LISP sources back to the\n"
    "user's own lines, keeping the untouched copy beside them as NAME.VIR.$$$.\n"
    "Each action is printed as one line; \"扫描完成\" ends a complete or stopped scan.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run          change nothing; print what a real run would do\n"
    "                         (\"将删除: \" would delete, \"将清除: \" would clean)\n"
    "      --diff             print a unified diff of every repair after its line\n"
    "      --json             print JSON Lines (actions, errors, a summary) instead\n"
    "      --keep-going       report a file that cannot be read or repaired and go on\n"
    "      --quarantine DIR   move files into DIR (created 0700) instead of deleting\n"
    "                         them, each recorded in DIR/manifest.jsonl\n"
    "      --restore DIR [ID]...  put quarantined files (all, or the IDs) back\n"
    "      --list DIR         show the quarantine DIR's entries as a table\n"
    "      --exclude GLOB     skip files and folders whose path below DIRECTORY or\n"
    "                         whose name matches GLOB (repeatable)\n"
    "  -x, --one-file-system  do not enter folders on other file systems\n"
    "  -j, --jobs N           read folders and files ahead of the scan on N\n"
    "                         threads (default 8; 1: none)\n"
    "      --rules=SET        'all' (the default): the marker rules, then the\n"
    "                         family rules; 'specified': the marker rules only\n"
    "  -q, --quiet            no summary and no progress line on standard error\n"
    "      --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "A summary follows the scan on standard error, and while the scan runs a\n"
    "progress line is kept there when it is a terminal. Folders and files that\n"
    "cannot be read are reported on standard error (\"无法访问: PATH: REASON\").\n"
    "SIGINT or SIGTERM stops after the file in hand; a second SIGINT ends at once.\n"
    "\n"
    "Exit status:\n"
    "  0    nothing found (restore, list: everything done)\n"
    "  1    something found: deleted, cleaned or a deletion that failed (with\n"
    "       --dry-run: something would be done)\n"
    "  2    usage error, a folder or file that could not be read, a scan that\n"
    "       ended on an error, an error passed over by --keep-going, output that\n"
    "       could not be written, or an entry that could not be restored\n"
    "  130  stopped by SIGINT; 143 stopped by SIGTERM\n";

TOptions ParseOptions(const std::vector<std::string>& args) {
    TOptions options;
    std::vector<std::string> positional;
    std::vector<std::string> scanOnly;  // the scan options given, for conflicts
    bool optionsEnded = false;
    bool restore = false, list = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // --name=value and --name value.
        std::string name = arg, value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            if (std::size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                hasValue = true;
            }
        }
        auto takeValue = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= args.size()) throw EUsage("option '" + name + "' needs a value");
            return args[++i];
        };
        auto flagOnly = [&] {
            if (hasValue) throw EUsage("option '" + name + "' takes no value");
        };
        if (name == "--") {
            optionsEnded = true;
        } else if (name == "--help") {
            options.Mode = TMode::Help;
            return options;
        } else if (name == "--version") {
            flagOnly();
            options.Mode = TMode::Version;
        } else if (name == "-n" || name == "--dry-run") {
            flagOnly();
            options.DryRun = true;
            scanOnly.push_back(name);
        } else if (name == "--diff") {
            flagOnly();
            options.Diff = true;
            scanOnly.push_back(name);
        } else if (name == "--json") {
            flagOnly();
            options.Json = true;
            scanOnly.push_back(name);
        } else if (name == "-q" || name == "--quiet") {
            flagOnly();
            options.Quiet = true;
        } else if (name == "--keep-going") {
            flagOnly();
            options.KeepGoing = true;
            scanOnly.push_back(name);
        } else if (name == "-x" || name == "--one-file-system") {
            flagOnly();
            options.OneFileSystem = true;
            scanOnly.push_back(name);
        } else if (name == "-j" || name == "--jobs" || name.rfind("-j", 0) == 0) {
            const std::string count = name.size() > 2 && name[1] == 'j' ? name.substr(2) : takeValue();
            std::size_t used = 0;
            unsigned long jobs = 0;
            try {
                jobs = std::stoul(count, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != count.size() || count[0] == '-' || count[0] == '+' || jobs < 1 ||
                jobs > 64)
                throw EUsage("option '-j' needs a number of threads from 1 to 64, not '" + count + "'");
            options.Jobs = jobs;
            scanOnly.push_back("-j");
        } else if (name == "--exclude") {
            options.Excludes.push_back(takeValue());
            scanOnly.push_back(name);
        } else if (name == "--rules") {
            const std::string rules = takeValue();
            if (rules != "specified" && rules != "all")
                throw EUsage("option '--rules' takes 'specified' or 'all', not '" + rules + "'");
            options.FamilyRules = rules == "all";
            scanOnly.push_back(name);
        } else if (name == "--quarantine") {
            options.Quarantine = takeValue();
            if (options.Quarantine.empty()) throw EUsage("option '--quarantine' needs a folder");
            scanOnly.push_back(name);
        } else if (name == "--restore" || name == "--list") {
            if (restore || list) throw EUsage("only one of '--restore' and '--list' may be given");
            (name == "--restore" ? restore : list) = true;
            options.Quarantine = takeValue();
        } else {
            throw EUsage("unknown option '" + arg + "'");
        }
    }
    if (options.Mode == TMode::Version) return options;

    if (restore || list) {
        const std::string mode = restore ? "--restore" : "--list";
        if (!scanOnly.empty())
            throw EUsage("'" + mode + "' cannot be combined with '" + scanOnly.front() + "'");
        if (list && !positional.empty())
            throw EUsage("'--list' takes only the quarantine folder, not '" + positional.front() + "'");
        if (restore) {
            // Entry ids never hold a path separator: anything else is a folder to scan.
            for (const std::string& id : positional)
                if (id.find('/') != std::string::npos || id == "." || id == "..")
                    throw EUsage("'--restore' cannot be combined with a folder to scan ('" + id + "')");
            options.Ids = positional;
        }
        options.Mode = restore ? TMode::Restore : TMode::List;
        return options;
    }
    if (options.DryRun && !options.Quarantine.empty())
        throw EUsage("'--dry-run' cannot be combined with '--quarantine': a dry run moves nothing");
    if (positional.empty()) throw EUsage("missing DIRECTORY");
    options.Folders = positional;
    return options;
}

}  // namespace vantrel::cli
