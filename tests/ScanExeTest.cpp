// vantrel-scan.exe run end to end on Windows: started through CreateProcessW
// with its output on pipes (UTF-8), on fixture trees in the temporary folder.
#include "base/WideText.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Throws on invalid UTF-8 so that a bad fixture name fails at once. Each UTF-16 unit is copied as
// one wchar_t, which is 16 bits on Windows.
std::wstring W(const std::string& utf8) {
    std::optional<std::u16string> wide = vantrel::Utf8ToUtf16(utf8);
    if (!wide) throw std::runtime_error("not UTF-8: " + utf8);
    return std::wstring(wide->begin(), wide->end());
}

// Turns wide paths, such as the temporary folder, into UTF-8 so that they can be compared with the
// program's UTF-8 output.
std::string U(const std::wstring& wide) {
    return vantrel::Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// Builds the path from the wide form because a narrow std::string would be read in the system code
// page, which would garble names such as 图纸.
std::filesystem::path P(const std::string& utf8) {
    return std::filesystem::path(W(utf8));
}

/// One argument as CommandLineToArgvW reads it back: quoted, with the
/// backslashes before a quote (and at the end) doubled.
std::wstring Quote(const std::wstring& arg) {
    // Backslashes are only counted here; a run of them is written out when the next character
    // shows how it must be escaped.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of backslashes before a quote is doubled, plus one more to escape the quote
        // itself: a\"b becomes "a\\\"b". Before any other character the run is kept as it is.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Status is the exit code, and Out and Err are the raw bytes of the two streams. OutLines splits
// on '\n' only, so a '\r' stays at the end of a line.
struct TRun {
    DWORD Status = 0;
    std::string Out, Err;
    std::vector<std::string> OutLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Reads until ReadFile fails, which happens once every write end of the pipe is closed, or until
// it returns no bytes. This only ends because RunScan closes its own copies of the write ends
// first.
std::string Drain(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    return bytes;
}

/// Runs vantrel-scan.exe with `args` (UTF-8), its standard output and error on pipes.
TRun RunScan(const std::vector<std::string>& args) {
    wchar_t exe[MAX_PATH * 4];
    const std::wstring given = W(VANTREL_SCAN_PATH);
    if (!GetFullPathNameW(given.c_str(), MAX_PATH * 4, exe, nullptr))
        throw std::runtime_error("no path to the program");
    std::wstring line = Quote(exe);
    for (const std::string& arg : args) line += L" " + Quote(W(arg));

    // Handles are created inheritable so that the child can receive the pipe write ends and NUL.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // Only the write ends and NUL go to the child; the read ends stay with the test.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // Standard input comes from NUL so that the program never waits for input.
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command-line buffer, so it needs a writable,
    // zero-terminated copy rather than line.c_str().
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);
    // bInheritHandles is TRUE so that the standard handles reach the child, and CREATE_NO_WINDOW
    // keeps a console from opening.
    const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
    // The parent's copies of the write ends must be closed before draining; otherwise the pipes
    // never report their end and Drain blocks after the child exits.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    TRun run;
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
    }
    // Standard error is drained on a second thread at the same time as standard output. If the
    // child filled the error pipe while the test was still reading output, both sides would wait
    // on each other forever.
    std::thread errors([&] { run.Err = Drain(errRead); });
    run.Out = Drain(outRead);
    errors.join();
    // The process is waited on only after both streams have ended; its exit code becomes Status.
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.Status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}

/// A fixture folder in `base`, removed with everything in it.
class TTree {
public:
    // Counts i up until create_directory makes a new folder, since it returns false for a name
    // that already exists. A separator is added only when base lacks one: base "C:\" gives
    // "C:\vantrel-e2e-<pid>-0".
    explicit TTree(const std::string& base = U(std::filesystem::temp_directory_path().wstring())) {
        for (int i = 0;; ++i) {
            Root = base + (base.back() == '\\' ? "" : "\\") + "vantrel-e2e-" +
                   std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i);
            if (std::filesystem::create_directory(P(Root))) break;
        }
    }
    // Write permission is added to every entry first because repaired files are left read-only,
    // and that would stop remove_all on Windows. Errors are ignored so that the destructor never
    // throws.
    ~TTree() {
        std::error_code ignored;
        for (auto& entry : std::filesystem::recursive_directory_iterator(P(Root), ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(P(Root), ignored);
    }
    void Add(const std::string& relative, const std::string& bytes) {
        std::filesystem::create_directories(P(Path(relative)).parent_path());
        std::ofstream out(P(Path(relative)), std::ios::binary);
        out << bytes;
    }
    std::string Path(const std::string& relative) const { return Root + "\\" + relative; }
    // Returns an empty string for a file that does not exist.
    std::string Read(const std::string& relative) const {
        std::ifstream in(P(Path(relative)), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(P(Path(relative))); }
    std::string Root;
};

const std::string kVirusFile =
    vantrel::testing::Sized(vantrel::testing::kHead2, 4421);  // a known size and head
const std::string kInfected = "(setq mine 1)\r\n" + vantrel::testing::kVirusBody;

TEST(ScanExe, RunsAsOnLinuxWithWindowsPaths) {
    TTree tree;
    tree.Add("clean\\a.lsp", "(setq a 1)\r\n");
    tree.Add("图纸\\Support\\acad.lsp", kInfected);
    tree.Add("图纸\\Support\\virus.fas", kVirusFile);
    tree.Add("图纸\\readme.txt", "hello");
    const std::string support = tree.Path("图纸\\Support");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        DWORD status;
        std::vector<std::string> out;  // every line of standard output, in order ("" : not compared)
        std::string errHas;            // a text standard error holds
    };
    // Expected statuses: 0 when nothing is found, 1 when something is found, including in a dry
    // run, and 2 for a missing folder or a usage error.
    const Case cases[] = {
        {"a clean folder",
         {"-q", tree.Path("clean")},
         0,
         {"正检查: " + tree.Path("clean\\a.lsp"), "扫描完成"},
         ""},
        {"blanks and one trailing backslash are trimmed",
         {"-q", "  " + tree.Path("clean") + "\\ "},
         0,
         {"正检查: " + tree.Path("clean\\a.lsp"), "扫描完成"},
         ""},
        {"a dry run in a Chinese folder name", {"-q", "--dry-run", tree.Path("图纸") + "\\"}, 1, {}, ""},
        {"a folder that does not exist", {"-q", tree.Path("missing")}, 2, {}, tree.Path("missing") + ": "},
        {"an unknown option", {"--no-such-option", tree.Root}, 2, {}, "Try 'vantrel-scan --help'"},
        {"no folder", {}, 2, {}, "vantrel-scan: "},
    };
    // The program is run afresh for each case, and the trace names the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TRun run = RunScan(c.args);
        EXPECT_EQ(run.Status, c.status) << run.Err;
        if (!c.out.empty()) {
            EXPECT_EQ(run.OutLines(), c.out);
        }
        if (!c.errHas.empty()) {
            EXPECT_NE(run.Err.find(c.errHas), std::string::npos) << run.Err;
        }
    }
    // The dry run changed nothing and named each file with single separators.
    const TRun dry = RunScan({"-q", "--dry-run", tree.Path("图纸") + "\\"});
    // Lines are sorted by their UTF-8 bytes; the expected list is written in that sorted order.
    // Only acad.lsp gets a "正检查" line, while virus.fas and readme.txt get none.
    std::vector<std::string> lines = dry.OutLines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"将删除: " + support + "\\virus.fas",
                                               "将清除: " + support + "\\acad.lsp", "扫描完成",
                                               "正检查: " + support + "\\acad.lsp"}));
    // The dry run left the infected source and the virus file untouched.
    EXPECT_EQ(tree.Read("图纸\\Support\\acad.lsp"), kInfected);
    EXPECT_TRUE(tree.Exists("图纸\\Support\\virus.fas"));
}

TEST(ScanExe, RepairsAndDeletesKeepingTheBackup) {
    // The cut-back replaces the source that the scan holds open.
    TTree tree;
    tree.Add("Support\\acad.lsp", kInfected);
    tree.Add("Support\\virus.fas", kVirusFile);
    // Without -q, the summary is also written, on standard error.
    const TRun run = RunScan({tree.Root});
    EXPECT_EQ(run.Status, 1u) << run.Err;
    const std::string support = tree.Path("Support");
    std::vector<std::string> lines = run.OutLines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"已删除: " + support + "\\virus.fas",
                                               "已清除: " + support + "\\acad.lsp", "扫描完成",
                                               "正检查: " + support + "\\acad.lsp"}));
    EXPECT_EQ(tree.Read("Support\\acad.lsp"), "(setq mine 1)\r\n");
    // The backup beside the source keeps the original infected bytes.
    EXPECT_EQ(tree.Read("Support\\acad.lsp.VIR.$$$"), kInfected);
    EXPECT_FALSE(tree.Exists("Support\\virus.fas"));
    // The repaired source is left read-only, which is why TTree's destructor makes entries
    // writable.
    EXPECT_EQ(GetFileAttributesW(W(tree.Path("Support\\acad.lsp")).c_str()) & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // The summary and the scan's end are on standard error and standard output.
    EXPECT_NE(run.Err.find("----------- scan summary"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("Cleaned:                 1"), std::string::npos) << run.Err;

    // A second scan finds nothing: the backup is not a LISP source.
    const TRun again = RunScan({"-q", tree.Root});
    EXPECT_EQ(again.Status, 0u) << again.Err;
    EXPECT_EQ(again.OutLines(), (std::vector<std::string>{"正检查: " + support + "\\acad.lsp", "扫描完成"}));
}

TEST(ScanExe, JsonLinesEndWithTheSummary) {
    TTree tree;
    tree.Add("virus.fas", kVirusFile);
    const TRun run = RunScan({"--json", tree.Root});
    EXPECT_EQ(run.Status, 1u) << run.Err;
    const std::vector<std::string> lines = run.OutLines();
    // Exactly one action line followed by the summary; rfind(prefix, 0) == 0 is a starts-with
    // test.
    ASSERT_EQ(lines.size(), 2u) << run.Out;
    EXPECT_EQ(lines[0].rfind("{\"type\":\"action\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("virus.fas"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"type\":\"summary\"", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\"deleted\":1"), std::string::npos) << lines[1];
}

TEST(ScanExe, ADriveRootTrimsToTheDriveLetter) {
    // "C:\" is scanned as "C:", the whole drive; only the fixture's names
    // (all beginning with "v") are let through, so the rest of the drive is
    // not walked.
    const std::string drive = U(std::filesystem::temp_directory_path().root_name().wstring());  // "C:"
    // Two characters such as "C:". A temporary folder on a network share would give a longer root
    // name.
    ASSERT_EQ(drive.size(), 2u) << drive;
    TTree tree(drive + "\\");
    tree.Add("v-sub\\virus.fas", kVirusFile);
    // Skips "C:\" to leave the fixture folder's own name, which begins with "vantrel-e2e-".
    const std::string name = tree.Root.substr(3);
    // "[!v]*" excludes every name that does not begin with v. The expected path joins drive and
    // name with one backslash, showing that "C:\" was trimmed to "C:" and joined with a single
    // separator.
    const TRun run = RunScan({"-q", "--dry-run", "--exclude", "[!v]*", drive + "\\"});
    EXPECT_EQ(run.Status, 1u) << run.Err;
    const std::vector<std::string> lines = run.OutLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "将删除: " + drive + "\\" + name + "\\v-sub\\virus.fas"),
              lines.end())
        << run.Out;
    EXPECT_EQ(lines.back(), "扫描完成");
}

}  // namespace

namespace {

/// Runs `program` with `args` as Task Scheduler starts a task: no standard
/// handles, no console. Its exit status.
DWORD RunDetached(const std::string& program, const std::vector<std::string>& args) {
    // Unlike RunScan, no standard handles are set and none are inherited, and DETACHED_PROCESS
    // gives the child no console.
    wchar_t exe[MAX_PATH * 4];
    if (!GetFullPathNameW(W(program).c_str(), MAX_PATH * 4, exe, nullptr))
        throw std::runtime_error("no path to the program");
    std::wstring line = Quote(exe);
    for (const std::string& arg : args) line += L" " + Quote(W(arg));
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status;
}

/// The subsystem field of an executable's PE header (2: window, 3: console).
int Subsystem(const std::string& program) {
    // Reads the first 4096 bytes; the PE headers are expected to lie within them.
    std::ifstream in(P(program), std::ios::binary);
    std::string bytes(4096, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::uint32_t pe = 0;
    // Offset 0x3C of the DOS header holds the offset of the PE signature. For example, pe = 0x80
    // puts the subsystem at 0x80 + 4 + 20 + 68 = 0xE8.
    std::memcpy(&pe, bytes.data() + 0x3C, sizeof pe);
    // "PE\0\0", the 20-byte file header, then the optional header, whose
    // subsystem is at offset 68 in both its 32- and 64-bit forms.
    std::uint16_t subsystem = 0;
    std::memcpy(&subsystem, bytes.data() + pe + 4 + 20 + 68, sizeof subsystem);
    return subsystem;
}

}  // namespace

TEST(ScanExe, TheWindowProgramWritesItsLogToAFileAndEndsWithTheScansStatus) {
    // vantrel-scanw.exe opens no console: nothing flashes up when a task starts it.
    EXPECT_EQ(Subsystem(VANTREL_SCANW_PATH), 2);
    EXPECT_EQ(Subsystem(VANTREL_SCAN_PATH), 3);

    TTree tree, logs;
    tree.Add("Support\\acad.lsp", kInfected);
    tree.Add("Support\\virus.fas", kVirusFile);
    // With no standard output and no --log, the log would be lost: nothing is scanned.
    EXPECT_EQ(RunDetached(VANTREL_SCANW_PATH, {tree.Root}), 2u);
    // Nothing was scanned, so the virus file is still there.
    EXPECT_TRUE(tree.Exists("Support\\virus.fas"));

    const std::string log = logs.Path("scan.log");
    EXPECT_EQ(RunDetached(VANTREL_SCANW_PATH, {"--log", log, "-i", tree.Root}), 1u);
    EXPECT_FALSE(tree.Exists("Support\\virus.fas"));
    const std::string support = tree.Path("Support");
    std::string first = logs.Read("scan.log");
    // The log begins with a UTF-8 byte-order mark.
    ASSERT_EQ(first.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    std::vector<std::string> lines;
    std::istringstream in(first.substr(3));
    for (std::string line; std::getline(in, line);) {
        // getline strips only the '\n', so every line must still end in '\r'. An empty line maps
        // to '?' so that it fails the check.
        EXPECT_EQ(line.empty() ? '?' : line.back(), '\r') << "a line without CR LF: " << line;
        lines.push_back(line.substr(0, line.size() - 1));
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"已删除: " + support + "\\virus.fas",
                                               "已清除: " + support + "\\acad.lsp", "扫描完成"}));

    // The next run appends, without a second mark; JSON lines go as standard output has them.
    EXPECT_EQ(RunDetached(VANTREL_SCANW_PATH, {"--log", log, "-i", tree.Root}), 0u);
    // The second scan finds nothing to report, so only its completion line is appended, with no
    // second mark.
    EXPECT_EQ(logs.Read("scan.log"), first + "扫描完成\r\n");
    const std::string json = logs.Path("scan.jsonl");
    EXPECT_EQ(RunDetached(VANTREL_SCANW_PATH, {"--json", "--log", json, tree.Root}), 0u);
    const std::string lines2 = logs.Read("scan.jsonl");
    EXPECT_EQ(lines2.rfind("{\"type\":\"action\"", 0), 0u) << lines2;
    // The JSON log has LF line ends only, with no CR.
    EXPECT_EQ(lines2.find('\r'), std::string::npos) << lines2;
}
