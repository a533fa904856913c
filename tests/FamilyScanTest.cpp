// The family rules at work in a scan: what happens to a source in which they
// find virus code or loader lines, with the marker rules first and the user's
// lines kept byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scan/Checks.h"
#include "TempTree.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(VANTREL_TESTS_DIR) / "fixtures" / "family";
// The VANTREL_SAMPLES environment variable chooses the samples folder; otherwise shared/samples is
// taken, two folders above the tests folder.
const std::filesystem::path kSamples = [] {
    if (const char* dir = std::getenv("VANTREL_SAMPLES")) return std::filesystem::path(dir);
    return std::filesystem::path(VANTREL_TESTS_DIR) / ".." / ".." / "shared" / "samples";
}();

std::string ReadFixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    // A missing fixture throws, so a lost file cannot be scanned as empty and pass.
    if (!in) throw std::runtime_error("missing fixture " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text with its CR LF line ends turned to LF.
std::string WithLf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// Scans the tree with the given rule sets and returns the events.
std::vector<TScanEvent> Scan(const TempTree& tree, bool familyRules) {
    // Each call uses a fresh log, so the returned events are those of this scan alone, in the
    // order CheckFile logged them.
    TMemoryLog log;
    TCheckOptions options;
    // False leaves only the marker rules running, which the tests compare against the full set.
    options.FamilyRules = familyRules;
    ScanDirectory(tree.Root, [&](const TFileInfo& info, const TFoundFile& found) {
        CheckFile(info, found, log, options);
    });
    return log.Events;
}

std::vector<TScanAction> Actions(const std::vector<TScanEvent>& events) {
    std::vector<TScanAction> actions;
    for (const TScanEvent& event : events) actions.push_back(event.Action);
    return actions;
}

// The same six fixtures as the rule table, by file name.
const char* const kVariants[] = {"startup-base-dcl-copy.lsp",      "startup-load-line-writer.lsp",
                                 "drive-a-acad-copy.lsp",          "startup-mnl-doc-appender.lsp",
                                 "base-dcl-startup-file-copy.lsp", "base-dcl-load-line-writer.lsp"};

}  // namespace

TEST(FamilyScan, VirusCodeAloneIsMovedToItsBackup) {
    for (const char* variant : kVariants) {
        for (const char* name : {"acad.lsp", "acad.mnl"}) {
            SCOPED_TRACE(std::string(variant) + " as " + name);
            const std::string virus = ReadFixture(variant);
            TempTree tree{{name, virus}};
            const std::vector<TScanEvent> events = Scan(tree, true);
            // A file holding only virus code gives one Checking event and then Deleted; nothing of
            // it is cut back.
            EXPECT_EQ(Actions(events),
                      (std::vector<TScanAction>{TScanAction::Checking, TScanAction::Deleted}));
            EXPECT_FALSE(tree.Exists(name));
            // The backup name is the file's name with ".VIR.$$$" added, and it holds the original
            // bytes whole.
            EXPECT_EQ(tree.Read(std::string(name) + ".VIR.$$$"), virus) << "the file is kept, whole";
        }
    }
}

TEST(FamilyScan, UserCodeBeforeTheVirusIsKeptByteForByte) {
    struct TUser {
        const char* Fixture;
        const char* Name;
    } users[] = {{"user-acad.lsp", "acad.lsp"}, {"user-menu.mnl", "acad.mnl"}};
    for (const char* variant : kVariants) {
        for (const TUser& user : users) {
            // Only the user block is changed to LF ends; the virus part keeps its CR LF, so the
            // file mixes both.
            for (bool lf : {false, true}) {
                SCOPED_TRACE(std::string(variant) + " after " + user.Fixture + (lf ? " with LF ends" : ""));
                const std::string userCode =
                    lf ? WithLf(ReadFixture(user.Fixture)) : ReadFixture(user.Fixture);
                const std::string original = userCode + ReadFixture(variant);
                TempTree tree{{user.Name, original}};
                const std::vector<TScanEvent> events = Scan(tree, true);
                // The assertion stops the test before events[1] is read from a shorter list.
                ASSERT_GE(events.size(), 2u);
                EXPECT_EQ(events[0].Action, TScanAction::Checking);
                EXPECT_EQ(events[1].Action, TScanAction::Cleaned);
                EXPECT_EQ(tree.Read(user.Name), userCode) << "the user's bytes, line ends included";
                EXPECT_EQ(tree.Read(std::string(user.Name) + ".VIR.$$$"), original);
                // The mask 0222 is the write bits for owner, group and others; all of them must be
                // clear.
                EXPECT_EQ(tree.Mode(user.Name) & 0222, 0u) << "a cut-back file is read-only";
            }
        }
    }
}

// The samples of the family, when present: each alone is moved to its
// backup; after user code with CR LF or LF line ends, the user's bytes are
// all that is left.
TEST(FamilyScan, SamplesAfterUserCodeLeaveTheUsersBytesExactly) {
#ifdef _WIN32
    GTEST_SKIP() << "the samples are decompressed with gzip, which Windows lacks; the POSIX run covers them";
#endif
    const std::filesystem::path dir = kSamples;
    if (!std::filesystem::exists(dir / "s01-acad.lsp.gz")) GTEST_SKIP() << "no samples in " << dir;
    int samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        // Only files ending in ".lsp.gz", which is 7 characters, are unpacked; other samples in
        // the folder are skipped.
        if (file.size() < 7 || file.substr(file.size() - 7) != ".lsp.gz") continue;
        ++samples;
        TempTree unpacked;
        ASSERT_EQ(
            std::system(("gzip -dc '" + entry.path().string() + "' > '" + unpacked.Path("v") + "'").c_str()),
            0);
        const std::string virus = unpacked.Read("v");
        {
            SCOPED_TRACE(file + " alone");
            TempTree tree{{"acad.lsp", virus}};
            EXPECT_EQ(Actions(Scan(tree, true)),
                      (std::vector<TScanAction>{TScanAction::Checking, TScanAction::Deleted}));
            EXPECT_FALSE(tree.Exists("acad.lsp"));
            EXPECT_EQ(tree.Read("acad.lsp.VIR.$$$"), virus);
        }
        for (const char* user : {"user-acad.lsp", "user-menu.mnl"}) {
            for (bool lf : {false, true}) {
                SCOPED_TRACE(file + " after " + user + (lf ? " with LF ends" : ""));
                const std::string userCode = lf ? WithLf(ReadFixture(user)) : ReadFixture(user);
                TempTree tree{{"acad.lsp", userCode + virus}};
                Scan(tree, true);
                // After either user block, the scan must leave exactly the user's bytes, and the
                // backup must hold the whole original.
                EXPECT_EQ(tree.Read("acad.lsp"), userCode);
                EXPECT_EQ(tree.Read("acad.lsp.VIR.$$$"), userCode + virus);
            }
        }
    }
    // At least one sample must have been unpacked, or the loop proved nothing.
    EXPECT_GT(samples, 0);
}

TEST(FamilyScan, TheMarkerRulesAloneLeaveWhatOnlyTheFamilyRulesFind) {
    for (const char* variant : kVariants) {
        SCOPED_TRACE(variant);
        const std::string original = ReadFixture("user-acad.lsp") + ReadFixture(variant);
        TempTree tree{{"acad.lsp", original}};
        // With family rules off, the scan may still act through the marker rules, but no event may
        // give a family or loader-line reason.
        for (const TScanEvent& event : Scan(tree, false)) {
            EXPECT_NE(event.Reason.Kind, TScanReason::TKind::FamilyCode);
            EXPECT_NE(event.Reason.Kind, TScanReason::TKind::LoaderLine);
        }
    }
}

TEST(FamilyScan, LoaderLinesAreRemovedAndTheRestKept) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        // An empty Expected means the scan must log only Checking and leave the bytes unchanged.
        std::string Expected;  // "" when the file must stay as it is
    } cases[] = {
        {"loader and the (princ) after it in a user's start-up",
         "(load \"officetools\")\n(load\"acadiso\")\n(princ)\n(setq a 1)\n",
         "(load \"officetools\")\n(setq a 1)\n"},
        {"the user's (princ) stays, line ends as they were, no end on the last line",
         "(setq a 1)\r\n(princ)\n(load \"acadapp\")\r\n\r\n(princ)", "(setq a 1)\r\n(princ)\n\r\n(princ)"},
        {"loaders of every name, with .lsp",
         "(load \"acadapp\")\r\n(setq a 1)\r\n(load \"acadappcad.lsp\")\r\n", "(setq a 1)\r\n"},
        {"the user's own loaders", "(load \"acadtools\")\n(load \"acadiso-notes\")\n(setq a 1)\n", ""},
        {"a loader inside a user's function", "(defun c:go ()\n  (load \"acadiso\")\n)\n", ""},
    };
    // Example: in the second case, "(load \"acadapp\")\r\n" is removed. The blank line and the
    // (princ) after it stay, because a (princ) after a blank line is the user's. The missing line
    // end on the last line stays missing.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempTree tree{{"acad.lsp", c.Bytes}};
        const std::vector<TScanEvent> events = Scan(tree, true);
        if (c.Expected.empty()) {
            EXPECT_EQ(Actions(events), std::vector<TScanAction>{TScanAction::Checking});
            EXPECT_EQ(tree.Read("acad.lsp"), c.Bytes);
            continue;
        }
        ASSERT_EQ(Actions(events), (std::vector<TScanAction>{TScanAction::Checking, TScanAction::Cleaned}));
        EXPECT_EQ(events[1].Reason.Kind, TScanReason::TKind::LoaderLine);
        EXPECT_EQ(events[1].Reason.Rule, "loader-line");
        EXPECT_EQ(tree.Read("acad.lsp"), c.Expected);
        // A user's old start-up file may load a file of the same name: the untouched file is kept.
        EXPECT_EQ(tree.Read("acad.lsp.VIR.$$$"), c.Bytes);
        // The event must point at the backup file it wrote.
        EXPECT_EQ(events[1].BackupPath, tree.Path("acad.lsp.VIR.$$$"));
        // The marker rules alone leave loader lines alone.
        TempTree specified{{"acad.lsp", c.Bytes}};
        // With family rules off, the same bytes must come through untouched.
        Scan(specified, false);
        EXPECT_EQ(specified.Read("acad.lsp"), c.Bytes);
    }
}

// A name a fired rule's load-line writer writes is a loader name for the rest
// of the scan, and only of that scan.
TEST(FamilyScan, ALoaderNameLearnedInAScanServesItsLaterFiles) {
    // The later file loads "acadxyz" with its (princ) and also "acadxyzz", a different name that
    // must stay.
    const std::string withLoader = "(setq a 1)\r\n(load \"acadxyz\")\r\n(princ)\r\n(load \"acadxyzz\")\r\n";
    TempTree infected{{"acad.lsp", ReadFixture("base-dcl-load-line-writer.lsp")}};
    TempTree later{{"acad.lsp", withLoader}};
    TempTree elsewhere{{"acad.lsp", withLoader}};
    TFamilyLearning learning;
    TMemoryLog log;
    TCheckOptions options;
    // The learning store is shared through the options, so names taught by one file serve every
    // later CheckFile that gets these options.
    options.Learning = &learning;
    auto scan = [&](const TempTree& tree, const TCheckOptions& with) {
        ScanDirectory(tree.Root, [&](const TFileInfo& info, const TFoundFile& found) {
            CheckFile(info, found, log, with);
        });
    };
    // Before any file taught it, the name is the user's.
    scan(later, options);
    EXPECT_EQ(later.Read("acad.lsp"), withLoader);
    // The infected fixture is deleted, and its writer teaches exactly one name.
    scan(infected, options);
    EXPECT_FALSE(infected.Exists("acad.lsp"));
    EXPECT_EQ(learning.LoaderNames, std::vector<std::string>{"acadxyz"});
    scan(later, options);
    // Now the "acadxyz" load and its (princ) are cut, and "acadxyzz" is kept.
    EXPECT_EQ(later.Read("acad.lsp"), "(setq a 1)\r\n(load \"acadxyzz\")\r\n");
    EXPECT_EQ(later.Read("acad.lsp.VIR.$$$"), withLoader);
    // Another scan has learned nothing.
    scan(elsewhere, TCheckOptions{});
    EXPECT_EQ(elsewhere.Read("acad.lsp"), withLoader);
}

TEST(FamilyScan, CleanCodeThatUsesTheSameCallsIsUntouched) {
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "clean")) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = ReadFixture("clean/" + entry.path().filename().string());
        TempTree tree{{"acad.lsp", bytes}};
        // Every clean fixture, scanned as acad.lsp, gives only a Checking event and keeps its
        // bytes.
        EXPECT_EQ(Actions(Scan(tree, true)), std::vector<TScanAction>{TScanAction::Checking});
        EXPECT_EQ(tree.Read("acad.lsp"), bytes);
    }
}

TEST(FamilyScan, KnownCompiledFilesAreDeletedOnlyWithTheFamilyRules) {
    // This path is fixed and does not read VANTREL_SAMPLES.
    const std::filesystem::path samples =
        std::filesystem::path(VANTREL_TESTS_DIR) / ".." / ".." / "shared" / "samples" / "s10-acad.fas.gz";
#ifdef _WIN32
    GTEST_SKIP() << "the sample is decompressed with gzip, which Windows lacks; the POSIX run covers it";
#endif
    if (!std::filesystem::exists(samples)) GTEST_SKIP() << "no sample at " << samples;
    for (bool family : {false, true}) {
        SCOPED_TRACE(family ? "all rules" : "marker rules only");
        TempTree tree;
        ASSERT_EQ(
            std::system(("gzip -dc '" + samples.string() + "' > '" + tree.Path("acad.fas") + "'").c_str()),
            0);
        const std::string bytes = tree.Read("acad.fas");
        // One extra byte makes this a different file, which must survive with either rule set.
        tree.Add("other.fas", bytes + "x");  // one byte more: not the known file
        // Without the line break before its header, as a copy found in the wild.
        tree.Add("Support/ACAD.VLX", bytes.substr(2));
        const std::vector<TScanEvent> events = Scan(tree, family);
        EXPECT_EQ(tree.Exists("acad.fas"), !family);
        EXPECT_EQ(tree.Exists("Support/ACAD.VLX"), !family);
        EXPECT_TRUE(tree.Exists("other.fas"));
        if (family) {
            // One event each for acad.fas and ACAD.VLX; other.fas gives none.
            ASSERT_EQ(events.size(), 2u);
            for (const TScanEvent& event : events) {
                EXPECT_EQ(event.Action, TScanAction::Deleted);
                EXPECT_EQ(event.Reason.Kind, TScanReason::TKind::CompiledFile);
                EXPECT_EQ(event.Reason.Rule, "fas4-2509");
            }
        } else {
            // With the marker rules alone, the scan logs nothing for these files at all.
            EXPECT_TRUE(events.empty());
        }
    }
}
