// vantrel-scan's command line.
#include "Options.h"

#include "base/Text.h"
#include "scan/ScanSession.h"

#include <stdexcept>

namespace vantrel::cli {

// The help text. Every long option in kOptions is named in it, so a change to an option belongs in
// both.
const char kUsage[] =
    N_("Usage: vantrel-scan [OPTION]... DIRECTORY...\n"
       "       vantrel-scan --restore QUARANTINE [ID]...\n"
       "       vantrel-scan --list QUARANTINE\n"
       "Scans each DIRECTORY and everything below it, in turn: deletes known virus\n"
       "files and the virus container, and cuts infected LISP sources back to the\n"
       "user's own lines, keeping the untouched copy beside them as NAME.VIR.$$$.\n"
       "Each action is printed as one line; \"扫描完成\" ends a scan that went through\n"
       "(with errors passed over, or stopped).\n"
       "\n"
       "Options:\n"
       "  -n, --dry-run          change nothing; print what a real run would do\n"
       "                         (\"将删除: \" would delete, \"将清除: \" would clean)\n"
       "  -i, --only-actions     print only what is (or would be) done: no \"正检查: \"\n"
       "      --diff             print a unified diff of every repair after its line\n"
       "                         (with --json: the action's \"diff\")\n"
       "      --json             print JSON Lines (actions, errors, a summary) instead\n"
       "      --log FILE         append the log (or the JSON lines) to FILE instead\n"
       "                         of printing it; FILE is created 0600 when missing\n"
       "                         and never written through a symbolic link (on\n"
       "                         Windows the log is UTF-8 text with CR LF line ends)\n"
       "      --journal          also send every action, error and the summary to\n"
       "                         the systemd journal as one entry with its fields\n"
       "                         (SYSLOG_IDENTIFIER=vantrel-scan; Linux only)\n"
       "      --stop-on-error    end the scan at the first file that cannot be read\n"
       "                         or repaired (by default it is reported, and the scan\n"
       "                         goes on; --keep-going says so explicitly)\n"
       "      --quarantine DIR   move files into DIR (created 0700) instead of deleting\n"
       "                         them, each recorded in DIR/manifest.jsonl by its\n"
       "                         absolute path; with -n, say what would go there\n"
       "      --restore DIR [ID]...  put quarantined files (all, or the IDs) back\n"
       "      --list DIR         show the quarantine DIR's entries as a table\n"
       "      --exclude GLOB     skip files and folders whose path below DIRECTORY or\n"
       "                         whose name matches GLOB (repeatable); GLOB ending in\n"
       "                         '/' matches folders only; './GLOB' and an absolute\n"
       "                         path inside a DIRECTORY are taken below it\n"
       "  -x, --one-file-system  do not enter folders on other file systems\n"
       "  -j, --jobs N           read folders and files ahead of the scan on N\n"
       "                         threads (default 8; 1: none)\n"
       "      --rules=SET        'all' (the default): the marker rules, then the\n"
       "                         family rules; 'specified': the marker rules only\n"
       "      --rules-file FILE  add the rules of FILE to the family rules (repeatable):\n"
       "                         loader names, known compiled files, family rules;\n"
       "                         a FILE only adds, and one that cannot be read stops\n"
       "                         everything before the scan with\n"
       "                         FILE:LINE:COLUMN: MESSAGE\n"
       "      --watch            after the scan, keep watching the DIRECTORYs: every\n"
       "                         file written and closed, or moved into them, is\n"
       "                         checked the same way, until SIGINT or SIGTERM\n"
       "  -q, --quiet            no summary and no progress line on standard error\n"
       "  -h, --help             show this help and exit\n"
       "  -V, --version          show the version and exit\n"
       "  --                     end of the options: what follows is a DIRECTORY\n"
       "                         even when it begins with '-'\n"
       "Short options combine (-nqx is -n -q -x; -j4 is -j 4), a long option may be\n"
       "shortened to any beginning that names only it (--dry for --dry-run), and\n"
       "options and directories come in any order.\n"
       "\n"
       "A summary follows the scan on standard error, and while the scan runs a\n"
       "progress line (files scanned, found so far, the current folder) is kept on\n"
       "the terminal's last line when standard error is a terminal. Every message\n"
       "there reads \"vantrel-scan: PATH: MESSAGE\", MESSAGE being the system's\n"
       "reason: a DIRECTORY that cannot be opened (the others are still scanned),\n"
       "a folder or file that cannot be read, a file that cannot be repaired.\n"
       "SIGINT or SIGTERM stops after the file in hand; a second SIGINT ends at once.\n"
       "When standard output is a pipe whose reader has gone (vantrel-scan ... | head),\n"
       "the scan ends quietly after the file in hand, as on SIGPIPE.\n"
       "\n"
       "Exit status:\n"
       "  0    nothing found (restore, list: everything done)\n"
       "  1    something found: deleted, cleaned or a deletion that failed (with\n"
       "       --dry-run: something would be done)\n"
       "  2    usage error, a DIRECTORY, folder or file that could not be read, a\n"
       "       file that could not be repaired, a scan that ended on an error,\n"
       "       output that could not be written, or an entry that could not be\n"
       "       restored\n"
       "  130  stopped by SIGINT; 143 stopped by SIGTERM (how --watch ends)\n");

namespace {

// None refuses a value such as "--json=x". Required takes the rest of the argument or the next
// argument.
enum class TArgument { None, Required };

// One row of kOptions. SplitArguments finds a row by long name or by letter, and ParseOptions acts
// on Long.
struct TOptionDef {
    const char* Long;  // without the leading "--"
    char Short;        // 0 for none
    TArgument Argument;
};

// Every option, as getopt_long would be given it.
constexpr TOptionDef kOptions[] = {
    {"dry-run", 'n', TArgument::None},      {"diff", 0, TArgument::None},
    {"json", 0, TArgument::None},           {"only-actions", 'i', TArgument::None},
    {"quiet", 'q', TArgument::None},        {"keep-going", 0, TArgument::None},
    {"stop-on-error", 0, TArgument::None},  {"one-file-system", 'x', TArgument::None},
    {"jobs", 'j', TArgument::Required},     {"exclude", 0, TArgument::Required},
    {"rules", 0, TArgument::Required},      {"rules-file", 0, TArgument::Required},
    {"quarantine", 0, TArgument::Required}, {"restore", 0, TArgument::Required},
    {"list", 0, TArgument::Required},       {"help", 'h', TArgument::None},
    {"version", 'V', TArgument::None},      {"log", 0, TArgument::Required},
    {"journal", 0, TArgument::None},        {"watch", 0, TArgument::None},
};

// The option a long name stands for: the exact name, or the one option whose
// name it begins (as getopt_long takes "--dry" for "--dry-run"). Throws EUsage.
const TOptionDef& LongOption(const std::string& name) {
    // An exact name returns at once, even when it begins a longer name: "--rules" is rules, not
    // rules-file. Otherwise every name it begins is gathered. "--dry" finds only dry-run. "--r"
    // finds rules, rules-file and restore, and is refused with all three listed in table order.
    std::vector<const TOptionDef*> begun;
    for (const TOptionDef& def : kOptions) {
        const std::string full = def.Long;
        if (full == name) return def;
        if (full.rfind(name, 0) == 0) begun.push_back(&def);
    }
    if (begun.size() == 1) return *begun.front();
    if (begun.empty()) throw EUsage(TrFormat("unknown option '--%s'", {name}));
    std::string candidates;
    for (const TOptionDef* def : begun)
        candidates += (candidates.empty() ? "'--" : ", '--") + std::string(def->Long) + "'";
    throw EUsage(TrFormat("option '--%s' is ambiguous: %s", {name, candidates}));
}

const TOptionDef& ShortOption(char letter) {
    for (const TOptionDef& def : kOptions)
        if (def.Short == letter && letter != 0) return def;
    throw EUsage(TrFormat("unknown option '-%s'", {std::string(1, letter)}));
}

// How an option was given, for messages: "-n" or "--dry-run".
struct TGiven {
    // Points into kOptions, which lives for the whole program.
    const TOptionDef* Def;
    // The full long name even when it was abbreviated ("--dry" is shown as "--dry-run"), or the
    // letter for a short option ("-n").
    std::string Shown;
    std::string Value;
};

// Splits the arguments into options (with their values) and operands, as
// getopt_long does: options and operands in any order, "-nqx" for "-n -q -x",
// "-j4" and "-j 4", "--jobs=4" and "--jobs 4", everything after "--" an
// operand, and "-" alone an operand.
void SplitArguments(const std::vector<std::string>& args, std::vector<TGiven>& given,
                    std::vector<std::string>& operands) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-" alone, an empty argument and anything not starting with '-' are operands, as is
        // everything once "--" has been seen.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg[1] == '-') {
            const std::size_t eq = arg.find('=');
            // The name runs from after "--" to before any '=': in "--jobs=4", eq is 6, so
            // substr(2, 4) is "jobs".
            const TOptionDef& def = LongOption(arg.substr(2, eq == std::string::npos ? eq : eq - 2));
            TGiven option{&def, std::string("--") + def.Long, {}};
            if (def.Argument == TArgument::None && eq != std::string::npos)
                throw EUsage(TrFormat("option '%s' takes no value", {option.Shown}));
            // A required value with no '=' is the next argument whatever it holds, so "--log -n"
            // logs to a file named "-n".
            if (eq != std::string::npos)
                option.Value = arg.substr(eq + 1);
            else if (def.Argument == TArgument::Required && ++i < args.size())
                option.Value = args[i];
            else if (def.Argument == TArgument::Required)
                throw EUsage(TrFormat("option '%s' needs a value", {option.Shown}));
            given.push_back(option);
        } else {
            // Each letter is an option until one takes a value: "-nj4" is -n, then -j with "4". A
            // "-j" at the end of the argument takes the next argument.
            for (std::size_t at = 1; at < arg.size(); ++at) {
                const TOptionDef& def = ShortOption(arg[at]);
                TGiven option{&def, "-" + std::string(1, arg[at]), {}};
                if (def.Argument == TArgument::Required) {
                    if (at + 1 < arg.size())
                        option.Value = arg.substr(at + 1);
                    else if (++i < args.size())
                        option.Value = args[i];
                    else
                        throw EUsage(TrFormat("option '%s' needs a value", {option.Shown}));
                    // The value used up the rest of the argument, so no letter after it is read as
                    // an option.
                    at = arg.size();
                }
                given.push_back(option);
            }
        }
    }
}

std::size_t JobCount(const std::string& count) {
    std::size_t used = 0;
    unsigned long jobs = 0;
    try {
        jobs = std::stoul(count, &used);
    } catch (const std::exception&) {
        // A failing stoul (no digits, or out of range) leaves used at 0, which is refused below
        // like any other bad count.
        used = 0;
    }
    // used == 0 is tested first, so an empty count never reaches count[0]. All bytes must be read:
    // "4x" stops after 1 of 2. A sign is refused here because stoul would take "+4" and wrap "-1"
    // to a huge value. Only 1 to 64 pass.
    if (used == 0 || used != count.size() || count[0] == '-' || count[0] == '+' || jobs < 1 || jobs > 64)
        throw EUsage(TrFormat("option '-j' needs a number of threads from 1 to 64, not '%s'", {count}));
    return jobs;
}

}  // namespace

// Options are handled in the order given, and a later value replaces an earlier one (the last
// --jobs wins). --exclude and --rules-file accumulate instead. Conflicts between options are
// checked after the loop.
TOptions ParseOptions(const std::vector<std::string>& args) {
    TOptions options;
    std::vector<TGiven> given;
    std::vector<std::string> positional;
    SplitArguments(args, given, positional);
    std::vector<std::string> scanOnly;  // the scan options given, for conflicts
    bool restore = false, list = false, keepGoing = false, stopOnError = false;
    for (const TGiven& option : given) {
        const std::string name = option.Def->Long;
        const std::string& value = option.Value;
        // --help ends the reading where it stands. Options after it are not checked, but an
        // invalid value before it, as in "--jobs 0 --help", has already thrown.
        if (name == "help") {
            options.Mode = TMode::Help;
            return options;
        }
        // --version does not end the loop, so a later --help still wins. It does skip the operand
        // checks below.
        if (name == "version") {
            options.Mode = TMode::Version;
            continue;
        }
        // Kept out of scanOnly, so --quiet is allowed with --restore and --list.
        if (name == "quiet") {
            options.Quiet = true;
            continue;
        }
        if (name == "restore" || name == "list") {
            // The folder given to --restore or --list becomes Quarantine. Giving both, or either
            // one twice, is refused.
            if (restore || list) throw EUsage(Tr("only one of '--restore' and '--list' may be given"));
            (name == "restore" ? restore : list) = true;
            options.Quarantine = value;
            continue;
        }
        // Every option reaching here is a scan option. It is remembered in its shown form so that
        // a conflict message can name it.
        scanOnly.push_back(option.Shown);
        if (name == "dry-run") {
            options.DryRun = true;
        } else if (name == "diff") {
            options.Diff = true;
        } else if (name == "json") {
            options.Json = true;
        } else if (name == "only-actions") {
            options.OnlyActions = true;
        } else if (name == "keep-going") {
            // keepGoing only serves the conflict check below; StopOnError alone carries the
            // choice.
            keepGoing = true;
        } else if (name == "stop-on-error") {
            stopOnError = true;
        } else if (name == "watch") {
            options.Watch = true;
        } else if (name == "one-file-system") {
            options.OneFileSystem = true;
        } else if (name == "jobs") {
            options.Jobs = JobCount(value);
        } else if (name == "exclude") {
            options.Excludes.push_back(value);
        } else if (name == "rules") {
            if (value != "specified" && value != "all")
                throw EUsage(TrFormat("option '--rules' takes 'specified' or 'all', not '%s'", {value}));
            options.FamilyRules = value == "all";
        } else if (name == "rules-file") {
            if (value.empty()) throw EUsage(Tr("option '--rules-file' needs a file"));
            options.RulesFiles.push_back(value);
        } else if (name == "log") {
            if (value.empty()) throw EUsage(Tr("option '--log' needs a file"));
            options.LogFile = value;
        } else if (name == "journal") {
            options.Journal = true;
        } else if (name == "quarantine") {
            options.Quarantine = value;
            if (options.Quarantine.empty()) throw EUsage(Tr("option '--quarantine' needs a folder"));
        }
    }
    // These checks hold for --version too, which returns just after them.
    if (keepGoing && stopOnError)
        throw EUsage(Tr("'--keep-going' cannot be combined with '--stop-on-error'"));
    if (!options.FamilyRules && !options.RulesFiles.empty())
        throw EUsage(Tr("'--rules-file' adds family rules: it cannot be combined with '--rules=specified'"));
    options.StopOnError = stopOnError;
    if (options.Mode == TMode::Version) return options;

    // In these modes the operands are not folders to scan: --list takes none, and --restore takes
    // entry ids.
    if (restore || list) {
        const std::string mode = restore ? "--restore" : "--list";
        if (!scanOnly.empty())
            throw EUsage(TrFormat("'%s' cannot be combined with '%s'", {mode, scanOnly.front()}));
        if (list && !positional.empty())
            throw EUsage(
                TrFormat("'--list' takes only the quarantine folder, not '%s'", {positional.front()}));
        // An operand holding '/', or being "." or "..", is taken for a folder, so "--restore q
        // abc/def" is refused while "abc" is kept as an id.
        if (restore) {
            // Entry ids never hold a path separator: anything else is a folder to scan.
            for (const std::string& id : positional)
                if (id.find('/') != std::string::npos || id == "." || id == "..")
                    throw EUsage(
                        TrFormat("'--restore' cannot be combined with a folder to scan ('%s')", {id}));
            options.Ids = positional;
        }
        options.Mode = restore ? TMode::Restore : TMode::List;
        return options;
    }
    if (positional.empty()) throw EUsage(Tr("missing DIRECTORY"));
    // A blank DIRECTORY names no folder, as a blank directory box does: it is
    // a slip (an unset variable), never a request to scan the whole system.
    for (const std::string& folder : positional)
        if (StartingFolder(folder).empty())
            throw EUsage(Tr("empty DIRECTORY: name a folder ('/' scans the whole system)"));
    // Folders are kept as given, in order. Any operand for which StartingFolder gives an empty
    // result, an empty argument included, has already failed above.
    options.Folders = positional;
    return options;
}

}  // namespace vantrel::cli
