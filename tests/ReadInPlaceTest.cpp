// Large sources read in place, from a mapping of the file: the bytes seen are
// the file's, and a file cut short by another program while it is mapped
// neither kills the scan nor decides anything by bytes it no longer holds.
#include "ChunkedInput.h"
#include "FaultyPlatform.h"
#include "scan/SourceRepair.h"
#include "TempTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// At least `size` bytes of ordinary LISP code in numbered CR LF lines.
std::string UserCode(std::size_t size) {
    std::string code;
    for (int i = 0; code.size() < size; ++i)
        code +=
            "(defun c:part" + std::to_string(i) + " () (command \"_.line\" pause pause \"\") (princ))\r\n";
    return code;
}

std::unique_ptr<TFile> OpenIn(TFolder& folder, const std::string& name) {
    TEntryStatus status;
    if (!folder.Status(name, status).Ok()) return nullptr;
    return folder.OpenFile(name, status.Id);
}

}  // namespace

TEST(ReadInPlace, AViewHoldsTheFileAndZerosPastWhereItWasCutShort) {
    TempTree tree;
    // Large enough for Done to give memory back.
    const std::string bytes = UserCode(9 << 20);
    tree.Add("A.LSP", bytes);
    TResult why;
    auto folder = DefaultPlatform().OpenFolder(tree.Root, why);
    ASSERT_TRUE(folder);
    auto file = OpenIn(*folder, "A.LSP");
    ASSERT_TRUE(file);
    auto view = file->Map();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->Size(), bytes.size());
    EXPECT_TRUE(std::string_view(view->Data(), view->Size()) == bytes);
    // Memory given back is read again from the file, unchanged.
    view->Done(view->Size());
    EXPECT_TRUE(std::string_view(view->Data(), view->Size()) == bytes);
    EXPECT_FALSE(view->Lost());

    // Another program cuts the file short: the pages past its new end are gone.
    const std::size_t kept = (1 << 20) + 100;
    ASSERT_EQ(truncate(tree.Path("A.LSP").c_str(), static_cast<off_t>(kept)), 0);
    const std::string_view now(view->Data(), view->Size());
    EXPECT_TRUE(now.substr(0, kept) == std::string_view(bytes).substr(0, kept));
    EXPECT_EQ(now.find_first_not_of('\0', kept), std::string_view::npos);
    EXPECT_TRUE(view->Lost());
}

TEST(ReadInPlace, AFaultOutsideAnyViewOrASignalSentStillEndsTheProgram) {
    // Mapped here without a view: a read past the end of the file is the
    // program's own fault, and must not be passed over as a lost view.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    tree.Add("B.BIN", std::string(1 << 16, 'b'));
    TResult why;
    auto folder = DefaultPlatform().OpenFolder(tree.Root, why);
    ASSERT_TRUE(folder);
    auto file = OpenIn(*folder, "B.BIN");
    ASSERT_TRUE(file);
    // The guard is in place, and a view is being read.
    const auto view = file->Map();
    ASSERT_TRUE(view);
    EXPECT_DEATH(
        {
            const int fd = open(tree.Path("B.BIN").c_str(), O_RDONLY);
            auto* bytes =
                static_cast<volatile const char*>(mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0));
            if (ftruncate(open(tree.Path("B.BIN").c_str(), O_WRONLY), 0) != 0) _exit(0);
            if (bytes[1 << 15] == 'b') _exit(0);
            _exit(0);
        },
        "");
    // SIGBUS sent by a process, as `kill -BUS` does.
    EXPECT_DEATH(
        {
            kill(getpid(), SIGBUS);
            _exit(0);
        },
        "");
}

TEST(ReadInPlace, ASourceCutShortWhileReadIsJudgedByWhatItNowHolds) {
    // The virus's first two lines end the file once it is cut: no virus, as
    // it lacks the line that closes its code. Read as mapped, the zeros in
    // place of the lost bytes would make a blank line there, and a blank line
    // closes the virus code: the file would be cut back for bytes it no
    // longer holds. The cut ends 100 bytes into a page, so that a short tail
    // after it is lost without a fault: the rest of that page reads as zeros.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::string opening = "(setq flagx t)\r\n(setq bz \"(setq flagx t)\")\r\n";
    std::string user = UserCode(2 << 20);
    while ((user.size() + opening.size()) % page != 100) user += ' ';
    const std::string cut = user + opening;
    TChunkedInput asCut(cut, 1 << 20), withZeros(cut + std::string(page - 100, '\0'), 1 << 20);
    ASSERT_FALSE(ReadLispSource(asCut).Infected);
    ASSERT_TRUE(ReadLispSource(withZeros).Infected);

    struct Case {
        const char* name;
        std::string tail;
        bool cutWhileMapped;
        TScanAction action;
    };
    const Case cases[] = {
        {"a virus read in place", ")\r\n" + UserCode(1 << 20), false, TScanAction::Cleaned},
        {"cut short by a megabyte once mapped", UserCode(1 << 20), true, TScanAction::Checking},
        {"cut short within its last page once mapped", "(princ)\r\n", true, TScanAction::Checking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.Add("A.LSP", cut + c.tail);
        TFaultyPlatform fs;
        const std::string path = tree.Path("A.LSP");
        // The cut is made from the scan's own thread: a lease held against
        // writers would hold it up until the system's lease-break time.
        fs.Fail(TOp::HoldOffWriters, path);
        fs.Before = [&](TOp op, const std::string& at) {
            if (op == TOp::Map && at == path && c.cutWhileMapped) {
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut.size())), 0);
            }
        };
        TResult why;
        auto folder = fs.Wrap(DefaultPlatform().OpenFolder(tree.Root, why));
        ASSERT_TRUE(folder);
        auto file = OpenIn(*folder, "A.LSP");
        ASSERT_TRUE(file);
        TMemoryLog log;
        ScanLispSource(*folder, "A.LSP", *file, path, log, fs);
        file->Close();
        EXPECT_NE(std::find(fs.Calls.begin(), fs.Calls.end(), "Map " + path), fs.Calls.end());
        ASSERT_FALSE(log.Events.empty());
        EXPECT_EQ(log.Events.back().Action, c.action);
        if (c.action == TScanAction::Checking) {
            EXPECT_TRUE(tree.Read("A.LSP") == cut);
            EXPECT_EQ(FolderNames(tree.Root), std::vector<std::string>{"A.LSP"});
        } else {
            EXPECT_EQ(tree.Read("A.LSP").find("flagx"), std::string::npos);
        }
    }
}
