// The LISP source scanner and repair on real files: the reading rules, the
// cut-back, the deletion and the copy-line removal, and their failure paths.
#include "scan/Checks.h"
#include "base/Errors.h"
#include "FaultyPlatform.h"
#include "lisp/LispMarkers.h"
#include "scan/SourceRepair.h"
#include "TempTree.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;
using namespace std::string_literals;

namespace {

// Short names for the shared virus copy line and virus body used throughout the cases below.
const std::string& kCopy = kVirusCopyLine;
const std::string& kVirus = kVirusBody;

// The tests compare the size or contents of this listing to prove that no temporary or extra file
// remains.
std::vector<std::string> DirectoryNames(const std::string& dir) {
    return FolderNames(dir);
}

/// Runs the source scanner on `name` in `dir` as CheckFile hands it over.
void ScanSource(const std::string& dir, const std::string& name, TScanLog& log, TFaultyPlatform& fs) {
    TResult why;
    // The folder comes through the faulty platform's wrapper, so every later folder call can be
    // failed or traced by the test.
    auto folder = fs.Wrap(DefaultPlatform().OpenFolder(dir, why));
    ASSERT_TRUE(folder) << dir;
    TEntryStatus status;
    ASSERT_TRUE(folder->Status(name, status).Ok()) << name;
    // The id from Status is passed along, so the file opened is the one whose status was just
    // read, as in a scan.
    auto file = folder->OpenFile(name, status.Id);
    ASSERT_TRUE(file) << name;
    // The path passed here is the one the log prints, so the expected lines are built from
    // tree.Path with the same separator.
    ScanLispSource(*folder, name, *file, dir + kPathSeparator + name, log, fs);
    file->Close();
}

// Each test gets one tree that will hold A.LSP, one faulty platform and one memory log. Tests that
// loop over cases must clear the log and any backup themselves, because the fixture is built once
// per test, not once per case.
class LispScanner : public ::testing::Test {
protected:
    /// Writes `bytes` to A.LSP at mode 0640 and scans it.
    void ScanNew(const std::string& bytes) {
        tree.Add("A.LSP", bytes);
        // An explicit mode lets the checks tell a repair that kept the permission bits (0640) from
        // a cut-back that made the file read-only (0440).
        tree.SetMode("A.LSP", 0640);
        Scan();
    }
    void Scan() { ScanSource(tree.Root, "A.LSP", log, fs); }
    /// The log lines expected for the file: each text followed by its path.
    std::vector<std::string> Lines(const std::vector<const char*>& texts) const {
        std::vector<std::string> lines;
        // Each expected line is the log text with the file's full path appended directly after it.
        for (const char* text : texts) lines.push_back(text + path);
        return lines;
    }
    bool Called(const std::string& op) const {
        // The platform records each call as the operation's name, a space and the path it acted
        // on, so this looks for that exact string.
        return std::find(fs.Calls.begin(), fs.Calls.end(), op + " " + path) != fs.Calls.end();
    }

    TempTree tree;
    TFaultyPlatform fs;
    TMemoryLog log;
    // These members are declared after tree, so tree is already built when the paths are formed.
    // Moving them above it would read an unbuilt member.
    const std::string path = tree.Path("A.LSP");
    const std::string backup = tree.Path("A.LSP.VIR.$$$");
};

// An unset file means the source is gone and its untouched bytes sit under the backup name.
// cutBack means the backup holds the input and the kept file has mode 0440.
struct TRepairCase {
    const char* name;
    std::string in;
    std::optional<std::string> file;  // nullopt: gone from its place, moved to the backup name
    bool cutBack;                     // the backup holds the input, the file is read-only
    std::vector<const char*> log;
};

// Each case pairs an input with its outcome: the file is cut back to the lines before the
// confirmed start marker, moved whole to the backup name, or left alone. Every outcome is checked
// through the log lines, the file's bytes and mode, the backup's bytes, and the folder's entry
// count.
TEST_F(LispScanner, ReadsMarksAndRepairsAsTheRulesSay) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    const char* kDeleted = kLogDeleted;
    // The 65529 kept bytes and their LF fill offsets 0 to 65529. The 14-byte start marker
    // therefore begins at 65530, 6 bytes before the 64 KiB boundary at 65536, and ends past it.
    const std::string bigKept(65529, 'a');  // the marker after it straddles the reader's 64 KiB block
    const TRepairCase cases[] = {
        {"startup definition then an empty line: nothing kept",
         "(defun s::startup ()\n\n",
         std::nullopt,
         false,
         {kChecking, kDeleted}},
        {"only blank lines before the start marker",
         " \r\n\t\n(setq flagx t)\n\n",
         std::nullopt,
         false,
         {kChecking, kDeleted}},
        {"four lines cut back to the first",
         "(setq x 1)\r\n" + kVirus,
         "(setq x 1)\r\n",
         true,
         {kChecking, kCleaned}},
        {"LF ends and blank lines kept as they are",
         "(setq x 1)\n\n(setq y 2)\n(setq flagx t)\n\n",
         "(setq x 1)\n\n(setq y 2)\n",
         true,
         {kChecking, kCleaned}},
        {"blanks and tabs around markers; kept lines untrimmed",
         " \t(setq x 1) \n \t(setq flagx t) \t\n\t(setq bz \"(setq flagx t)\")  \n  )\t\n",
         " \t(setq x 1) \n",
         true,
         {kChecking, kCleaned}},
        {"another letter case does not match",
         "(setq x 1)\n(SETQ FLAGX T)\n(setq bz \"(setq flagx t)\")\n)\n",
         "(setq x 1)\n(SETQ FLAGX T)\n(setq bz \"(setq flagx t)\")\n)\n",
         false,
         {kChecking}},
        {"start marker without a body",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n",
         false,
         {kChecking}},
        {"body marker before the start marker",
         "(setq x 1)\n(setq bz \"(setq flagx t)\")\n(setq flagx t)\n)\n",
         "(setq x 1)\n(setq bz \"(setq flagx t)\")\n(setq flagx t)\n)\n",
         false,
         {kChecking}},
        {"end marker before the body marker",
         "(setq x 1)\n(setq flagx t)\n)\n(setq bz \"(setq flagx t)\")\n(setq y 2)\n",
         "(setq x 1)\n(setq flagx t)\n)\n(setq bz \"(setq flagx t)\")\n(setq y 2)\n",
         false,
         {kChecking}},
        {"a clean startup definition with an empty line after it",
         "(defun c:a () (princ))\n(defun s::startup ()\n  (command \"regen\")\n\n  (princ))\n",
         "(defun c:a () (princ))\n",
         true,
         {kChecking, kCleaned}},
        {"a second start marker moves the cut",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n;z\n(setq bz \"(setq flagx t)\")\n)\n",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n",
         true,
         {kChecking, kCleaned}},
        {"copy line as 7th line of a clean file",
         "l1\nl2\nl3\nl4\nl5\nl6\n" + kCopy + "\nl8\r\nl9",
         "l1\nl2\nl3\nl4\nl5\nl6\nl8\r\nl9",
         false,
         {kChecking, kCleaned}},
        {"mixed line ends before the cut kept as they are",
         "a\r\nb\nc\rd\r\n\n \r\n(setq flagx t)\r\n\r\n",
         "a\r\nb\nc\rd\r\n\n \r\n",
         true,
         {kChecking, kCleaned}},
        {"a copy line last, without a line end",
         "l1\r\nl2\n" + kCopy,
         "l1\r\nl2\n",
         false,
         {kChecking, kCleaned}},
        {"a copy line after a lone CR is no line of its own; Ctrl-Z and what follows kept",
         "l1\r" + kCopy + "\nl2\r\n" + kCopy + "\n\x1a\nafter\r",
         "l1\r" + kCopy + "\nl2\r\n\x1a\nafter\r",
         false,
         {kChecking, kCleaned}},
        {"empty file", "", "", false, {kChecking}},
        {"Ctrl-Z at the start of a line ends the text",
         "(setq x 1)\n(setq flagx t)\n\x1a\n)\n",
         "(setq x 1)\n(setq flagx t)\n\x1a\n)\n",
         false,
         {kChecking}},
        {"lone CRs are dropped from a marker",
         "(setq x 1)\n(setq fl\rag\rx t)\n\n",
         "(setq x 1)\n",
         true,
         {kChecking, kCleaned}},
        {"lone CRs stay in a kept line",
         "(setq\r x 1)\r\r\n;z\n\n",
         "(setq\r x 1)\r\r\n",
         true,
         {kChecking, kCleaned}},
        {"NUL stays in a kept line and is trimmed around a marker",
         "(setq \0x 1)\n(setq flagx t)\0\n\0\n"s,
         "(setq \0x 1)\n"s,
         true,
         {kChecking, kCleaned}},
        {"end marker on a last line without a line end",
         "(setq x 1)\n(setq flagx t)\n(setq bz \"(setq flagx t)\")\n)",
         "(setq x 1)\n",
         true,
         {kChecking, kCleaned}},
        {"a final line end adds no empty line",
         "(setq x 1)\n(setq flagx t)\n",
         "(setq x 1)\n(setq flagx t)\n",
         false,
         {kChecking}},
        {"a lone CR after the last line end is an empty last line",
         "(setq x 1)\n(setq flagx t)\n\r",
         "(setq x 1)\n",
         true,
         {kChecking, kCleaned}},
        {"a long kept line, the marker across a block boundary, blanks after it",
         bigKept + "\n(setq flagx t)" + std::string(100000, ' ') + "\n\n",
         bigKept + "\n",
         true,
         {kChecking, kCleaned}},
        {"a marker after a long run of leading blanks",
         "(setq x 1)\n" + std::string(100000, '\t') + ";z\n\n",
         "(setq x 1)\n",
         true,
         {kChecking, kCleaned}},
        {"a marker with more text after it is no marker",
         "(setq x 1)\n(setq flagx t)" + std::string(100000, 'x') + "\n\n",
         "(setq x 1)\n(setq flagx t)" + std::string(100000, 'x') + "\n\n",
         false,
         {kChecking}},
    };
    // One tree serves every case. The log and any backup left by the previous case are cleared
    // first, and ScanNew rewrites A.LSP with the new input and mode.
    for (const TRepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        std::filesystem::remove(backup);
        ScanNew(c.in);
        EXPECT_EQ(log.Lines, Lines(c.log));
        // A backup exists both for a cut-back and for a file moved away whole. A file that is only
        // checked, or only stripped of copy lines, gets none.
        const bool backedUp = c.cutBack || !c.file;
        if (!c.file) {
            EXPECT_FALSE(tree.Exists("A.LSP"));
            // Moved, not deleted: the untouched file with its mode is the backup.
            EXPECT_EQ(tree.Mode("A.LSP.VIR.$$$"), ModeSeen(0640u));
        } else {
            // The comparison uses == rather than comparing the strings in EXPECT_EQ, so a mismatch
            // in a text of over 65 KiB prints only its first 80 bytes.
            EXPECT_TRUE(tree.Read("A.LSP") == *c.file)
                << ::testing::PrintToString(tree.Read("A.LSP").substr(0, 80));
            // Permission bits kept; a cut-back file is read-only for everybody.
            EXPECT_EQ(tree.Mode("A.LSP"), ModeSeen(c.cutBack ? 0440u : 0640u));
        }
        // Among the cases, "a final line end adds no empty line" leaves the file alone, while a
        // lone CR after that LF makes an empty last line that confirms the start marker.
        EXPECT_EQ(tree.Exists("A.LSP.VIR.$$$"), backedUp);
        if (backedUp) {
            EXPECT_TRUE(tree.Read("A.LSP.VIR.$$$") == c.in);
            ASSERT_FALSE(log.Events.empty());
            // The last event carries the backup path, so a reader of the log learns where the
            // original is kept.
            EXPECT_EQ(log.Events.back().BackupPath, backup) << "the event names where the original is kept";
        }
        // No temporary file and nothing else is left behind.
        EXPECT_EQ(DirectoryNames(tree.Root).size(), (c.file ? 1u : 0u) + (backedUp ? 1u : 0u));
    }
}

// An earlier backup is never overwritten. The plain NAME.VIR.$$$ moves to the first numbered name
// not yet taken, counting from .~1~, and the new backup takes the plain name.
TEST_F(LispScanner, AnOlderBackupMovesToTheNextFreeNumberedName) {
    struct Case {
        const char* what;
        std::vector<std::string> older;  // existing backups: NAME.VIR.$$$, then .~1~, .~2~, ...
        std::string moved;               // where NAME.VIR.$$$ goes
    };
    const Case cases[] = {
        {"one older backup", {"older"}, "A.LSP.VIR.$$$.~1~"},
        {"two older backups", {"older", "oldest"}, "A.LSP.VIR.$$$.~2~"},
        {"three older backups", {"older", "old 1", "old 2"}, "A.LSP.VIR.$$$.~3~"},
    };
    const std::string infected = "(setq x 1)\n" + kVirus;
    // Both a cut-back and a whole-file move need the plain backup name, so both must first shift
    // the older backup.
    for (bool cutBack : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cutBack ? ", cut back" : ", all virus: moved"));
            TempTree local;
            TMemoryLog lines;
            local.Add("A.LSP.VIR.$$$", c.older[0]);
            for (std::size_t i = 1; i < c.older.size(); ++i)
                local.Add("A.LSP.VIR.$$$.~" + std::to_string(i) + "~", c.older[i]);
            const std::string in = cutBack ? infected : kVirus;
            local.Add("A.LSP", in);
            ScanSource(local.Root, "A.LSP", lines, fs);
            // With two older backups, for example, .~1~ is taken, so the old plain backup goes to
            // .~2~ and .~1~ stays where it is.
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), in);
            EXPECT_EQ(local.Read(c.moved), c.older[0]);
            for (std::size_t i = 1; i < c.older.size(); ++i)
                EXPECT_EQ(local.Read("A.LSP.VIR.$$$.~" + std::to_string(i) + "~"), c.older[i])
                    << "kept in place";
            EXPECT_EQ(local.Exists("A.LSP"), cutBack);
            if (cutBack) {
                EXPECT_EQ(local.Read("A.LSP"), "(setq x 1)\n");
            }
            // The n older backups end in n names, the new plain backup adds one, and A.LSP adds
            // one more when it was cut back rather than moved. With three older backups and a
            // cut-back, that makes five names.
            EXPECT_EQ(FolderNames(local.Root).size(), c.older.size() + (cutBack ? 2u : 1u));
        }
    }
}

TEST_F(LispScanner, AFailedMoveOfAnAllVirusSourceIsReportedAndTheScanGoesOn) {
    // Only the rename of A.LSP fails. The test expects a failed-deletion line in the log and a
    // normal return, with no error thrown.
    fs.Fail(TOp::RenameNoReplace, path);
    ScanNew("(setq flagx t)\n\n" + kCopy + "\n");
    EXPECT_EQ(log.Lines, Lines({kLogChecking, kLogDeleteFailed}));
    EXPECT_EQ(tree.Read("A.LSP"), "(setq flagx t)\n\n" + kCopy + "\n");
    EXPECT_FALSE(tree.Exists("A.LSP.VIR.$$$"));
    // An all-virus file is only moved, never rewritten, so a failed move leaves no temporary file
    // to remove.
    EXPECT_TRUE(fs.TempFiles.empty());  // no removal after a move, done or not
}

TEST_F(LispScanner, ASourceThatCannotBeHeldIsAnnouncedThenTheErrorEndsItsCheck) {
    // Held by another program: reported in use, not checked. Any other
    // failure to hold it comes after its checking line, as a failed open does.
    fs.Fail(TOp::Lock, path, 30);
    // The lock failure is thrown as an EInOutError carrying the code and path, and it comes after
    // the checking line has been logged.
    try {
        ScanNew(kInfected);
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Code, 30);
        EXPECT_EQ(e.Path, path);
    }
    // The log holds only the checking line: no in-use line and no result line. The file and the
    // backup name are untouched.
    EXPECT_EQ(log.Lines, Lines({kLogChecking}));
    EXPECT_EQ(tree.Read("A.LSP"), kInfected);
    EXPECT_FALSE(tree.Exists("A.LSP.VIR.$$$"));
}

// Each case fails one step of making the backup or putting the new file in place. The error must
// surface with its code, while A.LSP keeps its bytes and mode and no .vantrel- temporary file
// remains.
TEST_F(LispScanner, AFailedBackupLeavesTheFileAsItWasAndNoTemporaryFile) {
    const std::string infected = "(setq x 1)\n" + kVirus;
    struct Case {
        const char* name;
        std::vector<std::pair<TOp, std::string>> faults;  // by name relative to the tree
        int code;
        bool olderBackup;
    };
    const Case cases[] = {
        // Neither a second name nor the fallback rename can be made.
        {"link and rename refused",
         {{TOp::LinkNoReplace, "A.LSP.VIR.$$$"}, {TOp::RenameNoReplace, "A.LSP"}},
         32,
         false},
        // Another scan took the backup name between the check and the link.
        {"backup name taken meanwhile", {{TOp::LinkNoReplace, "A.LSP.VIR.$$$"}}, 80, false},
        {"older backup cannot be moved", {{TOp::RenameNoReplace, "A.LSP.VIR.$$$"}}, 5, true},
        {"new file cannot be put in place", {{TOp::KeepAs, "A.LSP"}}, 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree local;
        TFaultyPlatform faulty;
        TMemoryLog lines;
        local.Add("A.LSP", infected);
        local.SetMode("A.LSP", 0640);
        if (c.olderBackup) local.Add("A.LSP.VIR.$$$", "older");
        // Faults are keyed by full path, so the same operation on another name still succeeds. A
        // refused link to the backup name, for instance, still lets the rename fallback run unless
        // that rename is failed too.
        for (const auto& [op, name] : c.faults) faulty.Fail(op, local.Path(name), c.code);
        try {
            ScanSource(local.Root, "A.LSP", lines, faulty);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.Code, c.code);
        }
        EXPECT_EQ(local.Read("A.LSP"), infected);
        EXPECT_EQ(local.Mode("A.LSP"), ModeSeen(0640u));
        if (c.olderBackup) {
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), "older");
        }
        // The new name made by a link before a failing KeepAs is the original.
        if (local.Exists("A.LSP.VIR.$$$") && !c.olderBackup) {
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), infected);
        }
        for (const std::string& name : FolderNames(local.Root))
            EXPECT_EQ(name.find(".vantrel-"), std::string::npos) << "temporary file left: " << name;
        // A failed repair adds no result line to the log. The thrown error is its only report.
        EXPECT_EQ(lines.Lines, std::vector<std::string>{kLogChecking + local.Path("A.LSP")});
    }
}

// A loader line's removal keeps the untouched file as its backup, as a
// cut-back does, and one that fails leaves the original as it was.
TEST_F(LispScanner, ALoaderLineRemovalKeepsABackupAndAFailureLeavesTheOriginal) {
    const std::string original = "(setq x 1)\n(load \"acadiso\")\n(princ)\n(setq y 2)";
    // This mirrors ScanSource, but it hands the scanner a TActionContext whose Base carries the
    // file's path and its listed size.
    auto scanWithFamilyRules = [](TempTree& local, TScanLog& lines, TFaultyPlatform& faulty) {
        TResult why;
        auto folder = faulty.Wrap(DefaultPlatform().OpenFolder(local.Root, why));
        ASSERT_TRUE(folder);
        TEntryStatus status;
        ASSERT_TRUE(folder->Status("A.LSP", status).Ok());
        auto file = folder->OpenFile("A.LSP", status.Id);
        ASSERT_TRUE(file);
        // Default options are used here. With them the test expects the (load "acadiso") line to
        // be removed.
        TCheckOptions options;
        TActionContext context{lines, options, {}, faulty};
        context.Base.Path = local.Path("A.LSP");
        context.Base.Size = status.Size;
        ScanLispSource(*folder, "A.LSP", *file, context);
        file->Close();
    };
    struct Case {
        const char* name;
        std::vector<std::pair<TOp, std::string>> faults;  // by name relative to the tree
        int code;                                         // 0: no fault
    };
    const Case cases[] = {
        {"removed", {}, 0},
        {"link and rename refused",
         {{TOp::LinkNoReplace, "A.LSP.VIR.$$$"}, {TOp::RenameNoReplace, "A.LSP"}},
         32},
        {"new file cannot be put in place", {{TOp::KeepAs, "A.LSP"}}, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree local;
        TFaultyPlatform faulty;
        TMemoryLog lines;
        local.Add("A.LSP", original);
        local.SetMode("A.LSP", 0640);
        for (const auto& [op, name] : c.faults) faulty.Fail(op, local.Path(name), c.code);
        // A zero code marks the case without a fault. That case must succeed, so it is checked on
        // its own and the loop moves on.
        if (c.code == 0) {
            scanWithFamilyRules(local, lines, faulty);
            EXPECT_EQ(local.Read("A.LSP"), "(setq x 1)\n(setq y 2)");
            // Unlike a cut-back, which leaves the file at 0440, this removal keeps 0640, while the
            // backup still holds the original bytes.
            EXPECT_EQ(local.Mode("A.LSP"), ModeSeen(0640u)) << "the user's start-up file stays writable";
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), original);
            continue;
        }
        try {
            scanWithFamilyRules(local, lines, faulty);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.Code, c.code);
        }
        EXPECT_EQ(local.Read("A.LSP"), original);
        EXPECT_EQ(local.Mode("A.LSP"), ModeSeen(0640u));
        // Whether the backup name exists depends on where the failure struck. If it does exist, it
        // must hold the untouched original.
        if (local.Exists("A.LSP.VIR.$$$")) {
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), original);
        }
        for (const std::string& name : FolderNames(local.Root))
            EXPECT_EQ(name.find(".vantrel-"), std::string::npos) << "temporary file left: " << name;
    }
}

// Each case fails one step of writing the cut-back file. The backup link follows the temporary
// file's owner-and-mode copy, so only a KeepAs failure can leave a backup behind.
TEST_F(LispScanner, AFailedCutBackLeavesTheOriginalUntouchedAndNoTemporaryFile) {
    const std::string infected = "(setq x 1)\n" + kVirus;
    struct Case {
        TOp op;
        int code;
    };
    // Writing, copying owner and mode, putting in place; and the creation itself.
    const Case cases[] = {
        {TOp::TempWrite, 101}, {TOp::CopyOwnerAndMode, 5}, {TOp::KeepAs, 29}, {TOp::CreateTempFile, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(OpName(c.op));
        TempTree local;
        TFaultyPlatform faulty;
        TMemoryLog lines;
        local.Add("A.LSP", infected);
        local.SetMode("A.LSP", 0640);
        // KeepAs and CopyOwnerAndMode are traced against the source's path, while the temporary
        // file's creation and writes are traced against the folder. The fault is keyed to match.
        const bool onTheFile = c.op == TOp::KeepAs || c.op == TOp::CopyOwnerAndMode;
        faulty.Fail(c.op, onTheFile ? local.Path("A.LSP") : local.Root, c.code);
        try {
            ScanSource(local.Root, "A.LSP", lines, faulty);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.Code, c.code);
        }
        EXPECT_EQ(local.Read("A.LSP"), infected);
        EXPECT_EQ(local.Mode("A.LSP"), ModeSeen(0640u));
        // Only a failure after the backup link leaves that link, the untouched bytes.
        if (local.Exists("A.LSP.VIR.$$$")) {
            EXPECT_EQ(c.op, TOp::KeepAs);
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), infected);
        }
        for (const std::string& name : FolderNames(local.Root))
            EXPECT_EQ(name.find(".vantrel-"), std::string::npos) << "temporary file left: " << name;
        EXPECT_EQ(lines.Lines, std::vector<std::string>{kLogChecking + local.Path("A.LSP")});
    }
}

// Where the system cannot rename over an open file, the original's handle is
// closed before the repaired file takes its name: only once the backup holds
// the original, and with nothing read from it afterwards (the test platform
// fails any later use). A failure before the backup link keeps the handle.
TEST_F(LispScanner, TheOriginalIsReleasedOnlyBetweenItsBackupAndTheReplace) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> order;  // the calls on A.LSP and its backup, in order
        bool diff;                       // the removed lines are gathered for the diff
    };
    const std::string backupName = "A.LSP.VIR.$$$";
    // A cut-back links the backup, then releases the original and replaces it, whether or not the
    // diff is gathered. With family rules off, a copy-line removal makes no backup link and goes
    // straight to release and replace.
    const Case cases[] = {
        {"cut back",
         "(setq x 1)\n" + kVirus,
         {"LinkNoReplace " + backupName, "ReleaseForReplace", "KeepAs"},
         false},
        {"cut back, contents kept",
         "(setq x 1)\n" + kVirus,
         {"LinkNoReplace " + backupName, "ReleaseForReplace", "KeepAs"},
         true},
        {"cut back with a copy line before the cut",
         kCopy + "\n(setq x 1)\n" + kVirus,
         {"LinkNoReplace " + backupName, "ReleaseForReplace", "KeepAs"},
         false},
        {"copy line removed",
         "(setq x 1)\n" + kCopy + "\n(setq y 2)\n",
         {"ReleaseForReplace", "KeepAs"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree local;
        TFaultyPlatform faulty;
        TMemoryLog lines;
        local.Add("A.LSP", c.in);
        TResult why;
        auto folder = faulty.Wrap(DefaultPlatform().OpenFolder(local.Root, why));
        ASSERT_TRUE(folder);
        TEntryStatus status;
        ASSERT_TRUE(folder->Status("A.LSP", status).Ok());
        auto file = folder->OpenFile("A.LSP", status.Id);
        ASSERT_TRUE(file);
        TCheckOptions options;
        // Family rules are off, so only the cut-back and copy-line rules decide which calls are
        // made.
        options.FamilyRules = false;
        options.Diff = c.diff;
        TActionContext context{lines, options, {}, faulty};
        context.Base.Path = local.Path("A.LSP");
        context.Base.Size = status.Size;
        ScanLispSource(*folder, "A.LSP", *file, context);
        file->Close();
        std::vector<std::string> order;
        for (const std::string& call : faulty.Calls) {
            // Each traced call that starts with one of the three names is reduced. A call on A.LSP
            // itself becomes the bare name, and any other becomes the name plus the path relative
            // to the tree, such as "LinkNoReplace A.LSP.VIR.$$$".
            for (const char* op : {"LinkNoReplace ", "ReleaseForReplace ", "KeepAs "})
                if (call.rfind(op, 0) == 0) {
                    const std::string at = call.substr(std::strlen(op));
                    order.push_back(at == local.Path("A.LSP") ? std::string(op, std::strlen(op) - 1)
                                                              : op + at.substr(local.Root.size() + 1));
                }
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(lines.Events.back().Action, TScanAction::Cleaned);
        // The copy-line case makes no backup, so the backup's contents are checked only where one
        // exists.
        if (local.Exists(backupName)) {
            EXPECT_EQ(local.Read(backupName), c.in);
        }
    }
    // A backup that cannot be made: the original is never released.
    TempTree local;
    TFaultyPlatform faulty;
    TMemoryLog lines;
    local.Add("A.LSP", "(setq x 1)\n" + kVirus);
    // A failing backup link makes the cut-back throw before any release, so no traced call may
    // begin with ReleaseForReplace.
    faulty.Fail(TOp::LinkNoReplace, local.Path(backupName), 80);
    EXPECT_THROW(ScanSource(local.Root, "A.LSP", lines, faulty), EInOutError);
    for (const std::string& call : faulty.Calls)
        EXPECT_EQ(call.rfind("ReleaseForReplace", 0), std::string::npos);
}

// Copy lines are removed wherever they stand before a Ctrl-Z ends the text, together with the
// blanks and any lone CR inside their own line. Every other byte is kept, including lone CRs in
// other lines, NULs, and everything after the Ctrl-Z. The mode stays 0640.
TEST_F(LispScanner, RemovesEveryCopyLineReadByItsPlace) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    const TRepairCase cases[] = {
        {"several copy lines",
         "a\n" + kCopy + "\nb\n  " + kCopy + " \t\r\nc\n" + kCopy,
         "a\nb\nc\n",
         false,
         {kChecking, kCleaned}},
        {"after a lone CR, which stays",
         "a\rb\n" + kCopy + "\nc\n",
         "a\rb\nc\n",
         false,
         {kChecking, kCleaned}},
        {"a lone CR before the copy line is part of it",
         "a\n\r" + kCopy + "\nb",
         "a\nb",
         false,
         {kChecking, kCleaned}},
        {"after NUL bytes, which are kept",
         "a\0b\n\0\n"s + kCopy + "\nc\0\n"s,
         "a\0b\n\0\nc\0\n"s,
         false,
         {kChecking, kCleaned}},
        {"before a Ctrl-Z; what follows it stays",
         "a\n" + kCopy + "\r\n\x1a\n" + kCopy + "\nz",
         "a\n\x1a\n" + kCopy + "\nz",
         false,
         {kChecking, kCleaned}},
        {"ended by a Ctrl-Z", "a\n" + kCopy + "\x1az\r", "a\n\x1az\r", false, {kChecking, kCleaned}},
        {"only after a Ctrl-Z: never read, file untouched",
         "a\x1a\n" + kCopy + "\n",
         "a\x1a\n" + kCopy + "\n",
         false,
         {kChecking}},
        {"the only line", kCopy, "", false, {kChecking, kCleaned}},
        {"in another letter case: no copy line",
         "a\n" + AsciiUpper(kCopy) + "\n",
         "a\n" + AsciiUpper(kCopy) + "\n",
         false,
         {kChecking}},
    };
    for (const TRepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ScanNew(c.in);
        EXPECT_EQ(log.Lines, Lines(c.log));
        EXPECT_EQ(tree.Read("A.LSP"), *c.file);
        EXPECT_EQ(tree.Mode("A.LSP"), ModeSeen(0640u));
        // Only A.LSP remains: removing copy lines alone makes no backup and leaves no temporary
        // file.
        EXPECT_EQ(DirectoryNames(tree.Root), std::vector<std::string>{"A.LSP"});
    }
}

// When the file is also cut back, copy lines before the cut are dropped in the same rewrite. The
// first case therefore logs a second cleaned line yet writes only one temporary file.
TEST_F(LispScanner, CopyLinesAfterACutBackOrADeletion) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    struct Case {
        TRepairCase repair;
        std::size_t tempFiles;  // new files written: the cut-back drops the copy lines in its own pass
    };
    const Case cases[] = {
        {{"inside and outside the kept lines",
          kCopy + "\n(setq x 1)\n" + kCopy + "\n(setq flagx t)\n" + kCopy +
              "\n(setq bz \"(setq flagx t)\")\n)\n" + kCopy + "\n",
          "(setq x 1)\n",
          true,
          {kChecking, kCleaned, kCleaned}},
         1},
        {{"only at or after the start line",
          "(setq x 1)\n(setq flagx t)\n" + kCopy + "\n\n",
          "(setq x 1)\n",
          true,
          {kChecking, kCleaned}},
         1},
        {{"after the confirming line: never read",
          "(setq x 1)\n(setq flagx t)\n\n" + kCopy + "\n",
          "(setq x 1)\n",
          true,
          {kChecking, kCleaned}},
         1},
        {{"in a file moved to its backup",
          "\n(setq flagx t)\n" + kCopy + "\n\n",
          std::nullopt,
          false,
          {kChecking, kLogDeleted}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repair.name);
        log.Clear();
        fs.Calls.clear();
        fs.TempFiles.clear();
        // Earlier cases leave a backup, and it is removed so each case must make its own.
        std::filesystem::remove(backup);
        ScanNew(c.repair.in);
        EXPECT_EQ(log.Lines, Lines(c.repair.log));
        EXPECT_EQ(tree.Exists("A.LSP"), c.repair.file.has_value());
        if (c.repair.file) {
            EXPECT_EQ(tree.Read("A.LSP"), *c.repair.file);
            // A cut-back file is made read-only at 0440, whatever copy lines it also lost.
            EXPECT_EQ(tree.Mode("A.LSP"), ModeSeen(0440u));
        }
        // The backup holds the full input in every case: the cut-back ones and the one moved
        // whole.
        EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), c.repair.in);
        EXPECT_EQ(fs.TempFiles.size(), c.tempFiles);
    }
}

// The copy-line removal is failed at each step of its rewrite. The error text names the path and
// the reason from ErrorTextOf, and nothing about the file changes.
TEST_F(LispScanner, AFailedRemovalLeavesTheFileAndNoTemporaryFile) {
    const std::string original = "a\n" + kCopy + "\r\nb\rc\n";
    const std::string cannotOpen = CannotOpenFileMessage(path, ErrorTextOf(5));
    const std::string cannotCreate = CannotCreateFileMessage(path, ErrorTextOf(101));
    struct Case {
        TOp op;
        int code;
        const std::string& message;
    };
    // Reading fails only once the rewrite has begun: the reading pass has read the file.
    const Case cases[] = {
        {TOp::Read, 5, cannotOpen},          {TOp::CreateTempFile, 101, cannotCreate},
        {TOp::TempWrite, 101, cannotCreate}, {TOp::CopyOwnerAndMode, 101, cannotCreate},
        {TOp::KeepAs, 101, cannotCreate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(OpName(c.op));
        tree.Add("A.LSP", original);
        tree.SetMode("A.LSP", 0640);
        log.Clear();
        const std::string where =
            c.op == TOp::Read || c.op == TOp::KeepAs || c.op == TOp::CopyOwnerAndMode ? path : tree.Root;
        // Read is failed only once CopyOwnerAndMode is about to run. The reading pass has already
        // succeeded by then, so the failure strikes the rewrite instead of the first read.
        if (c.op == TOp::Read) {
            fs.Before = [&](TOp op, const std::string&) {
                if (op == TOp::CopyOwnerAndMode) fs.Fail(TOp::Read, path, c.code);
            };
        } else {
            fs.Fail(c.op, where, c.code);
        }
        try {
            Scan();
            ADD_FAILURE() << "no error";
        } catch (const EStringListError& e) {
            // The message is compared whole: a failed read reads as a file that cannot be opened,
            // and every other step as one that cannot be created, as the table pairs them.
            EXPECT_EQ(e.what(), c.message);
        }
        // The hook and the fault are cleared, so the next case on the same fixture starts with a
        // working platform.
        fs.Before = nullptr;
        fs.Heal(c.op, where);
        EXPECT_EQ(log.Lines, Lines({kLogChecking}));
        EXPECT_EQ(tree.Read("A.LSP"), original);
        EXPECT_EQ(tree.Mode("A.LSP"), ModeSeen(0640u));
        EXPECT_EQ(DirectoryNames(tree.Root), std::vector<std::string>{"A.LSP"});
    }
}

// The reason in a failed removal's message is the one the platform the scan
// was given tells, not the one the machine's own platform would.
TEST_F(LispScanner, AFailedRemovalTellsTheReasonOfThePlatformItWasGiven) {
    // ErrorText is overridden with a text no real system gives, which proves that the message
    // comes from the platform handed to ScanTree.
    struct TPlatformWithItsOwnTexts : TFaultyPlatform {
        std::string ErrorText(const TResult& result) override {
            return "reason " + std::to_string(result.Code) + " of the platform in hand";
        }
    } platform;
    tree.Add("A.LSP", "a\n" + kCopy + "\n");
    // Failing the temporary file's creation in the folder makes the copy-line removal of A.LSP
    // fail inside a full tree scan.
    platform.Fail(TOp::CreateTempFile, tree.Root, 101);
    try {
        ScanTree(tree.Root, log, platform);
        ADD_FAILURE() << "no error";
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.what(), CannotCreateFileMessage(path, "reason 101 of the platform in hand"));
    }
}

#ifndef _WIN32
// POSIX owners and groups (on Windows the security descriptor is copied; see
// the Windows platform suite).
TEST_F(LispScanner, ARepairedFileKeepsItsOwnerAndGroup) {
    // Giving files to other ids needs root, so the test is skipped for any other user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
    // These ids differ from the test user's, so finding them after the repair proves the repair
    // copied them.
    const uid_t owner = 12345;
    const gid_t group = 23456;
    struct Case {
        const char* name;
        std::string in;
        unsigned mode;
    };
    // A cut-back ends at 0440 from 0660, and a copy-line removal keeps 0660. The third case does
    // both and ends read-only.
    const Case cases[] = {
        {"cut back", "(setq x 1)\n" + kVirus, 0440},
        {"copy line removed", "(setq x 1)\n" + kCopy + "\n", 0660},
        {"cut back, then a copy line removed", kCopy + "\n(setq x 1)\n" + kVirus, 0440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(backup);
        tree.Add("A.LSP", c.in);
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
        tree.SetMode("A.LSP", 0660);
        Scan();
        EXPECT_EQ(tree.Read("A.LSP"), "(setq x 1)\n");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        // The mask keeps the permission bits together with the setuid, setgid and sticky bits,
        // dropping the file type.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}
#endif

// The walk goes through ScanDirectory and CheckFile as a scan does. b.txt is not treated as a
// source, although it holds a start marker and an empty line.
TEST_F(LispScanner, CheckFileRepairsAnInfectedMenuLispFileOnce) {
    // Walked and checked like a scan: the backup made on the way is never examined.
    tree.Add("Support/ACAD.MNL", "(setq menu 1)\r\n" + kVirus);
    tree.Add("Support/b.txt", "(setq flagx t)\n\n");
    std::vector<std::string> checked;
    ScanDirectory(
        tree.Root,
        [&](const TFileInfo& info, const TFoundFile& found) {
            checked.push_back(info.Name);
            CheckFile(info, found, log);
        },
        fs);
    const std::string mnl = tree.Path("Support/ACAD.MNL");
    EXPECT_EQ(log.Lines, (std::vector<std::string>{kLogChecking + mnl, kLogCleaned + mnl}));
    EXPECT_EQ(tree.Read("Support/ACAD.MNL"), "(setq menu 1)\r\n");
    EXPECT_EQ(tree.Read("Support/ACAD.MNL.VIR.$$$"), "(setq menu 1)\r\n" + kVirus);
    // The backup is created in the folder while that folder is being walked. This count proves the
    // walk never hands it to CheckFile, so it is not checked a second time.
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "ACAD.MNL.VIR.$$$"), 0);
    EXPECT_EQ(tree.Read("Support/b.txt"), "(setq flagx t)\n\n");
}

}  // namespace
