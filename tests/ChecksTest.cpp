// The per-file checks: known virus files, the disguised container, and the
// failure paths of both.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/Checks.h"
#include "scan/KnownFiles.h"
#include "FaultyPlatform.h"
#include "TempTree.h"
#include "VirusBytes.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const std::int32_t kVirusSizes[] = {3055, 4421, 5914, 6269, 8545, 9922, 11761, 16435, 21513, 33001, 38992};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

/// A tree, a platform that records calls and a log, and a way to check one file.
class Checks : public ::testing::Test {
protected:
    /// Writes `bytes` to `name` at `mode` and runs CheckFile on it with its real size.
    void CheckNew(const std::string& name, const std::string& bytes, unsigned mode = 0444) {
        tree.Add(name, bytes);
        tree.SetMode(name, mode);
        Check(name);
    }
    /// Runs CheckFile on the file at the relative path `name` as the walk found
    /// it, its listing having said `size` bytes (-1: its real size).
    void Check(const std::string& name, std::int64_t size = -1) {
        TEntryStatus status;
        auto folder = Listed(name, status);
        if (size >= 0) status.Size = static_cast<std::uint64_t>(size);
        Check(*folder, name, status);
    }
    /// The file's folder, opened without recording a call, and its status now.
    std::unique_ptr<TFolder> Listed(const std::string& name, TEntryStatus& status) {
        TResult why;
        auto folder = fs.Wrap(DefaultPlatform().OpenFolder(Dir(name), why));
        EXPECT_TRUE(folder) << Dir(name);
        EXPECT_TRUE(folder->Status(Base(name), status).Ok()) << name;
        return folder;
    }
    void Check(TFolder& folder, const std::string& name, const TEntryStatus& status) {
        TFileInfo info;
        info.Dir = Dir(name);
        info.Name = Base(name);
        info.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(status.Size));
        CheckFile(info, TFoundFile{folder, info.Name, &status, fs.Now(), fs}, log);
    }
    std::string Dir(const std::string& name) const {
        const std::size_t slash = name.rfind('/');
        return slash == std::string::npos ? tree.Root : tree.Path(name.substr(0, slash));
    }
    static std::string Base(const std::string& name) { return name.substr(name.rfind('/') + 1); }
    bool Called(const std::string& op, const std::string& name) const {
        return Contains(fs.Calls, op + " " + tree.Path(name));
    }
    void Reset() {
        log.Clear();
        fs.Calls.clear();
    }

    TempTree tree;
    TFaultyPlatform fs;
    TMemoryLog log;
};

}  // namespace

TEST_F(Checks, KnownVirusFileOfEveryListedSizeIsDeleted) {
    for (std::int32_t size : kVirusSizes) {
        SCOPED_TRACE(size);
        Reset();
        const std::string name = "virus" + std::to_string(size) + ".FAS";
        CheckNew(name, Sized(kHead2, static_cast<std::size_t>(size)));
        EXPECT_FALSE(tree.Exists(name));
        EXPECT_EQ(log.Lines, std::vector<std::string>{"已删除: " + tree.Path(name)});
    }
}

TEST_F(Checks, EveryHeadUnderEveryVirusExtensionInAnyCaseIsDeleted) {
    const std::string heads[] = {kHead1, kHead2, kHead3};
    const char* names[] = {"virus.fas", "VIRUS.FAS",   "Font.Shx", "x.SHX",
                           "acad.lsp",  "ACADDOC.LSP", "m.lSp",    ".fas"};
    int n = 0;
    for (const std::string& head : heads) {
        for (const char* base : names) {
            // Each file in its own directory, so that names may repeat across heads.
            const std::string name = std::to_string(n++) + "/" + base;
            SCOPED_TRACE(name);
            Reset();
            CheckNew(name, Sized(head, 4421));
            EXPECT_FALSE(tree.Exists(name));
            // A deleted source is not scanned further: exactly one line.
            EXPECT_EQ(log.Lines, std::vector<std::string>{"已删除: " + tree.Path(name)});
        }
    }
}

TEST_F(Checks, NeighboursOfListedSizesAreNotVirusFiles) {
    for (std::int32_t listed : kVirusSizes) {
        for (std::int32_t size : {listed - 1, listed + 1}) {
            SCOPED_TRACE(size);
            Reset();
            const std::string name = "n" + std::to_string(size) + ".fas";
            const std::string bytes = Sized(kHead2, static_cast<std::size_t>(size));
            CheckNew(name, bytes, 0444);
            EXPECT_EQ(tree.Read(name), bytes);
            EXPECT_EQ(tree.Mode(name), ModeSeen(0444u));
            // A size a known compiled file may have with blanks before its header: read, not changed.
            if (!IsCompiledCandidateSize(static_cast<std::uint64_t>(size))) {
                EXPECT_TRUE(fs.Calls.empty());
            }
            EXPECT_TRUE(log.Lines.empty());
        }
    }
}

TEST_F(Checks, FilesThatDoNotQualifyAreLeftAlone) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        bool attributesReset;  // listed extension and size: the attributes are reset before the head is read
    };
    std::string oneOff1 = kHead1, oneOff2 = kHead2, oneOff3 = kHead3;
    oneOff1[9] = 'y';   // last byte differs
    oneOff2[0] = '\n';  // first byte differs
    oneOff3[5] = '6';
    const Case cases[] = {
        {"size - 1", "minus.fas", Sized(kHead2, 4420), false},
        {"size + 1", "plus.fas", Sized(kHead2, 4422), false},
        {"size 0", "empty.fas", "", false},
        {"last head byte wrong", "h1.shx", Sized(oneOff1, 3055), true},
        {"first head byte wrong", "h2.fas", Sized(oneOff2, 4421), true},
        {"middle head byte wrong", "h3.fas", Sized(oneOff3, 38992), true},
        {"head shifted by one", "shift.fas", Sized("x" + kHead2, 4421), true},
        {"no head at all", "clean.fas", Sized("FAS4 clean", 4421), true},
        {"other extension", "virus.TXT", Sized(kHead2, 4421), false},
        {"extension as a prefix", "virus.fasx", Sized(kHead2, 4421), false},
        {"extension not last", "virus.fas.bak", Sized(kHead2, 4421), false},
        {"no dot", "fas", Sized(kHead2, 4421), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        CheckNew(c.name, c.bytes, 0444);
        EXPECT_TRUE(tree.Exists(c.name));
        EXPECT_EQ(tree.Read(c.name), c.bytes);
        EXPECT_EQ(tree.Mode(c.name), ModeSeen(c.attributesReset ? 0644u : 0444u));
        EXPECT_EQ(Called("SetAttributes(ArchiveOnly)", c.name), c.attributesReset);
        // A compiled file's candidate size has its head read too (see KnownFilesTest).
        const std::string extension = UpperExtension(c.name);
        const bool compiledCandidate =
            (extension == ".FAS" || extension == ".VLX") && IsCompiledCandidateSize(c.bytes.size());
        EXPECT_EQ(Called("Read", c.name), c.attributesReset || compiledCandidate)
            << "the head is read only for a listed extension and size";
        EXPECT_FALSE(Called("RemoveFile", c.name));
        EXPECT_TRUE(log.Lines.empty());
    }
}

TEST_F(Checks, LispSourcesOnlyLoseTheirVirusFileCheck) {
    // A source of a listed size whose head is none of the three goes on to the
    // source scanner with archive as its only attribute; a menu source is never
    // a virus file whatever its size and head.
    struct Case {
        std::string name;
        std::string bytes;
        bool virusFileCheck;  // listed extension and size: the head is read, the attributes reset
    };
    const Case cases[] = {
        {"tools.lsp", Sized("(defun c:x () (princ))\r\n", 8545), true},
        {"TOOLS2.LSP", Sized("; comment\r\n", 3055), true},
        {"acad.mnl", Sized(kHead3, 8545), false},
        {"menu.MNL", Sized(kHead1, 4421), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        CheckNew(c.name, c.bytes, 0444);
        EXPECT_TRUE(tree.Exists(c.name));
        EXPECT_EQ(tree.Read(c.name), c.bytes);
        // The virus-file check resets the attributes once, the source scanner once more.
        EXPECT_EQ(
            std::count(fs.Calls.begin(), fs.Calls.end(), "SetAttributes(ArchiveOnly) " + tree.Path(c.name)),
            c.virusFileCheck ? 2 : 1);
        EXPECT_EQ(tree.Mode(c.name), ModeSeen(0644u));
        EXPECT_FALSE(AnyStartsWith(log.Lines, "已删除: "));
        EXPECT_FALSE(AnyStartsWith(log.Lines, "删除失败: "));
        EXPECT_TRUE(Contains(log.Lines, "正检查: " + tree.Path(c.name))) << "the source scanner had it";
    }
}

TEST_F(Checks, ContainerIsRecognisedByNameLengthAndThreeBytes) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        bool deleted;
        bool attributesReset;
    };
    const Case cases[] = {
        {"LOGO.GIF, 5000 bytes", "LOGO.GIF", Container(5000), true, true},
        {"lower case", "logo.gif", Container(5000), true, true},
        {"mixed case", "Logo.Gif", Container(5000), true, true},
        {"ACAD.VLX", "ACAD.VLX", Container(5000), true, true},
        {"acad.vlx", "acad.vlx", Container(5000), true, true},
        {"AcAd.VlX", "AcAd.VlX", Container(3001), true, true},
        {"exactly 3000 bytes", "acad.vlx", Container(3000), true, true},
        {"2999 bytes", "acad.vlx", Container(2999), false, true},
        {"1057 bytes", "logo.gif", Container(1057), false, true},
        {"empty", "logo.gif", "", false, true},
        {"wrong byte at 1024", "acad.vlx", Container(5000, 0x04), false, true},
        {"wrong byte at 1040", "acad.vlx", Container(5000, 0x03, 0x50), false, true},
        {"wrong byte at 1056", "acad.vlx", Container(5000, 0x03, 0x51, 0x00), false, true},
        {"bytes one place off", "acad.vlx",
         Container(5000, 0, 0, 0).replace(1025, 1, "\x03").replace(1041, 1, "\x51"), false, true},
        {"name with a suffix", "ACAD.VLX.BAK", Container(5000), false, false},
        {"name with a prefix", "MYACAD.VLX", Container(5000), false, false},
        {"name with a blank", "ACAD.VLX ", Container(5000), false, false},
        {"other name, same bytes", "logo.png", Container(5000), false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        // Windows drops a trailing blank from a name it is given.
        if (c.name.back() == ' ') continue;
#endif
        Reset();
        const std::string name = std::to_string(n++) + "/" + c.name;  // names repeat: one folder each
        CheckNew(name, c.bytes, 0444);
        EXPECT_EQ(tree.Exists(name), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(log.Lines, std::vector<std::string>{"已删除: " + tree.Path(name)});
        } else {
            EXPECT_TRUE(log.Lines.empty());
            EXPECT_EQ(tree.Read(name), c.bytes);
            // A container that proves clean stays, writable by its owner now.
            EXPECT_EQ(tree.Mode(name), ModeSeen(c.attributesReset ? 0644u : 0444u));
        }
    }
}

TEST_F(Checks, ContainerTestUsesTheBytesReadNotTheListedSize) {
    // The record's size plays no part in the container test.
    tree.Add("acad.vlx", Container(5000));
    Check("acad.vlx", 12);
    EXPECT_FALSE(tree.Exists("acad.vlx"));
    tree.Add("logo.gif", Container(2999));
    Check("logo.gif", 5000);
    EXPECT_TRUE(tree.Exists("logo.gif"));
}

TEST_F(Checks, HeadOfAShortFileIsComparedWithZerosPastItsEnd) {
    // The record claims a listed size; the file on disk is shorter.
    struct Case {
        const char* what;
        std::string bytes;
        bool deleted;
    };
    const Case cases[] = {
        {"the head alone", kHead2, true},
        {"the head but its last byte", kHead2.substr(0, 9), false},
        {"empty", "", false},
        {"one byte", ";", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add("short.fas", c.bytes);
        Check("short.fas", 4421);
        EXPECT_EQ(tree.Exists("short.fas"), !c.deleted);
        EXPECT_EQ(log.Lines.size(), c.deleted ? 1u : 0u);
    }
}

TEST_F(Checks, ReadErrorLeavesCheckFileAndLogsNothing) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"virus file held open elsewhere", "x.fas", Sized(kHead2, 4421), 32, "I/O error 32"},
        {"virus file, read fault", "x.SHX", Sized(kHead1, 3055), 30, "I/O error 30"},
        {"container held open elsewhere", "ACAD.VLX", Container(5000), 32, "I/O error 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add(c.name, c.bytes);
        fs.Fail(TOp::Read, tree.Path(c.name), c.code);
        try {
            Check(c.name);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& error) {
            EXPECT_EQ(error.Code, c.code);
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.Path, tree.Path(c.name));
        }
        EXPECT_TRUE(log.Lines.empty());
        EXPECT_TRUE(tree.Exists(c.name));
        EXPECT_FALSE(Called("RemoveFile", c.name));
    }
}

TEST_F(Checks, ALispSourceIsAnnouncedBeforeItIsOpened) {
    // The source scanner writes its checking line first, so a source that
    // cannot be opened still has it; a file the virus-file or container
    // check opens first has no line, as any file of those checks.
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        bool checkingLine;
    };
    const Case cases[] = {
        {"LISP source", "acad.lsp", "(setq x 1)\n", true},
        {"menu-LISP file", "ACAD.Mnl", "(setq x 1)\n", true},
        {"LISP source of a listed size", "big.lsp", Sized("(setq x 1)", 8545), false},
        {"virus file", "x.fas", Sized(kHead2, 4421), false},
        {"container", "LOGO.GIF", Container(5000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add(c.name, c.bytes);
        fs.Fail(TOp::OpenFile, tree.Path(c.name), 5);
        try {
            Check(c.name);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& error) {
            EXPECT_EQ(error.Code, 5);
            EXPECT_EQ(error.Path, tree.Path(c.name));
        }
        const std::vector<std::string> checking = {kLogChecking + tree.Path(c.name)};
        EXPECT_EQ(log.Lines, c.checkingLine ? checking : std::vector<std::string>{});
        EXPECT_EQ(tree.Read(c.name), c.bytes);
    }
}

TEST_F(Checks, AFileThatIsNoLongerWhatTheListingSawIsLeftAlone) {
    // The walk saw a virus file; by the time of the check its name holds
    // something else, or nothing.
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a virus file, now a folder", "gone.fas", Sized(kHead2, 4421)},
        {"a container, now a folder", "acad.vlx", Container(5000)},
        {"a source, now a folder", "x.lsp", "(setq x 1)\n(setq flagx t)\n\n"},
        {"a virus file, gone", "never-there.fas", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add(c.name, c.bytes);
        TEntryStatus status;
        auto folder = Listed(c.name, status);
        ASSERT_TRUE(std::filesystem::remove(FsPath(tree.Path(c.name))));
        if (!c.bytes.empty()) tree.Add(c.name + "/");
        EXPECT_NO_THROW(Check(*folder, c.name, status));
        EXPECT_TRUE(log.Lines.empty());
        EXPECT_EQ(tree.Exists(c.name), !c.bytes.empty());
    }
}

#ifdef _WIN32
// A read-only attribute does not refuse reading on Windows; a file that
// another program holds open without sharing does: "I/O error 32".
TEST_F(Checks, AFileThatCannotBeOpenedIsAnInOutError) {
    tree.Add("locked.fas", Sized(kHead2, 4421));
    const std::wstring wide = FsPath(tree.Path("locked.fas")).wstring();
    HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    try {
        Check("locked.fas");
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& error) {
        EXPECT_EQ(error.Code, 32);
        EXPECT_EQ(error.SysError, ERROR_SHARING_VIOLATION);
        EXPECT_EQ(error.Path, tree.Path("locked.fas"));
        EXPECT_STREQ(error.what(), "I/O error 32");
    }
    CloseHandle(holder);
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_TRUE(tree.Exists("locked.fas"));
}
#else
TEST_F(Checks, AFileThatCannotBeOpenedIsAnInOutError) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens files whatever their mode";
    tree.Add("locked.fas", Sized(kHead2, 4421));
    tree.SetMode("locked.fas", 0);
    try {
        Check("locked.fas");
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& error) {
        EXPECT_EQ(error.Code, 5);
        EXPECT_EQ(error.SysError, EACCES);
        EXPECT_EQ(error.Path, tree.Path("locked.fas"));
        EXPECT_STREQ(error.what(), "File access denied");
    }
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_TRUE(tree.Exists("locked.fas"));
}
#endif

TEST_F(Checks, TheHeadIsReadWithoutWriteAccess) {
    // The mode change is refused (or not possible on this kind of entry), so
    // the file stays read-only: its head is still read and the virus file
    // deleted, and the refusal changes nothing else.
    for (int code : {5, 10000 + EOPNOTSUPP}) {
        SCOPED_TRACE(code);
        Reset();
        tree.Add("ro.fas", Sized(kHead3, 5914));
        tree.Add("ro-clean.fas", Sized("clean file", 5914));
        tree.SetMode("ro.fas", 0444);
        tree.SetMode("ro-clean.fas", 0444);
        fs.Fail(TOp::SetAttributes, tree.Path("ro.fas"), code);
        fs.Fail(TOp::SetAttributes, tree.Path("ro-clean.fas"), code);
        Check("ro.fas");
        Check("ro-clean.fas");
        EXPECT_EQ(tree.Read("ro-clean.fas"), Sized("clean file", 5914));
        EXPECT_EQ(tree.Mode("ro-clean.fas"), ModeSeen(0444u));
        const char* wineUser = std::getenv("VANTREL_WINE_USER");
        if (wineUser && *wineUser) {
            // Wine, run by a user: a file whose Unix mode has no write bit
            // cannot be deleted, and the attribute cannot be cleared through
            // the deleting handle either. Reported, and kept as it was.
            EXPECT_TRUE(tree.Exists("ro.fas"));
            EXPECT_EQ(tree.Mode("ro.fas"), ModeSeen(0444u));
            EXPECT_EQ(log.Lines, std::vector<std::string>{"删除失败: " + tree.Path("ro.fas")});
            continue;
        }
        EXPECT_FALSE(tree.Exists("ro.fas"));
        EXPECT_EQ(log.Lines, std::vector<std::string>{"已删除: " + tree.Path("ro.fas")});
    }
}

TEST_F(Checks, TheListedSizeTestUsesTheWholeSize) {
    // Sparse files: the low 32 bits of each of these sizes are a listed size.
    struct Case {
        const char* what;
        std::uint64_t size;
        bool deleted;
    };
    const Case cases[] = {
        {"3055", 3055, true},
        {"4 GiB + 3055", 0x100000000ull + 3055, false},
        {"8 GiB + 38992", 0x200000000ull + 38992, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add("big.fas", kHead1);
        std::filesystem::resize_file(FsPath(tree.Path("big.fas")), c.size);
        Check("big.fas");
        EXPECT_EQ(tree.Exists("big.fas"), !c.deleted);
        EXPECT_EQ(log.Lines.size(), c.deleted ? 1u : 0u);
        EXPECT_EQ(Called("Read", "big.fas"), c.deleted) << "a file of an unlisted size is not even read";
    }
}

TEST_F(Checks, DeletionThatFailsIsReportedAndTheScanGoesOn) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        {"virus file, access denied", "virus.fas", Sized(kHead2, 4421), 5},
        {"container, busy", "LOGO.GIF", Container(5000), 16},
        // "not found" while the file is still there is no success either.
        {"virus file, not found but present", "font.shx", Sized(kHead1, 3055), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        tree.Add(c.name, c.bytes);
        tree.Add("next.fas", Sized(kHead3, 9922));
        fs.Fail(TOp::RemoveFile, tree.Path(c.name), c.code);
        Check(c.name);
        Check("next.fas");
        EXPECT_TRUE(tree.Exists(c.name));
        EXPECT_FALSE(tree.Exists("next.fas"));
        EXPECT_EQ(log.Lines, (std::vector<std::string>{"删除失败: " + tree.Path(c.name),
                                                       "已删除: " + tree.Path("next.fas")}));
    }
}

TEST_F(Checks, ExtensionIsFromTheLastDotAndFoldsOnlyAsciiLetters) {
    struct Case {
        std::string name;
        std::string extension;
    };
    const Case cases[] = {
        {"a.lsp", ".LSP"},   {"A.LSP", ".LSP"},   {"a.b.Fas", ".FAS"},     {"noext", ""},
        {"dot.", "."},       {".shx", ".SHX"},    {"x.l\xe9p", ".L\xe9P"}, {"x.\xc3\xa4s", ".\xc3\xa4S"},
        {"x.lsp ", ".LSP "}, {"x.z{`@", ".Z{`@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpperExtension(c.name), c.extension);
    }
}
