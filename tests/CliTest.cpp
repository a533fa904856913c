// vantrel-scan run end to end: its output lines, messages and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ImmutableFolder.h"
#include "ScanProcess.h"
#include "TempTree.h"
#include "VirusBytes.h"

using namespace vantrel::testing;

namespace {

/// A small tree of virus files, containers and clean files.
struct TFixture {
    TFixture()
        : tree{{"Support/acadapp.fas", Sized(kHead2, 4421)},
               {"Support/acad.vlx", Container(5000)},
               {"Support/mnl.lsp", Sized(kHead3, 8545)},
               {"Drawings/Old/txt.shx", Sized(kHead1, 3055)},
               {"LOGO.GIF", Container(3000)},
               {"Support/tools.fas", Sized("FAS4 clean", 4421)},
               {"Support/acad.vlx.bak", Container(5000)},
               {"Drawings/logo.gif", Container(2999)},
               {"Drawings/plan.dwg", Sized("AC1018", 2048)},
               {"Menus/acad.mnl", "(defun c:zoomall () (command \"zoom\" \"all\"))\r\n"}} {}

    std::vector<std::string> Expected(const std::string& root) const {
        return {"已删除: " + root + "/Drawings/Old/txt.shx", "已删除: " + root + "/LOGO.GIF",
                "已删除: " + root + "/Support/acad.vlx",     "已删除: " + root + "/Support/acadapp.fas",
                "已删除: " + root + "/Support/mnl.lsp",      "正检查: " + root + "/Menus/acad.mnl"};
    }
    const std::vector<std::string> deleted = {"Support/acadapp.fas", "Support/acad.vlx", "Support/mnl.lsp",
                                              "Drawings/Old/txt.shx", "LOGO.GIF"};
    const std::vector<std::string> kept = {"Support/tools.fas", "Support/acad.vlx.bak", "Drawings/logo.gif",
                                           "Drawings/plan.dwg", "Menus/acad.mnl"};
    TempTree tree;
};

/// Checks a scan's output: the expected lines in any order (the listing order
/// is the file system's), then "扫描完成" last.
void ExpectScanOutput(const std::string& out, std::vector<std::string> expected) {
    std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "扫描完成");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace

TEST(Cli, ScanOfAFixtureTreePrintsEachActionAndExitsWithOne) {
    TFixture fixture;
    const std::string root = fixture.tree.Root;
    std::vector<std::string> kept;
    for (const std::string& path : fixture.kept) kept.push_back(fixture.tree.Read(path));

    TScanRun result = RunScan({"-q", root});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Err, "");
    ExpectScanOutput(result.Out, fixture.Expected(root));
    for (const std::string& path : fixture.deleted) EXPECT_FALSE(fixture.tree.Exists(path)) << path;
    for (std::size_t i = 0; i < fixture.kept.size(); ++i)
        EXPECT_EQ(fixture.tree.Read(fixture.kept[i]), kept[i]) << fixture.kept[i];

    // A second scan finds nothing left.
    result = RunScan({root});
    EXPECT_EQ(result.ExitStatus, 0);
    ExpectScanOutput(result.Out, {"正检查: " + root + "/Menus/acad.mnl"});
}

TEST(Cli, CleanTreePrintsOnlyScanCompleteAndExitsWithZero) {
    TempTree tree{{"Support/tools.fas", Sized("FAS4 clean", 4421)},
                  {"acad.vlx", std::string(5000, '\0')},
                  {"sub/empty/", ""},
                  {"notes.txt", Sized(kHead2, 4421)}};
    TempTree empty;
    for (const std::string& dir : {tree.Root, empty.Root}) {
        SCOPED_TRACE(dir);
        TScanRun result = RunScan({"--quiet", dir});
        EXPECT_EQ(result.ExitStatus, 0);
        EXPECT_EQ(result.Out, "扫描完成\n");
        EXPECT_EQ(result.Err, "");
    }
}

TEST(Cli, DirectoryArgumentIsTrimmedLikeTheDirectoryBox) {
    struct Case {
        const char* what;
        std::string prefix, suffix;
    };
    const Case cases[] = {
        {"trailing slash", "", "/"},
        {"blanks around", "  ", "/  "},
        {"tabs and line ends", "\t", "/\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree{{"sub/v.fas", Sized(kHead2, 4421)}};
        TScanRun result = RunScan({c.prefix + tree.Root + c.suffix});
        EXPECT_EQ(result.ExitStatus, 1);
        EXPECT_EQ(result.Out, "已删除: " + tree.Root + "/sub/v.fas\n扫描完成\n");
    }
}

TEST(Cli, DirectoryAfterDoubleDashMayStartWithADash) {
    TempTree tree{{"-odd/v.shx", Sized(kHead1, 3055)}};
    TScanRun result = RunScan({"--", "-odd"}, tree.Root);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Out, "已删除: -odd/v.shx\n扫描完成\n");
}

TEST(Cli, DirectoryThatCannotBeOpenedIsAUsageError) {
    TempTree tree{{"file.fas", Sized(kHead2, 4421)}};
    struct Case {
        const char* what;
        std::string arg;
    };
    const Case cases[] = {
        {"missing", tree.Path("no such folder")},
        {"a file", tree.Path("file.fas")},
        {"below a file", tree.Path("file.fas/x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TScanRun result = RunScan({c.arg});
        EXPECT_EQ(result.ExitStatus, 2);
        EXPECT_EQ(result.Out, "") << "no scan is reported";
        EXPECT_NE(result.Err.find(c.arg), std::string::npos) << result.Err;
    }
    EXPECT_TRUE(tree.Exists("file.fas"));
}

TEST(Cli, UsageErrorsAndInformation) {
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitStatus;
        const char* outStart;  // nullptr: no output at all
        bool errEmpty;
    };
    const Case cases[] = {
        {"no directory", {}, 2, nullptr, false},
        {"unknown long option", {"--bogus", tree.Root}, 2, nullptr, false},
        {"unknown short option", {"-z", tree.Root}, 2, nullptr, false},
        {"unknown option after the directory", {tree.Root, "--force"}, 2, nullptr, false},
        // A blank DIRECTORY would stand for the root of the whole system. The
        // dry run and the exclusion keep a program that took it so from
        // changing or even walking anything.
        {"an empty directory", {"-n", "--exclude", "*", ""}, 2, nullptr, false},
        {"a directory of blanks", {"-n", "--exclude", "*", " \t "}, 2, nullptr, false},
        {"a blank directory beside a folder", {"-n", "--exclude", "*", tree.Root, " "}, 2, nullptr, false},
        {"help", {"--help"}, 0, "Usage: vantrel-scan", true},
        {"help wins over a directory", {tree.Root, "--help"}, 0, "Usage: vantrel-scan", true},
        {"version", {"--version"}, 0, "vantrel-scan ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TScanRun result = RunScan(c.args);
        EXPECT_EQ(result.ExitStatus, c.exitStatus);
        if (c.outStart)
            EXPECT_EQ(result.Out.rfind(c.outStart, 0), 0u) << result.Out;
        else
            EXPECT_EQ(result.Out, "");
        EXPECT_EQ(result.Err.empty(), c.errEmpty) << result.Err;
        EXPECT_TRUE(tree.Exists("v.fas")) << "nothing was scanned";
    }
}

TEST(Cli, ShortOptionsCombineAndLongOptionsMayBeShortened) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitStatus;
        const char* outStart;
        bool scanned;  // the tree was changed
    };
    const Case cases[] = {
        {"-nq", {"-nq", "ROOT"}, 1, "将删除: ", false},
        {"-nqx", {"-nqx", "ROOT"}, 1, "将删除: ", false},
        {"-qj2 with the value attached", {"-qj2", "ROOT"}, 1, "已删除: ", true},
        {"-qj 2 with the value after", {"-qj", "2", "ROOT"}, 1, "已删除: ", true},
        {"--dry for --dry-run", {"--dry", "--qui", "ROOT"}, 1, "将删除: ", false},
        {"--jobs=1", {"-q", "--jobs=1", "ROOT"}, 1, "已删除: ", true},
        {"-h", {"-h"}, 0, "Usage: vantrel-scan", false},
        {"-V", {"-V"}, 0, "vantrel-scan ", false},
        {"-qh", {"-qh", "ROOT"}, 0, "Usage: vantrel-scan", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree{{"v.fas", Sized(kHead2, 4421)}};
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(arg == "ROOT" ? tree.Root : arg);
        TScanRun result = RunScan(args);
        EXPECT_EQ(result.ExitStatus, c.exitStatus) << result.Err;
        EXPECT_EQ(result.Out.rfind(c.outStart, 0), 0u) << result.Out;
        EXPECT_EQ(result.Err, "");
        EXPECT_EQ(tree.Exists("v.fas"), !c.scanned);
    }
}

TEST(Cli, AReaderThatGoesAwayEndsTheScanQuietlyAsOnSigpipe) {
    // vantrel-scan ... | head: once the reader is gone, the scan ends after
    // the file in hand, killed by SIGPIPE as other tools are, with no message.
    TempTree tree;
    const int files = 400;
    for (int i = 0; i < files; ++i)
        tree.Add("d" + std::to_string(i % 7) + "/v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
    TScanProcess process({tree.Root}, "", true);
    process.WaitForOutput();
    process.WaitUntilBlockedWriting();
    process.CloseOutput();
    process.Finish();
    EXPECT_FALSE(process.Exited);
    EXPECT_EQ(process.Signal, SIGPIPE);
    EXPECT_EQ(process.Err, "");
    int left = 0;
    for (int i = 0; i < files; ++i)
        left += tree.Exists("d" + std::to_string(i % 7) + "/v" + std::to_string(i) + ".fas");
    EXPECT_GT(left, 0) << "the scan ended";
}

TEST(Cli, ScanEndingOnAnErrorNamesTheFileAndExitsWithTwo) {
    // An infected source whose cut-back cannot be written beside it: the
    // scan ends on the error, and the source is left as it was.
    const std::string infected = "(setq x 1)\r\n" + kVirusBody;
    TempTree tree{{"a/acad.lsp", infected}, {"b/v.fas", Sized(kHead2, 4421)}};
    TImmutableFolder locked(tree.Path("a"));
    if (!locked.Done)
        GTEST_SKIP() << "cannot make a folder immutable here (needs root on ext4, tmpfs or the like)";

    TScanRun result = RunScan({"--stop-on-error", tree.Root});
    EXPECT_EQ(result.ExitStatus, 2);
    EXPECT_EQ(result.Err, "vantrel-scan: " + tree.Path("a/acad.lsp") + ": " + std::strerror(EPERM) + "\n");
    EXPECT_EQ(result.Out.find("扫描完成"), std::string::npos) << result.Out;
    EXPECT_EQ(tree.Read("a/acad.lsp"), infected);
    EXPECT_FALSE(tree.Exists("a/acad.lsp.VIR.$$$"));
}

TEST(Cli, UnreadableFoldersAreReportedAndTheScanGoesOn) {
    // A folder too deep to enter: reported on standard error, the rest of
    // the tree scanned, "nothing found" not claimed.
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}};
    std::string deep = tree.Root;
    int fd = open(tree.Root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level <= 4097; ++level) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        if (level < 4097) deep += "/d";
    }
    close(fd);

    TScanRun result = RunScan({tree.Root});
    EXPECT_EQ(result.ExitStatus, 2);
    EXPECT_EQ(result.Out, "已删除: " + tree.Path("v.fas") + "\n扫描完成\n");
    // In the form of every message there.
    EXPECT_EQ(result.Err.rfind("vantrel-scan: " + deep + ": too deep", 0), 0u) << result.Err.substr(0, 200);
    std::system(("rm -rf " + tree.Root + "/d").c_str());
}

TEST(Cli, OutputThatCannotBeWrittenIsAnError) {
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}};
    // Standard output to a full device: the deletion must not pass unreported.
    const std::string command =
        std::string(VANTREL_SCAN_PATH) + " " + tree.Root + " > /dev/full 2> " + tree.Path("err.txt");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(tree.Read("err.txt").find("cannot write the log to standard output"), std::string::npos)
        << tree.Read("err.txt");
}

TEST(Cli, PrintedPathsCannotForgeLines) {
    // A name holding a line end and a log text is printed on one line, escaped.
    // C1 controls and bidirectional overrides are valid UTF-8 that a terminal acts on.
    TempTree tree{{"a\n已删除: b.fas", Sized(kHead2, 4421)},
                  {"c\xff.fas", Sized(kHead2, 4421)},
                  {"d\xc2\x9b"
                   "2J\xe2\x80\xaesaf.fas",
                   Sized(kHead2, 4421)}};
    TScanRun result = RunScan({tree.Root});
    EXPECT_EQ(result.ExitStatus, 1);
    std::vector<std::string> lines = Lines(result.Out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "已删除: " + tree.Root + "/a\\n已删除: b.fas", "已删除: " + tree.Root + "/c\\xFF.fas",
                  "已删除: " + tree.Root + "/d\\xC2\\x9B2J\\xE2\\x80\\xAEsaf.fas", "扫描完成"}));
}

TEST(Cli, DeletionThatFailsIsPrintedAndCountsAsFound) {
    // Nothing can be removed from an immutable directory, even by root.
    TempTree tree{{"locked/v.fas", Sized(kHead2, 4421)}, {"open/w.fas", Sized(kHead2, 4421)}};
    TImmutableFolder locked(tree.Path("locked"));
    if (!locked.Done) GTEST_SKIP() << "cannot make a directory immutable here";

    TScanRun result = RunScan({tree.Root});
    EXPECT_EQ(result.ExitStatus, 1);
    ExpectScanOutput(result.Out,
                     {"删除失败: " + tree.Path("locked/v.fas"), "已删除: " + tree.Path("open/w.fas")});
    EXPECT_TRUE(tree.Exists("locked/v.fas"));
    EXPECT_FALSE(tree.Exists("open/w.fas"));
}

TEST(Cli, StopSignalEndsTheScanAfterTheFileInHand) {
    // The output pipe holds far less than the scan prints, so the scan cannot
    // be over before the signal comes, whenever that is.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempTree tree;
        const int files = 400;
        for (int i = 0; i < files; ++i)
            tree.Add("d" + std::to_string(i % 7) + "/v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
        TScanProcess process({tree.Root}, "", true);
        process.WaitForOutput();
        // A signal must not cost a line that was being written when it came.
        process.WaitUntilBlockedWriting();
        kill(process.Pid, signal);
        process.Finish();
        EXPECT_TRUE(process.Exited);
        // A stopped scan says so: 128 + the signal, as a shell reports it.
        EXPECT_EQ(process.ExitStatus, 128 + signal);
        EXPECT_NE(process.Err.find("stopped by"), std::string::npos) << process.Err;
        std::vector<std::string> lines = Lines(process.Out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "扫描完成");
        lines.pop_back();
        EXPECT_GT(lines.size(), 0u);
        EXPECT_LT(lines.size(), static_cast<std::size_t>(files)) << "the scan was stopped";
        // Every line is whole, and every file reported is gone; all others are still there.
        std::size_t left = 0;
        for (int i = 0; i < files; ++i) {
            const std::string path = "d" + std::to_string(i % 7) + "/v" + std::to_string(i) + ".fas";
            const bool reported = std::count(lines.begin(), lines.end(), "已删除: " + tree.Path(path)) == 1;
            EXPECT_NE(reported, tree.Exists(path)) << path;
            left += tree.Exists(path);
        }
        EXPECT_EQ(left + lines.size(), static_cast<std::size_t>(files));
    }
}

TEST(Cli, SecondInterruptEndsTheProgramAtOnce) {
    TempTree tree;
    const int files = 400;
    for (int i = 0; i < files; ++i) tree.Add("v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
    TScanProcess process({tree.Root}, "", true);
    process.WaitForOutput();
    // Blocked on its full output pipe, the program cannot finish between the two signals.
    process.WaitUntilBlockedWriting();
    kill(process.Pid, SIGINT);
    process.WaitUntilDelivered(SIGINT);
    kill(process.Pid, SIGINT);
    process.Finish();
    EXPECT_FALSE(process.Exited);
    EXPECT_EQ(process.Signal, SIGINT);
    EXPECT_EQ(process.Out.find("扫描完成"), std::string::npos);
}
