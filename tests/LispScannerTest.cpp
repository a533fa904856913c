// The LISP source scanner and repair on real files: the reading rules, the
// cut-back, the deletion and the copy-line removal, and their failure paths.
#include "Checks.h"
#include "Errors.h"
#include "FaultyPlatform.h"
#include "LispMarkers.h"
#include "LispScanner.h"
#include "TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

const std::string kCopy(kCopyLine);
const std::string kVirus = "(setq flagx t)\r\n(setq bz \"(setq flagx t)\")\r\n)\r\n";

std::vector<std::string> DirectoryNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return Sorted(names);
}

class LispScanner : public ::testing::Test {
protected:
    /// Writes `bytes` to A.LSP at mode 0640 and scans it.
    void ScanNew(const std::string& bytes) {
        tree.Add("A.LSP", bytes);
        tree.SetMode("A.LSP", 0640);
        Scan();
    }
    void Scan() { ScanLispSource(path, backup, log, fs); }
    /// The log lines expected for the file: each text followed by its path.
    std::vector<std::string> Lines(const std::vector<const char*>& texts) const {
        std::vector<std::string> lines;
        for (const char* text : texts) lines.push_back(text + path);
        return lines;
    }
    bool Called(const std::string& op) const {
        return std::find(fs.Calls.begin(), fs.Calls.end(), op + " " + path) != fs.Calls.end();
    }

    TempTree tree;
    TFaultyPlatform fs;
    TMemoryLog log;
    const std::string path = tree.Path("A.LSP");
    const std::string backup = tree.Path("A.LSP.VIR.$$$");
};

struct TRepairCase {
    const char* name;
    std::string in;
    std::optional<std::string> file;  // nullopt: deleted
    bool cutBack;                     // the backup holds the input, the file is read-only
    std::vector<const char*> log;
};

TEST_F(LispScanner, ReadsMarksAndRepairsAsTheRulesSay) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    const char* kDeleted = kLogDeleted;
    const std::string bigKept(65529, 'a');  // the marker after it straddles the reader's 64 KiB block
    const TRepairCase cases[] = {
        {"startup definition then an empty line: nothing kept", "(defun s::startup ()\n\n", std::nullopt, false,
         {kChecking, kDeleted}},
        {"only blank lines before the start marker", " \r\n\t\n(setq flagx t)\n\n", std::nullopt, false,
         {kChecking, kDeleted}},
        {"four lines cut back to the first", "(setq x 1)\r\n" + kVirus, "(setq x 1)\r\n", true,
         {kChecking, kCleaned}},
        {"LF ends, blank lines kept, CR LF written", "(setq x 1)\n\n(setq y 2)\n(setq flagx t)\n\n",
         "(setq x 1)\r\n\r\n(setq y 2)\r\n", true, {kChecking, kCleaned}},
        {"blanks and tabs around markers; kept lines untrimmed",
         " \t(setq x 1) \n \t(setq flagx t) \t\n\t(setq bz \"(setq flagx t)\")  \n  )\t\n", " \t(setq x 1) \r\n",
         true, {kChecking, kCleaned}},
        {"another letter case does not match", "(setq x 1)\n(SETQ FLAGX T)\n(setq bz \"(setq flagx t)\")\n)\n",
         "(setq x 1)\n(SETQ FLAGX T)\n(setq bz \"(setq flagx t)\")\n)\n", false, {kChecking}},
        {"start marker without a body", "(setq x 1)\n(setq flagx t)\n(setq y 2)\n",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n", false, {kChecking}},
        {"body marker before the start marker", "(setq x 1)\n(setq bz \"(setq flagx t)\")\n(setq flagx t)\n)\n",
         "(setq x 1)\n(setq bz \"(setq flagx t)\")\n(setq flagx t)\n)\n", false, {kChecking}},
        {"end marker before the body marker",
         "(setq x 1)\n(setq flagx t)\n)\n(setq bz \"(setq flagx t)\")\n(setq y 2)\n",
         "(setq x 1)\n(setq flagx t)\n)\n(setq bz \"(setq flagx t)\")\n(setq y 2)\n", false, {kChecking}},
        {"a clean startup definition with an empty line after it",
         "(defun c:a () (princ))\n(defun s::startup ()\n  (command \"regen\")\n\n  (princ))\n",
         "(defun c:a () (princ))\r\n", true, {kChecking, kCleaned}},
        {"a second start marker moves the cut",
         "(setq x 1)\n(setq flagx t)\n(setq y 2)\n;z\n(setq bz \"(setq flagx t)\")\n)\n",
         "(setq x 1)\r\n(setq flagx t)\r\n(setq y 2)\r\n", true, {kChecking, kCleaned}},
        {"copy line as 7th line of a clean file", "l1\nl2\nl3\nl4\nl5\nl6\n" + kCopy + "\nl8\r\nl9",
         "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\nl8\r\nl9\r\n", false, {kChecking, kCleaned}},
        {"empty file", "", "", false, {kChecking}},
        {"Ctrl-Z at the start of a line ends the text", "(setq x 1)\n(setq flagx t)\n\x1a\n)\n",
         "(setq x 1)\n(setq flagx t)\n\x1a\n)\n", false, {kChecking}},
        {"lone CRs are dropped from a marker", "(setq x 1)\n(setq fl\rag\rx t)\n\n", "(setq x 1)\r\n", true,
         {kChecking, kCleaned}},
        {"lone CRs are dropped from a kept line", "(setq\r x 1)\r\r\n;z\n\n", "(setq x 1)\r\n", true,
         {kChecking, kCleaned}},
        {"NUL stays in a kept line and is trimmed around a marker",
         "(setq \0x 1)\n(setq flagx t)\0\n\0\n"s, "(setq \0x 1)\r\n"s, true, {kChecking, kCleaned}},
        {"end marker on a last line without a line end",
         "(setq x 1)\n(setq flagx t)\n(setq bz \"(setq flagx t)\")\n)", "(setq x 1)\r\n", true,
         {kChecking, kCleaned}},
        {"a final line end adds no empty line", "(setq x 1)\n(setq flagx t)\n", "(setq x 1)\n(setq flagx t)\n",
         false, {kChecking}},
        {"a lone CR after the last line end is an empty last line", "(setq x 1)\n(setq flagx t)\n\r",
         "(setq x 1)\r\n", true, {kChecking, kCleaned}},
        {"a long kept line, the marker across a block boundary, blanks after it",
         bigKept + "\n(setq flagx t)" + std::string(100000, ' ') + "\n\n", bigKept + "\r\n", true,
         {kChecking, kCleaned}},
        {"a marker after a long run of leading blanks", "(setq x 1)\n" + std::string(100000, '\t') + ";z\n\n",
         "(setq x 1)\r\n", true, {kChecking, kCleaned}},
        {"a marker with more text after it is no marker",
         "(setq x 1)\n(setq flagx t)" + std::string(100000, 'x') + "\n\n",
         "(setq x 1)\n(setq flagx t)" + std::string(100000, 'x') + "\n\n", false, {kChecking}},
    };
    for (const TRepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Lines.clear();
        std::filesystem::remove(backup);
        ScanNew(c.in);
        EXPECT_EQ(log.Lines, Lines(c.log));
        if (!c.file) {
            EXPECT_FALSE(tree.Exists("A.LSP"));
        } else {
            EXPECT_TRUE(tree.Read("A.LSP") == *c.file) << ::testing::PrintToString(tree.Read("A.LSP").substr(0, 80));
            // Permission bits kept; a cut-back file is read-only for everybody.
            EXPECT_EQ(tree.Mode("A.LSP"), c.cutBack ? 0440u : 0640u);
        }
        EXPECT_EQ(tree.Exists("A.LSP.VIR.$$$"), c.cutBack);
        if (c.cutBack) {
            EXPECT_TRUE(tree.Read("A.LSP.VIR.$$$") == c.in);
        }
        EXPECT_EQ(DirectoryNames(tree.Root).size(), (c.file ? 1u : 0u) + (c.cutBack ? 1u : 0u));
    }
}

TEST_F(LispScanner, ReplacesAnOlderBackup) {
    tree.Add("A.LSP.VIR.$$$", "an older backup");
    ScanNew("(setq x 1)\n" + kVirus);
    EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), "(setq x 1)\n" + kVirus);
    EXPECT_EQ(tree.Read("A.LSP"), "(setq x 1)\r\n");
}

TEST_F(LispScanner, AFailedDeletionIsReportedAndTheScanGoesOn) {
    fs.Fail(TOp::DeleteFile, path);
    ScanNew("(setq flagx t)\n\n" + kCopy + "\n");
    EXPECT_EQ(log.Lines, Lines({kLogChecking, kLogDeleteFailed}));
    EXPECT_EQ(tree.Read("A.LSP"), "(setq flagx t)\n\n" + kCopy + "\n");
    EXPECT_FALSE(Called("CreateTempFile"));  // no removal after a deletion, done or not
}

TEST_F(LispScanner, AFailedRenameLeavesTheFileAsItWas) {
    const std::string infected = "(setq x 1)\n" + kVirus;
    struct Case {
        const char* name;
        bool olderBackup;  // an older backup that cannot be removed makes the real rename fail
        int code;
    };
    const Case cases[] = {{"rename refused", false, 32}, {"older backup stays", true, EEXIST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree local;
        TFaultyPlatform faulty;
        TMemoryLog lines;
        local.Add("A.LSP", infected);
        local.SetMode("A.LSP", 0640);
        const std::string file = local.Path("A.LSP"), old = local.Path("A.LSP.VIR.$$$");
        if (c.olderBackup) {
            local.Add("A.LSP.VIR.$$$", "older");
            faulty.Fail(TOp::DeleteFile, old);
        } else {
            faulty.Fail(TOp::RenameNoReplace, file, c.code);
        }
        try {
            ScanLispSource(file, old, lines, faulty);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.Code, c.code);
        }
        EXPECT_EQ(local.Read("A.LSP"), infected);
        EXPECT_EQ(local.Mode("A.LSP"), 0640u);
        EXPECT_EQ(local.Exists("A.LSP.VIR.$$$"), c.olderBackup);
        if (c.olderBackup) {
            EXPECT_EQ(local.Read("A.LSP.VIR.$$$"), "older");
        }
        EXPECT_EQ(std::count(faulty.Calls.begin(), faulty.Calls.end(), "CreateFile " + file), 0);
        EXPECT_EQ(lines.Lines, std::vector<std::string>{kLogChecking + file});
    }
}

TEST_F(LispScanner, AFailedCutBackKeepsTheBackup) {
    fs.Fail(TOp::Write, path, 101);
    tree.Add("A.LSP", "(setq x 1)\n" + kVirus);
    EXPECT_THROW(Scan(), EInOutError);
    EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), "(setq x 1)\n" + kVirus);
    EXPECT_EQ(log.Lines, Lines({kLogChecking}));
}

TEST_F(LispScanner, RemovesEveryCopyLineReadByItsPlace) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    const TRepairCase cases[] = {
        {"several copy lines", "a\n" + kCopy + "\nb\n  " + kCopy + " \t\r\nc\n" + kCopy, "a\r\nb\r\nc\r\n", false,
         {kChecking, kCleaned}},
        {"after a lone CR, which the rewrite splits at", "a\rb\n" + kCopy + "\nc\n", "a\r\nb\r\nc\r\n", false,
         {kChecking, kCleaned}},
        {"a lone CR before the copy line is part of it", "a\n\r" + kCopy + "\nb", "a\r\nb\r\n", false,
         {kChecking, kCleaned}},
        {"after NUL bytes, which are kept", "a\0b\n\0\n"s + kCopy + "\nc\0\n"s, "a\0b\r\n\0\r\nc\0\r\n"s, false,
         {kChecking, kCleaned}},
        {"before a Ctrl-Z; what follows it stays", "a\n" + kCopy + "\r\n\x1a\n" + kCopy + "\nz",
         "a\r\n\x1a\r\n" + kCopy + "\r\nz\r\n", false, {kChecking, kCleaned}},
        {"ended by a Ctrl-Z", "a\n" + kCopy + "\x1az\r", "a\r\n\x1az\r\n", false, {kChecking, kCleaned}},
        {"only after a Ctrl-Z: never read, file untouched", "a\x1a\n" + kCopy + "\n", "a\x1a\n" + kCopy + "\n",
         false, {kChecking}},
        {"the only line", kCopy, "", false, {kChecking, kCleaned}},
        {"in another letter case: no copy line", "a\n" + AsciiUpper(kCopy) + "\n", "a\n" + AsciiUpper(kCopy) + "\n",
         false, {kChecking}},
    };
    for (const TRepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Lines.clear();
        ScanNew(c.in);
        EXPECT_EQ(log.Lines, Lines(c.log));
        EXPECT_EQ(tree.Read("A.LSP"), *c.file);
        EXPECT_EQ(tree.Mode("A.LSP"), 0640u);
        EXPECT_EQ(DirectoryNames(tree.Root), std::vector<std::string>{"A.LSP"});
    }
}

TEST_F(LispScanner, CopyLinesAfterACutBackOrADeletion) {
    const char* kChecking = kLogChecking;
    const char* kCleaned = kLogCleaned;
    struct Case {
        TRepairCase repair;
        bool rewritten;  // a temporary file was written for a removal
    };
    const Case cases[] = {
        {{"inside and outside the kept lines", kCopy + "\n(setq x 1)\n" + kCopy + "\n(setq flagx t)\n" + kCopy +
                                                   "\n(setq bz \"(setq flagx t)\")\n)\n" + kCopy + "\n",
          "(setq x 1)\r\n", true, {kChecking, kCleaned, kCleaned}},
         true},
        {{"only at or after the start line", "(setq x 1)\n(setq flagx t)\n" + kCopy + "\n\n", "(setq x 1)\r\n", true,
          {kChecking, kCleaned}},
         false},
        {{"after the confirming line: never read", "(setq x 1)\n(setq flagx t)\n\n" + kCopy + "\n", "(setq x 1)\r\n",
          true, {kChecking, kCleaned}},
         false},
        {{"in a deleted file", "\n(setq flagx t)\n" + kCopy + "\n\n", std::nullopt, false, {kChecking, kLogDeleted}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repair.name);
        log.Lines.clear();
        fs.Calls.clear();
        std::filesystem::remove(backup);
        ScanNew(c.repair.in);
        EXPECT_EQ(log.Lines, Lines(c.repair.log));
        EXPECT_EQ(tree.Exists("A.LSP"), c.repair.file.has_value());
        if (c.repair.file) {
            EXPECT_EQ(tree.Read("A.LSP"), *c.repair.file);
            EXPECT_EQ(tree.Mode("A.LSP"), 0440u);
            EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), c.repair.in);
        }
        EXPECT_EQ(Called("CreateTempFile"), c.rewritten);
    }
}

TEST_F(LispScanner, AFailedRemovalLeavesTheFileAndNoTemporaryFile) {
    const std::string original = "a\n" + kCopy + "\r\nb\rc\n";
    const std::string cannotOpen = CannotOpenFileMessage(path, std::strerror(EACCES));
    const std::string cannotCreate = CannotCreateFileMessage(path, std::strerror(ENOSPC));
    struct Case {
        TOp op;
        int code;
        const std::string& message;
    };
    const Case cases[] = {
        {TOp::OpenForReading, 5, cannotOpen}, {TOp::Read, 5, cannotOpen},
        {TOp::Close, 5, cannotOpen},          {TOp::CreateTempFile, 101, cannotCreate},
        {TOp::TempWrite, 101, cannotCreate},  {TOp::TempClose, 101, cannotCreate},
        {TOp::CopyOwnerAndMode, 101, cannotCreate}, {TOp::ReplaceFile, 101, cannotCreate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        tree.Add("A.LSP", original);
        tree.SetMode("A.LSP", 0640);
        fs.TempFiles.clear();
        fs.Fail(c.op, path, c.code);
        try {
            RemoveCopyLines(path, fs);
            ADD_FAILURE() << "no error";
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        fs.Heal(c.op, path);
        EXPECT_EQ(tree.Read("A.LSP"), original);
        EXPECT_EQ(tree.Mode("A.LSP"), 0640u);
        EXPECT_EQ(DirectoryNames(tree.Root), std::vector<std::string>{"A.LSP"});
        for (const std::string& temp : fs.TempFiles) EXPECT_FALSE(std::filesystem::exists(temp));
    }
}

TEST_F(LispScanner, AFailedRemovalEndsTheScan) {
    fs.Fail(TOp::TempWrite, path, 101);
    tree.Add("A.LSP", "a\n" + kCopy + "\n");
    EXPECT_THROW(Scan(), EStringListError);
    EXPECT_EQ(log.Lines, Lines({kLogChecking}));
    EXPECT_EQ(tree.Read("A.LSP"), "a\n" + kCopy + "\n");
    EXPECT_EQ(DirectoryNames(tree.Root), std::vector<std::string>{"A.LSP"});
}

TEST_F(LispScanner, ARepairedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
    const uid_t owner = 12345;
    const gid_t group = 23456;
    struct Case {
        const char* name;
        std::string in;
        unsigned mode;
    };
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
        EXPECT_EQ(tree.Read("A.LSP"), "(setq x 1)\r\n");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

TEST_F(LispScanner, CheckFileRepairsAnInfectedMenuLispFileOnce) {
    // Walked and checked like a scan: the backup made on the way is never examined.
    tree.Add("Support/ACAD.MNL", "(setq menu 1)\r\n" + kVirus);
    tree.Add("Support/b.txt", "(setq flagx t)\n\n");
    std::vector<std::string> checked;
    ScanDirectory(tree.Root, [&](const TFileInfo& info) {
        checked.push_back(info.Name);
        CheckFile(info, log, fs);
    });
    const std::string mnl = tree.Path("Support/ACAD.MNL");
    EXPECT_EQ(log.Lines, (std::vector<std::string>{kLogChecking + mnl, kLogCleaned + mnl}));
    EXPECT_EQ(tree.Read("Support/ACAD.MNL"), "(setq menu 1)\r\n");
    EXPECT_EQ(tree.Read("Support/ACAD.MNL.VIR.$$$"), "(setq menu 1)\r\n" + kVirus);
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "ACAD.MNL.VIR.$$$"), 0);
    EXPECT_EQ(tree.Read("Support/b.txt"), "(setq flagx t)\n\n");
}

}  // namespace
