// vantrel-scan run as a service: --log (the log appended to a file opened
// safely) and --journal (one entry per record in the systemd journal, with
// its fields), end to end on small fixture trees, and the journal's fields
// and the log's Windows format as units.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Journal.h"
#include "Json.h"
#include "LogFile.h"
#include "ScanProcess.h"
#include "TempTree.h"
#include "VirusBytes.h"

using namespace vantrel;
using namespace vantrel::cli;
using namespace vantrel::testing;

namespace {

// Text appended after a clean first line of Support/acad.lsp; the log test expects a real run to
// report that file as cleaned.
const std::string kInfected = "(setq x 1)\r\n(setq flagx t)\r\n(setq bz \"(setq flagx t)\")\r\n)\r\n";

/// A tree with a deletion, a repair and a clean source.
void AddFindings(TempTree& tree) {
    // acadapp.fas marks whether anything was touched: a real run removes it (checked at 103),
    // while a dry run or a run refused before the scan leaves it in place.
    tree.Add("Support/acadapp.fas", Sized(kHead2, 4421));
    tree.Add("Support/acad.lsp", "(defun c:hi () 1)\n" + kInfected);
    // A source with no finding; with the odd-named file added in the journal test, the summary
    // counts 4 files.
    tree.Add("clean.lsp", "(setq a 1)\n");
}

/// The summary's times differ from run to run.
std::string WithoutTimes(const std::string& text) {
    // Only the JSON forms "started":"…" and "elapsed":N are removed. The commas around them stay,
    // so both sides of a comparison keep the same leftovers.
    static const std::regex times(R"re("started":"[^"]*"|"elapsed":[0-9.]+)re");
    return std::regex_replace(text, times, "");
}

}  // namespace

// For each output format the reference is a dry run printed to standard output. The same dry run
// with --log must put exactly that text in a new file. A real run must then append to it.
TEST(LogFile, TakesTheLinesStandardOutputWouldAndAppendsThem) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    // Both plain and JSON output, each with and without diffs, because the log must take whichever
    // lines standard output would have carried.
    const Case cases[] = {
        {"the log", {}},
        {"JSON lines", {"--json"}},
        {"JSON lines with diffs", {"--json", "--diff"}},
        {"the log with diffs", {"--diff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree, logs;
        AddFindings(tree);
        std::vector<std::string> args = c.options;
        // -n makes the first two runs dry, so the logged run sees the same tree as the printed
        // one.
        args.insert(args.end(), {"-q", "-n", tree.Root});
        const TScanRun printed = RunScan(args);
        // Findings give exit status 1; every later run in the loop expects the same status.
        ASSERT_EQ(printed.ExitStatus, 1) << printed.Err;

        // A new file: created with the owner's permissions only, whatever the umask allows.
        args.insert(args.begin(), {"--log", logs.Path("scan.log")});
        const TScanRun logged = RunScan(args);
        EXPECT_EQ(logged.ExitStatus, 1) << logged.Err;
        EXPECT_EQ(logged.Out, "") << "the log went to standard output too";
        EXPECT_EQ(logged.Err, "");
        // The times differ between the two runs, so only the rest of the text has to match byte
        // for byte.
        EXPECT_EQ(WithoutTimes(logs.Read("scan.log")), WithoutTimes(printed.Out));
        // 0600 is expected regardless of the test process's umask, so the scan must set the mode
        // itself rather than rely on the umask.
        EXPECT_EQ(logs.Mode("scan.log"), 0600u);

        // An existing file keeps what it holds and its mode; the next log follows.
        logs.SetMode("scan.log", 0640);
        const std::string before = logs.Read("scan.log");
        // Removing -n turns this third run into a real one, which is why acadapp.fas must be gone
        // and a cleaned action must appear. The -n was inserted at 75, so find cannot return end.
        args.erase(std::find(args.begin(), args.end(), "-n"));
        const TScanRun real = RunScan(args);
        EXPECT_EQ(real.ExitStatus, 1) << real.Err;
        const std::string after = logs.Read("scan.log");
        // rfind with position 0 is a prefix test: the file must still begin with everything it
        // held before.
        ASSERT_EQ(after.rfind(before, 0), 0u) << "the earlier log was not kept";
        const std::string added = after.substr(before.size());
        // The plain formats (no option, or --diff alone) write a line with the cleaned path; both
        // JSON formats write an "action":"cleaned" field instead.
        EXPECT_NE(added.find(c.options.empty() || c.options == std::vector<std::string>{"--diff"}
                                 ? "已清除: " + tree.Path("Support/acad.lsp")
                                 : "\"action\":\"cleaned\""),
                  std::string::npos)
            << added;
        EXPECT_EQ(logs.Mode("scan.log"), 0640u);
        EXPECT_FALSE(tree.Exists("Support/acadapp.fas"));
    }
}

// Every unusable log path, in both formats, must end the run with status 2 and a message before
// the tree is scanned.
TEST(LogFile, ALogThatCannotBeOpenedStopsEverythingBeforeTheScan) {
    TempTree logs{{"real.log", "kept\n"}, {"folder/", ""}};
    // A link to an existing file and a dangling link are both refused, so opening must not follow
    // a final symbolic link.
    symlink(logs.Path("real.log").c_str(), logs.Path("link.log").c_str());
    symlink(logs.Path("absent.log").c_str(), logs.Path("dangling.log").c_str());
    mkfifo(logs.Path("fifo").c_str(), 0600);
    struct Case {
        const char* what;
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {"a link to a file", logs.Path("link.log"), "it is a symbolic link or a special file"},
        {"a link to nothing", logs.Path("dangling.log"), "it is a symbolic link or a special file"},
        {"a named pipe", logs.Path("fifo"), "it is a symbolic link or a special file"},
        {"a folder", logs.Path("folder"), "it is a folder"},
        {"a path ending in a separator", logs.Path("folder") + "/", "it names a folder, not a file"},
        {"a folder that does not exist", logs.Path("none/scan.log"), std::strerror(ENOENT)},
        {"a file below a file", logs.Path("real.log/scan.log"), std::strerror(ENOTDIR)},
    };
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? ", JSON" : ""));
            TempTree tree;
            AddFindings(tree);
            std::vector<std::string> args{"--log", c.path, tree.Root};
            if (json) args.insert(args.begin(), "--json");
            const TScanRun run = RunScan(args);
            EXPECT_EQ(run.ExitStatus, 2);
            EXPECT_EQ(run.Out, "");
            // The message must start standard error; text after it is allowed.
            EXPECT_EQ(run.Err.rfind("vantrel-scan: cannot open the log " + c.path + ": " + c.says, 0), 0u)
                << run.Err;
            // These runs have no -n, so a scan that had started would have removed this file.
            EXPECT_TRUE(tree.Exists("Support/acadapp.fas")) << "something was scanned";
        }
    }
    // After every case, the file behind the link is unchanged and the dangling link's target was
    // never created.
    EXPECT_EQ(logs.Read("real.log"), "kept\n");
    EXPECT_FALSE(logs.Exists("absent.log")) << "a file was created through the link";
}

TEST(LogFile, ALogThatCannotTakeALineEndsTheScanWithTheReason) {
    // A file size limit of nothing: the first line fails as on a full disk.
    // The messages go to a pipe, which no size limit holds up.
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}, {"w.fas", Sized(kHead2, 4421)}}, logs;
    int messages[2];
    ASSERT_EQ(pipe(messages), 0);
    const TChildEnd end = RunChild(
        [&] {
            // A soft and hard limit of 0 makes any write that grows a regular file fail.
            struct rlimit limit {
                0, 0
            };
            // Ignoring SIGXFSZ turns that failure into an EFBIG error from write instead of the
            // signal ending the process.
            signal(SIGXFSZ, SIG_IGN);
            // Standard output goes to /dev/null and standard error to the pipe; neither is a
            // regular file, so the size limit does not block the expected message.
            const int out = open("/dev/null", O_WRONLY);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || out < 0 || dup2(out, 1) < 0 ||
                dup2(messages[1], 2) < 0)
                return 96;
            const std::string log = logs.Path("scan.log");
            execl(VANTREL_SCAN_PATH, VANTREL_SCAN_PATH, "-q", "--log", log.c_str(), tree.Root.c_str(),
                  static_cast<char*>(nullptr));
            return 95;
        },
        std::chrono::seconds(30));
    // Closing the parent's write end makes read return 0 rather than block if the child wrote
    // nothing.
    close(messages[1]);
    std::string err(4096, '\0');
    const ssize_t n = read(messages[0], err.data(), err.size());
    close(messages[0]);
    // A failed read (negative n) leaves the message empty, so the comparison below fails visibly.
    err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(end.ExitedWith(2)) << end.Describe();
    EXPECT_EQ(err, "vantrel-scan: cannot write the log to " + logs.Path("scan.log") + ": " +
                       std::strerror(EFBIG) + "\n");
    // One of the two files is left, so the scan stopped once the log could not take a line.
    EXPECT_EQ(FolderNames(tree.Root).size(), 1u) << "the scan went on after the first file";
}

// In WindowsText format the byte order mark is written only into an empty file, and every line
// end, including one inside a line, becomes CRLF.
TEST(LogFile, WindowsTextHasOneByteOrderMarkAndCrLfLineEnds) {
    TempTree logs;
    const std::string path = logs.Path("scan.log");
    {
        TLogFile log(DefaultPlatform(), path, TLogFormat::WindowsText);
        log.WriteLine("已删除: C:\\CAD\\acad.vlx");
        // The embedded newline becomes two CRLF lines, as the expected text shows.
        log.WriteLine("--- a\n+++ a");
    }
    {
        TLogFile again(DefaultPlatform(), path, TLogFormat::WindowsText);
        again.WriteLine("扫描完成");
    }
    EXPECT_EQ(logs.Read("scan.log"),
              "\xEF\xBB\xBF"
              "已删除: C:\\CAD\\acad.vlx\r\n--- a\r\n+++ a\r\n扫描完成\r\n");
    // A file that already holds something gets no mark in its middle.
    logs.Add("old.log", "old\r\n");
    // A temporary that is destroyed at the end of the statement, so the file is complete before it
    // is read.
    TLogFile(DefaultPlatform(), logs.Path("old.log"), TLogFormat::WindowsText).WriteLine("new");
    EXPECT_EQ(logs.Read("old.log"), "old\r\nnew\r\n");
    // AsOnStandardOutput keeps the embedded "\n" and adds one at the end, with no mark.
    TLogFile(DefaultPlatform(), logs.Path("plain.log"), TLogFormat::AsOnStandardOutput).WriteLine("a\nb");
    EXPECT_EQ(logs.Read("plain.log"), "a\nb\n");
}

// SplitFilePath returns the folder to open and the name inside it. A bare name gets ".", a
// root-level file gets "/", doubled separators are dropped, and a trailing separator leaves the
// name empty.
TEST(LogFile, APathSplitsIntoTheFolderToOpenAndTheName) {
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"/var/log/vantrel/scan.log", {"/var/log/vantrel", "scan.log"}},
        {"/scan.log", {"/", "scan.log"}},
        {"scan.log", {".", "scan.log"}},
        {"logs//scan.log", {"logs", "scan.log"}},
        {"logs/", {"logs", ""}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(SplitFilePath(path), expected) << path;
}

// With descriptor 1 closed and no --log, the scan must refuse with status 2 and leave the tree
// untouched.
TEST(LogFile, WithNoStandardOutputAndNoLogNothingIsScanned) {
    TempTree tree, io;
    AddFindings(tree);
    const TChildEnd end = RunChild(
        [&] {
            // The child's standard error goes to a file, since this is the only record of the
            // message.
            const int err = open(io.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || dup2(err, 2) < 0) return 96;
            close(1);
            execl(VANTREL_SCAN_PATH, VANTREL_SCAN_PATH, tree.Root.c_str(), static_cast<char*>(nullptr));
            return 95;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(end.ExitedWith(2)) << end.Describe();
    EXPECT_EQ(io.Read("stderr"),
              "vantrel-scan: there is no standard output to print the log on: give --log FILE\n");
    EXPECT_TRUE(tree.Exists("Support/acadapp.fas"));
}

namespace {

using TFields = std::map<std::string, std::vector<std::string>>;

// Each "NAME=value" is split at its first '=', so values may hold further '='. Repeated names
// collect their values in order.
TFields FieldsOf(const TJournalEntry& entry) {
    TFields fields;
    for (const std::string& field : entry) {
        const std::size_t eq = field.find('=');
        fields[field.substr(0, eq)].push_back(field.substr(eq + 1));
    }
    return fields;
}

/// The value of a field given once; "(none)" or "(several)" otherwise.
std::string One(const TFields& fields, const std::string& name) {
    auto it = fields.find(name);
    if (it == fields.end()) return "(none)";
    return it->second.size() == 1 ? it->second.front() : "(several)";
}

/// Each field of `expected` is given once, with its value.
void ExpectFields(const TFields& fields, const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [name, value] : expected) EXPECT_EQ(One(fields, name), value) << name;
}

}  // namespace

TEST(Journal, AnActionsEntryCarriesItsLineItsPriorityAndItsData) {
    // The path holds a newline: MESSAGE must show it escaped as in the log, while VANTREL_PATH
    // carries the raw byte.
    TScanEvent cleaned{TScanAction::Cleaned,
                       "/srv/cad/a\nb.lsp",
                       "/srv/cad/a\nb.lsp.VIR.$$$",
                       120,
                       "host",
                       "alice",
                       "Alice",
                       {},
                       std::string(64, 'a'),
                       {}};
    cleaned.Reason.Kind = TScanReason::TKind::FamilyCode;
    cleaned.Reason.Rule = "loader-2";
    // Start.Number only reaches the entry through ReasonJson, which the expected
    // VANTREL_REASON_JSON is built from.
    cleaned.Reason.Start.Number = 7;
    TFields fields = FieldsOf(JournalActionEntry(cleaned));
    ExpectFields(fields, {
                             {"MESSAGE", "已清除: /srv/cad/a\\nb.lsp"},  // the log's escaped line
                             {"PRIORITY", "4"},
                             {"SYSLOG_IDENTIFIER", "vantrel-scan"},
                             {"VANTREL_TYPE", "action"},
                             {"VANTREL_ACTION", "cleaned"},
                             {"VANTREL_PATH", "/srv/cad/a\nb.lsp"},  // the path's bytes
                             {"VANTREL_BACKUP", "/srv/cad/a\nb.lsp.VIR.$$$"},
                             {"VANTREL_SIZE", "120"},
                             {"VANTREL_OWNER", "alice"},
                             {"VANTREL_OWNER_DOMAIN", "host"},
                             {"VANTREL_REASON", "family_code"},
                             {"VANTREL_RULE", "loader-2"},
                             {"VANTREL_REASON_JSON", ReasonJson(cleaned.Reason)},
                             {"VANTREL_SHA256", std::string(64, 'a')},
                         });

    // Each kind of action by how much it matters; what is not known is left out.
    const std::pair<TScanAction, const char*> priorities[] = {
        {TScanAction::Checking, "6"},    {TScanAction::TempRemoved, "5"}, {TScanAction::Deleted, "4"},
        {TScanAction::WouldDelete, "4"}, {TScanAction::WouldClean, "4"},  {TScanAction::DeleteFailed, "3"},
    };
    for (const auto& [action, priority] : priorities) {
        // With owner fields of "Error" and an empty hash and backup, the entry must leave out the
        // owner, rule, hash and backup fields.
        TScanEvent event{action, "/x.fas", "", 1, "Error", "Error", "Error", {}, "", {}};
        fields = FieldsOf(JournalActionEntry(event));
        EXPECT_EQ(One(fields, "PRIORITY"), priority) << ActionName(action);
        EXPECT_EQ(One(fields, "VANTREL_ACTION"), ActionName(action));
        for (const char* absent : {"VANTREL_OWNER", "VANTREL_RULE", "VANTREL_SHA256", "VANTREL_BACKUP"})
            EXPECT_EQ(fields.count(absent), 0u) << absent;
    }
}

TEST(Journal, ErrorStartAndSummaryEntries) {
    TFields error = FieldsOf(JournalErrorEntry("/srv/cad/x", "Permission denied", false));
    ExpectFields(error, {{"MESSAGE", "/srv/cad/x: Permission denied"},
                         {"PRIORITY", "3"},
                         {"VANTREL_TYPE", "error"},
                         {"VANTREL_PATH", "/srv/cad/x"},
                         {"VANTREL_ERROR", "Permission denied"},
                         {"VANTREL_FATAL", "0"}});
    // An empty path drops VANTREL_PATH altogether rather than sending an empty value.
    TFields fatal = FieldsOf(JournalErrorEntry("", "out of memory", true));
    EXPECT_EQ(fatal.count("VANTREL_PATH"), 0u);
    EXPECT_EQ(One(fatal, "VANTREL_FATAL"), "1");

    // VANTREL_DIRECTORY appears once per directory, so the vector is compared directly instead of
    // through One.
    TFields start = FieldsOf(JournalStartEntry({"/srv/cad", "/srv/cam"}, true, "1.2.3"));
    EXPECT_EQ(One(start, "MESSAGE"), "dry run of vantrel-scan 1.2.3: /srv/cad /srv/cam");
    EXPECT_EQ(start["VANTREL_DIRECTORY"], (std::vector<std::string>{"/srv/cad", "/srv/cam"}));
    EXPECT_EQ(One(start, "VANTREL_TYPE"), "start");

    TSummary summary;
    summary.Files = 10;
    summary.Deleted = 2;
    summary.Cleaned = 1;
    summary.Unreadable = 4;
    // The count found is Deleted plus Cleaned: 2 + 1 = 3. With these flags the message carries
    // "(stopped)" and VANTREL_STOPPED is 1.
    TFields end = FieldsOf(JournalSummaryEntry(summary, false, true));
    EXPECT_EQ(One(end, "MESSAGE"), "扫描完成 (stopped): 10 files scanned, 3 found, 4 could not be read");
    EXPECT_EQ(One(end, "VANTREL_TYPE"), "summary");
    EXPECT_EQ(One(end, "VANTREL_DELETED"), "2");
    EXPECT_EQ(One(end, "VANTREL_UNREADABLE"), "4");
    EXPECT_EQ(One(end, "VANTREL_STOPPED"), "1");
}

namespace {

/// What a run with a journal of the test's own received.
struct TJournalRun {
    // Made stays false when the child exits with 77, meaning namespaces or the mount were not
    // allowed.
    bool Made = false;  ///< the private /run could be made (else: skip)
    int ExitStatus = -1;
    std::string Err;
    std::vector<TFields> Entries;
};

/// One datagram of the journal's native protocol: "NAME=value\n" fields, or
/// "NAME\n", a 64-bit little-endian length, the value and "\n".
TFields ParseDatagram(const std::string& data) {
    TFields fields;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t end = data.find('\n', at);
        const std::string head = data.substr(at, end - at);
        const std::size_t eq = head.find('=');
        if (eq != std::string::npos) {
            fields[head.substr(0, eq)].push_back(head.substr(eq + 1));
            at = end + 1;
            continue;
        }
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(data[end + 1 + i]);
        fields[head].push_back(data.substr(end + 9, size));
        at = end + 9 + size + 1;
    }
    return fields;
}

/// Runs vantrel-scan with `args` in a mount namespace of its own whose /run
/// is empty: with `listen`, the test binds the journal's socket there and
/// collects what arrives; without, no journal runs.
TJournalRun RunWithJournal(const std::vector<std::string>& args, bool listen) {
    TempTree io;
    const std::string received = io.Path("received"), err = io.Path("stderr");
    const TChildEnd end = RunChild(
        [&] {
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            // Root needs only a new mount namespace; other users first need a user namespace to be
            // allowed to mount.
            if (uid == 0 ? unshare(CLONE_NEWNS) != 0 : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
            if (uid != 0) {
                // The same ids inside: the tree stays the user's own.
                std::ofstream("/proc/self/setgroups") << "deny";
                std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
            }
            // Making / recursively private first keeps the tmpfs over /run from propagating into
            // the host's mounts.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
                return 77;
            int sock = -1;
            if (listen) {
                // This is the journal's native socket path; without listen it does not exist, so
                // sending fails with ENOENT.
                if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) return 90;
                // SOCK_CLOEXEC keeps the bound socket out of the exec'd scan.
                sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, "/run/systemd/journal/socket");
                if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    return 91;
            }
            // The scan runs in a grandchild so this process can drain the socket while the scan
            // sends.
            const pid_t scan = fork();
            if (scan == 0) {
                const int null = open("/dev/null", O_WRONLY);
                const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (null < 0 || errFd < 0 || dup2(null, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
                std::vector<char*> argv{const_cast<char*>(VANTREL_SCAN_PATH)};
                for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
                argv.push_back(nullptr);
                execv(VANTREL_SCAN_PATH, argv.data());
                _exit(127);
            }
            // Read while the scan runs: a full socket would hold it up.
            std::ofstream out(received, std::ios::binary);
            // A 1 MiB buffer, so recv does not cut off a large datagram.
            std::vector<char> buffer(1 << 20);
            int status = 0;
            // running is set before each drain. After the scan exits, one more pass polls with
            // timeout 0, so datagrams sent just before exit are still collected.
            for (bool running = true; running;) {
                running = waitpid(scan, &status, WNOHANG) == 0;
                pollfd p{sock, POLLIN, 0};
                while (sock >= 0 && poll(&p, 1, running ? 10 : 0) > 0) {
                    const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
                    if (n < 0) break;
                    const std::uint64_t size = static_cast<std::uint64_t>(n);
                    out.write(reinterpret_cast<const char*>(&size), sizeof size);
                    out.write(buffer.data(), n);
                }
                // Without a socket there is nothing to poll, so a short sleep keeps the wait from
                // spinning.
                if (sock < 0 && running) usleep(10000);
            }
            // 126 reports a scan that ended by a signal.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
        },
        std::chrono::seconds(60));
    TJournalRun run;
    if (end.ExitedWith(77)) return run;
    run.Made = true;
    // A timeout or an abnormal end of the child gives -1, which no expected status matches.
    run.ExitStatus = WIFEXITED(end.Status) && !end.TimedOut ? WEXITSTATUS(end.Status) : -1;
    run.Err = io.Read("stderr");
    const std::string data = io.Read("received");
    // A trailing record shorter than its 8-byte length is ignored.
    for (std::size_t at = 0; at + 8 <= data.size();) {
        std::uint64_t size = 0;
        std::memcpy(&size, data.data() + at, sizeof size);
        run.Entries.push_back(ParseDatagram(data.substr(at + 8, size)));
        at += 8 + size;
    }
    return run;
}

}  // namespace

TEST(Journal, EveryActionArrivesAsOneEntryWithTheFieldsOfItsJsonLine) {
    TempTree tree;
    AddFindings(tree);
    // A name containing a newline checks that VANTREL_PATH carries the path's raw bytes.
    tree.Add("Drawings/odd\nname.fas", Sized(kHead1, 3055));
    // The JSON lines of a plain dry run are the reference for the journal's action entries.
    const TScanRun json = RunScan({"-n", "--json", tree.Root});
    const TJournalRun run = RunWithJournal({"-n", "--journal", tree.Root}, true);
    if (!run.Made) GTEST_SKIP() << "no mount namespace with a private /run can be made here";
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    ASSERT_FALSE(run.Entries.empty());
    for (const TFields& entry : run.Entries) EXPECT_EQ(One(entry, "SYSLOG_IDENTIFIER"), "vantrel-scan");
    EXPECT_EQ(One(run.Entries.front(), "VANTREL_TYPE"), "start");
    EXPECT_EQ(One(run.Entries.front(), "VANTREL_DIRECTORY"), tree.Root);
    EXPECT_EQ(One(run.Entries.back(), "VANTREL_TYPE"), "summary");
    // 4 counts acadapp.fas, acad.lsp, clean.lsp and the odd-named file.
    EXPECT_EQ(One(run.Entries.back(), "VANTREL_FILES"), "4");

    // The actions of the JSON lines, one entry each, in the same order.
    std::vector<std::string> expected, got;
    for (const std::string& line : Lines(json.Out)) {
        TJson value;
        ASSERT_TRUE(ParseJson(line, value)) << line;
        if (value.Get("type")->String != "action") continue;
        std::string path;
        // BytesOf gives back the path's raw bytes for comparison with VANTREL_PATH.
        ASSERT_TRUE(BytesOf(*value.Get("path"), path));
        const TJson* reason = value.Get("reason");
        const TJson* sha = value.Get("sha256");
        // A null reason or hash becomes "(none)", the same text One gives for an absent field, so
        // both sides line up.
        expected.push_back(value.Get("action")->String + " " + path + " " +
                           (reason->Kind == TJson::TKind::Null ? "(none)" : reason->Get("rule")->String) +
                           " " + (sha->Kind == TJson::TKind::Null ? "(none)" : sha->String));
    }
    for (const TFields& entry : run.Entries)
        if (One(entry, "VANTREL_TYPE") == "action")
            got.push_back(One(entry, "VANTREL_ACTION") + " " + One(entry, "VANTREL_PATH") + " " +
                          One(entry, "VANTREL_RULE") + " " + One(entry, "VANTREL_SHA256"));
    EXPECT_EQ(got, expected);
    // The count is checked separately so that two empty lists cannot pass the comparison above.
    EXPECT_EQ(expected.size(), 5u) << json.Out;
    EXPECT_TRUE(tree.Exists("Support/acadapp.fas")) << "a dry run changed the tree";
}

// Without a listening socket the scan must stop with status 2 and the ENOENT message before
// touching the tree.
TEST(Journal, WithNoJournalRunningNothingIsScanned) {
    TempTree tree;
    AddFindings(tree);
    const TJournalRun run = RunWithJournal({"--journal", tree.Root}, false);
    if (!run.Made) GTEST_SKIP() << "no mount namespace with a private /run can be made here";
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Err, std::string("vantrel-scan: cannot write to the systemd journal: ") +
                           std::strerror(ENOENT) + "\n");
    EXPECT_TRUE(tree.Exists("Support/acadapp.fas"));
}
