// vantrel-scan's administrator options end to end on small fixture trees:
// the dry run, JSON lines, the quarantine and its restore, the progress line,
// --keep-going, several folders, exclusions and the usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FaultyPlatform.h"
#include "ImmutableFolder.h"
#include "Output.h"
#include "Quarantine.h"
#include "base/Sha256.h"
#include "scan/RepairDiff.h"
#include "ScanProcess.h"
#include "TempTree.h"
#include "TreeSnapshot.h"
#include "VirusBytes.h"

using namespace vantrel::testing;

#ifndef VANTREL_SCAN_PATH
#error "VANTREL_SCAN_PATH must name the vantrel-scan executable"
#endif

namespace {

/// The fixture of the dry-run and JSON tests: every kind of finding, and clean files.
void AddFindings(TempTree& tree) {
    // Ten files, one for each kind of finding plus clean ones. The JSON test expects acadapp.fas,
    // acad.vlx, txt.shx and all.lsp to be deleted, and acad.lsp, acad.mnl and both.lsp to be
    // cleaned, with both.lsp taking two repairs. It expects plan.dwg, tools.fas and clean.lsp to
    // draw no action, though clean.lsp still gets a checking line.
    tree.Add("Support/acadapp.fas", Sized(kHead2, 4421));
    tree.Add("Support/acad.vlx", Container(5000));
    tree.Add("Support/acad.lsp", "(defun c:hi () 1)\n" + kInfected);
    tree.Add("Support/all.lsp", "(defun s::startup ()\r\n\r\n(virus)\r\n");
    tree.Add("Menus/acad.mnl", "(a)\r\n" + kVirusCopyLine + "\r\n(b)\r\n");
    tree.Add("Menus/both.lsp", "(a)\r\n" + kVirusCopyLine + "\r\n" + kInfected);
    tree.Add("Drawings/Old/txt.shx", Sized(kHead1, 3055));
    tree.Add("Drawings/plan.dwg", Sized("AC1018", 2048));
    tree.Add("Support/tools.fas", Sized("FAS4 clean", 4421));
    tree.Add("clean.lsp", "(setq a 1)\n");
    // Modes without any write bit: the real runs still delete acadapp.fas and clean acad.lsp, and
    // the link-and-time snapshots carry these modes, so a run that changed them would show.
    tree.SetMode("Support/acadapp.fas", 0444);
    tree.SetMode("Support/acad.lsp", 0440);
}

/// One row of --list: id, state and path.
struct TListRow {
    // Id, State and Path come from the fixed columns of a --list row; State is trimmed of its
    // padding.
    std::string Id, State, Path;
};
// Row 0 is the header (it starts with "ID") and is skipped. Each later row is cut by column: the
// id runs up to the first space, the state sits in columns 33 to 43, and the path runs from column
// 80 to the end. "quarantined" is 11 characters and fills the state field exactly, while "not
// moved" leaves two trailing spaces that are then trimmed.
std::vector<TListRow> ListRows(const std::string& out) {
    std::vector<TListRow> rows;
    std::vector<std::string> lines = Lines(out);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string state = line.substr(33, 11);
        // If the field is all spaces, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole field is erased and State is empty.
        state.erase(state.find_last_not_of(' ') + 1);
        // substr(80) throws std::out_of_range on a row shorter than 80 characters, so every row
        // after the header must reach the path column.
        rows.push_back({line.substr(0, line.find(' ')), state, line.substr(80)});
    }
    return rows;
}

/// The names in a quarantine folder but its manifest.
std::vector<std::string> QuarantinedFiles(const std::string& quarantine) {
    // Every other name counts: copies stored under their ids as well as any temporary file a move
    // left behind. The tests use this to prove that nothing is left in the folder besides the
    // entries they expect.
    std::vector<std::string> names = FolderNames(quarantine);
    names.erase(std::remove(names.begin(), names.end(), "manifest.jsonl"), names.end());
    return names;
}

// The whole file in binary, with no newline translation. A file that cannot be opened yields an
// empty string rather than an error.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hex digest the manifest records, used to plant entries whose hash matches their bytes, and
// for the event the kill test hands to the quarantine.
std::string HexSha256(const std::string& bytes) {
    vantrel::TSha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

// Every occurrence, left to right. After each replacement the search resumes past the inserted
// text, so a `to` that contains `from` is not replaced again. For example, "'" becomes "'\\''"
// once per quote. Callers pass a nonempty `from`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Each case builds a fresh tree and runs the scan twice, first dry and then for real on the same
// tree. That is only sound because the first snapshot check shows the dry run changed nothing.
TEST(CliAdmin, DryRunChangesNothingAndListsTheActionsOfTheRealRun) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool immutable;  // the folder of an infected source refuses new files
    };
    // The third case locks the Support folder, so the real run fails where it deletes or cleans
    // there, and the dry run must predict the same exit status and the same standard error.
    const Case cases[] = {
        {"dry run", {"-n"}, false},
        {"dry run with diffs", {"--dry-run", "--diff"}, false},
        {"a real run would end on an error", {"-n"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        AddFindings(tree);
        // Held for the whole iteration so the folder stays immutable across both runs; it goes out
        // of scope with the case.
        std::unique_ptr<TImmutableFolder> locked;
        if (c.immutable) {
            locked = std::make_unique<TImmutableFolder>(tree.Path("Support"));
            // continue rather than GTEST_SKIP, so the two cases that need no locked folder still
            // run where the folder cannot be locked.
            if (!locked->Done) {
                std::cout << "skipped: cannot make a folder immutable here\n";
                continue;
            }
        }
        // Link counts and times are included, so even a dry run that only touched a time or made
        // and removed a file would differ.
        const auto before = Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes);
        std::vector<std::string> args = c.options;
        // With -q, standard error carries no progress line or summary counts, so the two runs' Err
        // can be compared as they stand.
        args.push_back("-q");
        args.push_back(tree.Root);
        TScanRun dry = RunScan(args);
        EXPECT_EQ(Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes), before)
            << "the dry run changed the tree";

        TScanRun real = RunScan({"-q", tree.Root});
        EXPECT_EQ(dry.ExitStatus, real.ExitStatus);
        EXPECT_EQ(dry.Err, real.Err);
        // The same lines in the same order, the actions named as would-be ones;
        // a diff follows its repair line.
        std::vector<std::string> wouldBe;
        // Only the log lines begin with a non-ASCII byte. Diff lines start with '-', '+', ' ' or
        // '@', so they drop out here. The two Replace calls turn the dry run's would-be prefixes
        // into the real run's done prefixes, so the two line lists must match in order.
        for (const std::string& line : Lines(dry.Out))
            if (!line.empty() && static_cast<unsigned char>(line[0]) >= 0x80)  // not a line of a diff
                wouldBe.push_back(Replace(Replace(line, "将删除: ", "已删除: "), "将清除: ", "已清除: "));
        EXPECT_EQ(wouldBe, Lines(real.Out));
        if (c.immutable) {
            EXPECT_EQ(real.ExitStatus, 2);
            EXPECT_NE(real.Err.find(std::strerror(EPERM)), std::string::npos) << real.Err;
        } else {
            EXPECT_EQ(real.ExitStatus, 1);
            // 13 action and checking lines, the same count as the JSON test's action records, plus
            // the completion line.
            EXPECT_EQ(Lines(real.Out).size(), 14u) << real.Out;
        }
        // The hunk header @@ -1,5 +1,2 @@ says acad.lsp has five lines and the cut keeps two: the
        // user's defun and the first line of kInfected, shown as context. The three removed lines
        // follow. This text must appear exactly when --diff was given.
        const bool diffs = std::find(c.options.begin(), c.options.end(), "--diff") != c.options.end();
        EXPECT_EQ(
            dry.Out.find("--- " + tree.Path("Support/acad.lsp") + "\n+++ " + tree.Path("Support/acad.lsp") +
                         "\n@@ -1,5 +1,2 @@\n (defun c:hi () 1)\n (setq x 1)\n-(setq flagx t)\n"
                         "-(setq bz \"(setq flagx t)\")\n-)\n") != std::string::npos,
            diffs)
            << dry.Out;
    }
}

// The JSON is parsed by Python, not by the scanner's own code. The script prints one line of words
// for each action record and a last line for the summary; those lines are then compared with the
// expected ones.
TEST(CliAdmin, JsonLinesParseAndCarryTheReasons) {
    TempTree tree;
    AddFindings(tree);
    TScanRun run = RunScan({"--json", "--dry-run", tree.Root});
    EXPECT_EQ(run.ExitStatus, 1);
    // tree.Path("../<root name>.json") is tree.Root + ".json": a sibling of the tree, so writing
    // it cannot change what is scanned. The command below reads it under that second spelling.
    std::ofstream(tree.Path("../" + std::filesystem::path(tree.Root).filename().string() + ".json"))
        << run.Out;
    // Every line parses; the hashes are recomputed from the files themselves.
    const std::string script = R"PY(
import sys, json, hashlib
root = sys.argv[1]
for line in sys.stdin:
    e = json.loads(line)
    if e["type"] != "action":
        print(e["type"], e.get("files"), e.get("deleted"), e.get("cleaned"), e.get("examined"), e.get("dry_run"))
        continue
    path = e["path"]["text"]
    r = e["reason"]
    data = open(path, "rb").read()
    words = [e["action"], path[len(root) + 1:], str(e["size"] == len(data)), str(e["owner"] is not None)]
    if r is None:
        words.append("none")
    elif r["kind"] == "virus_file":
        words += ["virus_file", str(r["size"]), str(r["head"]), str(e["sha256"] == hashlib.sha256(data).hexdigest())]
    elif r["kind"] == "container":
        words += ["container"] + ["%d=%d" % (b["offset"], b["value"]) for b in r["bytes"]]
        words.append(str(e["sha256"] == hashlib.sha256(data).hexdigest()))
    elif r["kind"] == "lisp_virus":
        lines = data.split(b"\n")
        start = r["start"]["line"]
        tail = b"\n".join(lines[start - 1:])
        words += ["lisp_virus", "%d:%s" % (start, r["start"]["text"]), "%d:%s" % (r["body"]["line"], r["body"]["text"]),
                  "%d:%s" % (r["end"]["line"], r["end"]["text"])]
        words.append(str(e["sha256"] == hashlib.sha256(tail).hexdigest() if e["action"] == "would_clean"
                         else e["sha256"] == hashlib.sha256(data).hexdigest()))
    elif r["kind"] == "copy_line":
        words += ["copy_line", str(r["count"])] + [str(l["line"]) for l in r["lines"]]
        words.append(str(all(l["text"].startswith("(vl-file-copy") for l in r["lines"])))
    print(" ".join(words))
)PY";
    const std::string jsonPath = tree.Root + ".json";
    // The script goes into single quotes, with each ' written as '\'' (close the quotes, an
    // escaped quote, reopen), so the shell passes it unchanged. Both of the script's output
    // streams go to the .txt file.
    const std::string command = "python3 -c '" + Replace(script, "'", "'\\''") + "' '" + tree.Root + "' < '" +
                                jsonPath + "' > '" + jsonPath + ".txt' 2>&1";
    // A nonzero status, such as python3 missing or a line that is no JSON, fails here. The message
    // includes the script's output.
    ASSERT_EQ(std::system(command.c_str()), 0)
        << TempTree().Read("") << std::ifstream(jsonPath + ".txt").rdbuf();
    std::ifstream in(jsonPath + ".txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both files lie outside the tree's folder, so they are removed by hand.
    std::remove(jsonPath.c_str());
    std::remove((jsonPath + ".txt").c_str());
    std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    // The summary is printed as its type followed by files, deleted, cleaned, examined and
    // dry_run: 10 files, 4 deleted, 4 cleaned, 5 LISP sources examined, and a dry run.
    EXPECT_EQ(lines.back(), "summary 10 4 4 5 True");
    lines.pop_back();
    EXPECT_EQ(
        Sorted(lines),
        Sorted({
            "would_delete Support/acadapp.fas True True virus_file 4421 2 True",
            "would_delete Support/acad.vlx True True container 1024=3 1040=81 1056=1 True",
            "would_delete Drawings/Old/txt.shx True True virus_file 3055 1 True",
            "checking Support/acad.lsp True True none",
            "would_clean Support/acad.lsp True True lisp_virus 3:(setq flagx t) 4:(setq bz \"(setq flagx "
            "t)\") "
            "5:) True",
            "checking Support/all.lsp True True none",
            "would_delete Support/all.lsp True True lisp_virus 1:(defun s::startup () 2: 2: True",
            "checking Menus/acad.mnl True True none",
            "would_clean Menus/acad.mnl True True copy_line 1 2 True",
            "checking Menus/both.lsp True True none",
            "would_clean Menus/both.lsp True True lisp_virus 4:(setq flagx t) 5:(setq bz \"(setq flagx t)\") "
            "6:) True",
            "would_clean Menus/both.lsp True True copy_line 1 2 True",
            "checking clean.lsp True True none",
        }));
}

// The same quarantine-and-restore run for three places of the quarantine: beside the tree, inside
// it, and on another file system, where a move must copy the bytes rather than rename.
TEST(CliAdmin, QuarantineAndRestoreGiveBackTheTree) {
    struct stat tmp, shm;
    // A second file system is assumed only when /dev/shm and /tmp report different devices;
    // otherwise that case is skipped.
    const bool otherFs = stat("/dev/shm", &shm) == 0 && stat("/tmp", &tmp) == 0 && shm.st_dev != tmp.st_dev;
    enum class TWhere { Beside, Inside, OtherFileSystem };
    for (TWhere where : {TWhere::Beside, TWhere::Inside, TWhere::OtherFileSystem}) {
        SCOPED_TRACE(static_cast<int>(where));
        if (where == TWhere::OtherFileSystem && !otherFs) {
            std::cout << "skipped: no second file system at /dev/shm\n";
            continue;
        }
        TempTree tree, beside;
        tree.Add("a/v.fas", Sized(kHead2, 4421));
        tree.Add("a/b/c/logo.gif", Container(3000));
        tree.Add("d/txt.shx", Sized(kHead1, 3055));
        tree.Add("keep.txt", "keep");
        // An owner-only mode and a set-uid mode, so the restore must give back the whole mode and
        // not just the permission bits.
        tree.SetMode("a/v.fas", 0600);
        tree.SetMode("d/txt.shx", 04755);
        // Only root can give files other owners; as root, the restore must also give back these
        // uids and gids.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(tree.Path("a/v.fas").c_str(), 1234, 5678), 0);
            ASSERT_EQ(chown(tree.Path("d/txt.shx").c_str(), 4321, 8765), 0);
            tree.SetMode("d/txt.shx", 04755);  // the owner change cleared the set-id bit
        }
        std::string quarantine;
        if (where == TWhere::Inside) {
            // A quarantine inside the scanned tree is not walked: what is in it stays.
            tree.Add("Q/planted.fas", Sized(kHead2, 4421));
            quarantine = tree.Path("Q");
        } else if (where == TWhere::Beside) {
            quarantine = beside.Path("Q");
        } else {
            // mkdtemp makes the unique folder; the quarantine is its "Q" so that the scan itself
            // creates it. The folder is removed at the end of the iteration.
            char pattern[] = "/dev/shm/vantrel-q.XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            quarantine = std::string(pattern) + "/Q";
        }
        const auto before = Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes);

        // The dry run goes first and makes nothing, so the real run still finds no quarantine and
        // creates it; that is why the 0700 check below can say "made by the scan".
        TScanRun dry = RunScan({"-n", tree.Root, "--quarantine", quarantine});
        TScanRun scan = RunScan({tree.Root, "--quarantine", quarantine});
        EXPECT_EQ(scan.ExitStatus, 1) << scan.Err;
        std::vector<std::string> lines = Lines(scan.Out);
        // The dry run has the same set of lines with the would-be prefix.
        EXPECT_EQ(Sorted(Lines(Replace(dry.Out, "将删除: ", "已删除: "))), Sorted(lines))
            << "a dry run names what the real run takes";
        EXPECT_EQ(Sorted(lines),
                  Sorted({"已删除: " + tree.Path("a/v.fas"), "已删除: " + tree.Path("a/b/c/logo.gif"),
                          "已删除: " + tree.Path("d/txt.shx"), "扫描完成"}));
        for (const char* gone : {"a/v.fas", "a/b/c/logo.gif", "d/txt.shx"})
            EXPECT_FALSE(tree.Exists(gone)) << gone;
        struct stat q;
        ASSERT_EQ(stat(quarantine.c_str(), &q), 0);
        // In the inside case the folder existed before the scan, so its mode is the test's own and
        // is not checked.
        if (where == TWhere::Inside) {
            EXPECT_TRUE(tree.Exists("Q/planted.fas"));
        } else {
            EXPECT_EQ(q.st_mode & 07777, 0700u) << "made by the scan";
        }

        TScanRun list = RunScan({"--list", quarantine});
        EXPECT_EQ(list.ExitStatus, 0) << list.Err;
        std::vector<std::string> rows = Lines(list.Out);
        // A header and one row for each of the three files taken.
        ASSERT_EQ(rows.size(), 4u) << list.Out;
        EXPECT_EQ(rows[0].rfind("ID", 0), 0u);
        // The state column is padded after "quarantined", then the 4421-byte size, which proves
        // that the row carries the original size.
        EXPECT_NE(list.Out.find("quarantined        4421  "), std::string::npos) << list.Out;

        TScanRun restore = RunScan({"--restore", quarantine});
        EXPECT_EQ(restore.ExitStatus, 0) << restore.Err;
        EXPECT_EQ(restore.Err, "");
        EXPECT_EQ(Lines(restore.Out).size(), 3u) << restore.Out;
        auto after = Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes);
        // The folders' times moved with the files leaving and coming back;
        // the quarantine's own files are not the tree's.
        auto files = [](TSnapshot snapshot) {
            std::erase_if(snapshot, [](const auto& entry) {
                return entry.second.Kind == 'd' || entry.first.rfind("Q/", 0) == 0;
            });
            return snapshot;
        };
        EXPECT_EQ(files(WithoutChangeTimes(after)), files(WithoutChangeTimes(before)));

        // Restoring again finds everything restored already.
        TScanRun again = RunScan({"--restore", quarantine});
        EXPECT_EQ(again.ExitStatus, 0);
        EXPECT_EQ(again.Out, "");
        // Only the mkdtemp folder lives outside any TempTree, so only it is removed by hand.
        if (where == TWhere::OtherFileSystem)
            std::filesystem::remove_all(std::filesystem::path(quarantine).parent_path());
    }
}

TEST(CliAdmin, TheQuarantineKeepsAbsolutePathsAndTakesSourcesThatAreAllVirus) {
    // Scanned by a relative path from the tree's folder; listed and restored
    // from another working folder.
    TempTree tree{{"d/Support/x.fas", Sized(kHead2, 4421)},
                  {"d/Support/all.lsp", "(defun s::startup ()\r\n\r\n(virus)\r\n"},
                  {"d/Support/acad.lsp", "(defun c:hi () 1)\n" + kInfected}},
        beside;
    const std::string quarantine = beside.Path("Q");
    // The scan runs with tree.Root as its working folder and "d" as a relative path, so its log
    // lines show relative paths.
    TScanRun scan = RunScan({"-q", "--quarantine", quarantine, "d"}, tree.Root);
    EXPECT_EQ(scan.ExitStatus, 1) << scan.Err;
    EXPECT_EQ(Sorted(Lines(scan.Out)),
              Sorted({"已删除: d/Support/x.fas", "正检查: d/Support/all.lsp", "已删除: d/Support/all.lsp",
                      "正检查: d/Support/acad.lsp", "已清除: d/Support/acad.lsp", "扫描完成"}));
    // The source that was all virus is in the quarantine, not beside its place;
    // a cut-back source keeps its backup beside it.
    EXPECT_FALSE(tree.Exists("d/Support/all.lsp"));
    // all.lsp was wholly virus, so it went into the quarantine with no backup beside it. acad.lsp
    // kept a user line, so it was cut back and its backup stays next to it.
    EXPECT_FALSE(tree.Exists("d/Support/all.lsp.VIR.$$$"));
    EXPECT_TRUE(tree.Exists("d/Support/acad.lsp.VIR.$$$"));
    // x.fas and all.lsp.
    EXPECT_EQ(QuarantinedFiles(quarantine).size(), 2u);

    // Listed from "/", the rows still show the full paths: the manifest stored them made absolute,
    // not as the scan was given them.
    TScanRun list = RunScan({"--list", quarantine}, "/");
    EXPECT_EQ(list.ExitStatus, 0) << list.Err;
    std::vector<std::string> paths;
    for (const TListRow& row : ListRows(list.Out)) paths.push_back(row.Path);
    EXPECT_EQ(Sorted(paths), Sorted({tree.Path("d/Support/x.fas"), tree.Path("d/Support/all.lsp")}));

    // An id given twice is restored once, then found restored already.
    const TListRow first = ListRows(list.Out)[0];
    // The same id given twice: the first is restored, and the second finds it restored already.
    // The result is one line on standard output, one note on standard error, and exit status 0.
    TScanRun twice = RunScan({"--restore", quarantine, first.Id, first.Id}, "/");
    EXPECT_EQ(twice.ExitStatus, 0) << twice.Err;
    EXPECT_EQ(twice.Out, "restored " + first.Id + ": " + first.Path + "\n");
    EXPECT_EQ(twice.Err, "vantrel-scan: " + first.Id + ": " + first.Path + ": restored already; skipped\n");

    // Restores whichever of the two is left; the contents must match the fixture byte for byte.
    TScanRun restore = RunScan({"--restore", quarantine}, "/");
    EXPECT_EQ(restore.ExitStatus, 0) << restore.Err;
    EXPECT_EQ(tree.Read("d/Support/x.fas"), Sized(kHead2, 4421));
    EXPECT_EQ(tree.Read("d/Support/all.lsp"), "(defun s::startup ()\r\n\r\n(virus)\r\n");

    // An entry asked for again is restored already: a note, not a failure.
    const std::vector<TListRow> rows = ListRows(RunScan({"--list", quarantine}).Out);
    ASSERT_EQ(rows.size(), 2u);
    TScanRun again = RunScan({"--restore", quarantine, rows[0].Id});
    EXPECT_EQ(again.ExitStatus, 0);
    EXPECT_EQ(again.Out, "");
    EXPECT_EQ(again.Err,
              "vantrel-scan: " + rows[0].Id + ": " + rows[0].Path + ": restored already; skipped\n");
}

// The dry run may neither change the tree nor create the quarantine folder, yet it must still
// report what a real run would take.
TEST(CliAdmin, ADryRunWithAQuarantineSaysWhatWouldGoThereAndMakesNothing) {
    TempTree tree;
    AddFindings(tree);
    TempTree beside;
    const std::string quarantine = beside.Path("Q");
    const auto before = Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes);
    TScanRun text = RunScan({"-n", "--quarantine", quarantine, tree.Root});
    EXPECT_EQ(text.ExitStatus, 1) << text.Err;
    EXPECT_EQ(Snapshot(tree.Root, TSnapshotDetail::LinksAndTimes), before);
    EXPECT_FALSE(beside.Exists("Q"));
    for (const char* path : {"Support/acadapp.fas", "Support/acad.vlx", "Support/all.lsp"})
        EXPECT_NE(text.Out.find("将删除: " + tree.Path(path) + "\n"), std::string::npos) << path;
    // Without -q the summary is printed. Four files would be quarantined: acadapp.fas, acad.vlx,
    // all.lsp and txt.shx.
    EXPECT_NE(text.Err.find("Would quarantine:        4\n"), std::string::npos) << text.Err;
    // The source that is all virus would go into the quarantine, not to a backup beside it.
    TScanRun json = RunScan({"-n", "--json", "--quarantine", quarantine, tree.Root});
    bool seen = false;
    for (const std::string& line : Lines(json.Out)) {
        // Only the would_delete record whose path begins with all.lsp's path matters; every other
        // line is skipped.
        if (line.find("\"would_delete\",\"path\":{\"text\":\"" + tree.Path("Support/all.lsp")) ==
            std::string::npos)
            continue;
        seen = true;
        EXPECT_EQ(line.find("\"backup\""), std::string::npos) << line;
    }
    EXPECT_TRUE(seen) << json.Out;
    // Even the JSON dry run made no folder.
    EXPECT_FALSE(beside.Exists("Q"));
}

TEST(CliAdmin, RestoreRefusesWhereSomethingStandsAndSkipsCorruptLines) {
    TempTree tree{
        {"a.fas", Sized(kHead2, 4421)}, {"b.fas", Sized(kHead2, 4421)}, {"c.fas", Sized(kHead2, 4421)}};
    TempTree beside;
    const std::string quarantine = beside.Path("Q");
    // Each of the three files goes into the quarantine; exit 1 says viruses were found.
    ASSERT_EQ(RunScan({"-q", "--quarantine", quarantine, tree.Root}).ExitStatus, 1);
    // Something new stands at a.fas; a line of the manifest is damaged.
    tree.Add("a.fas", "the user's new file");
    // Six lines, from three moves.
    std::string manifest = beside.Read("Q/manifest.jsonl");
    std::vector<std::string> lines = Lines(manifest);
    ASSERT_EQ(lines.size(), 6u) << "each move: a pending record, then how it ended";
    std::string damagedId;
    std::string rewritten;
    // Each line naming c.fas is cut to half its length, so it no longer parses as a record.
    for (std::string& line : lines) {
        if (line.find("/c.fas") != std::string::npos) {
            damagedId = line.substr(line.find("\"id\":\"") + 6, 28);
            line = line.substr(0, line.size() / 2);
        }
        rewritten += line + "\n";
    }
    beside.Add("Q/manifest.jsonl", rewritten);
    // The first line that has lost its id or still names c.fas, numbered from 1 as the restore's
    // message numbers manifest lines.
    int damagedLine = 1 + static_cast<int>(std::find_if(lines.begin(), lines.end(),
                                                        [](const std::string& l) {
                                                            return l.find("\"id\"") == std::string::npos ||
                                                                   l.find("c.fas") != std::string::npos;
                                                        }) -
                                           lines.begin());

    TScanRun restore = RunScan({"--restore", quarantine});
    // Exit 2: a.fas is refused and c.fas has a corrupt line, yet b.fas is still restored.
    EXPECT_EQ(restore.ExitStatus, 2);
    EXPECT_EQ(tree.Read("a.fas"), "the user's new file");
    EXPECT_EQ(tree.Read("b.fas"), Sized(kHead2, 4421)) << "the others still restore";
    EXPECT_FALSE(tree.Exists("c.fas"));
    EXPECT_NE(restore.Err.find("manifest.jsonl:" + std::to_string(damagedLine) + ": corrupt entry, skipped"),
              std::string::npos)
        << restore.Err;
    EXPECT_NE(restore.Err.find(tree.Path("a.fas") + ": something stands at the path now"), std::string::npos)
        << restore.Err;
    // "restored " is 9 characters, so substr(9, size - 10) is the rest of the output without its
    // final newline. Rebuilding the line from that equals Lines(restore.Out) only if the output is
    // exactly one line starting with "restored ".
    EXPECT_EQ(Lines(restore.Out),
              std::vector<std::string>{"restored " + restore.Out.substr(9, restore.Out.size() - 10)});
    EXPECT_NE(restore.Out.find(tree.Path("b.fas")), std::string::npos);

    // A listed id that is not in the manifest is an error; the others are done.
    TScanRun unknown = RunScan({"--restore", quarantine, "no-such-id"});
    EXPECT_EQ(unknown.ExitStatus, 2);
    EXPECT_NE(unknown.Err.find("no-such-id: no such entry"), std::string::npos) << unknown.Err;
}

TEST(CliAdmin, ProgressLineOnlyOnATerminal) {
    TempTree tree;
    // 50 clean files spread over d0 to d4.
    for (int i = 0; i < 50; ++i)
        tree.Add("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x");

    struct Case {
        const char* what;
        bool terminal;
        std::vector<std::string> options;
        bool progress;
    };
    const Case cases[] = {
        {"a terminal", true, {}, true},
        {"a terminal, quiet", true, {"-q"}, false},
        {"a file", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three files to delete, added again in each case because the previous case deleted them.
        // Each run therefore sees 53 files, the count the summary line must show.
        for (int i = 0; i < 3; ++i) tree.Add("v/v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
        std::vector<std::string> args = c.options;
        args.push_back(tree.Root);
        std::string err;
        if (c.terminal) {
            int master = -1;
            // forkpty gives the child a terminal for its standard input, output and error, so the
            // scan sees a terminal on both output streams. The parent reads everything through the
            // master side.
            pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // execv wants char*, hence the const_casts. The strings stay alive until the exec
                // replaces the process.
                std::vector<char*> argv{const_cast<char*>(VANTREL_SCAN_PATH)};
                for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
                argv.push_back(nullptr);
                execv(VANTREL_SCAN_PATH, argv.data());
                // If the exec fails, the child ends at once with 127 and runs none of the test's
                // code.
                _exit(127);
            }
            // Standard output shares the terminal: the log lines come between the progress lines.
            char buffer[4096];
            // The read ends at 0 or an error, which the master side returns once the child's end
            // of the terminal is closed.
            for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
                err.append(buffer, static_cast<std::size_t>(n));
            close(master);
            int status = 0;
            waitpid(pid, &status, 0);
            // Exit 1: the three deletions.
            EXPECT_EQ(WEXITSTATUS(status), 1);
        } else {
            TScanRun run = RunScan(args);
            EXPECT_EQ(run.ExitStatus, 1);
            err = run.Err;
        }
        // Drawn with a carriage return and erased before anything else is printed.
        EXPECT_EQ(err.find(" files scanned, ") != std::string::npos, c.progress) << err;
        // A carriage return followed by the erase-to-end-of-line escape, which is how the progress
        // line is drawn and cleared.
        EXPECT_EQ(err.find("\r\033[K") != std::string::npos, c.progress) << err;
        if (c.progress) {
            // The last erase comes before the completion line, so no progress text is left in
            // front of it.
            EXPECT_LT(err.rfind("\r\033[K"), err.find("扫描完成"));
            // Each log line is followed at once by the progress line, drawn
            // again below it with what was found so far: it stays on the
            // terminal's last line.
            int deleted = 0;
            // The terminal turns each "\n" into "\r\n". The text from there to the next erase
            // escape is the progress line drawn again. After the second deletion, for example, it
            // must read " files scanned, 2 found: ".
            for (std::size_t at = 0; (at = err.find("已删除: ", at)) != std::string::npos; ++at) {
                ++deleted;
                const std::size_t end = err.find("\r\n", at);
                ASSERT_NE(end, std::string::npos);
                const std::string next = err.substr(end + 2, err.find("\033[K", end) - end - 2);
                EXPECT_NE(next.find(" files scanned, " + std::to_string(deleted) + " found: "),
                          std::string::npos)
                    << next;
            }
            EXPECT_EQ(deleted, 3);
        }
        // Only the runs without -q print the summary counts, both on a terminal and into a file.
        EXPECT_EQ(err.find("Files scanned:           53") != std::string::npos, c.options.empty()) << err;
    }
}

TEST(CliAdmin, AFileThatFailsIsReportedAndTheRestScannedUnlessStopOnError) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool keepGoing;
    };
    // --keep-going is the default, so the first two cases expect the same result.
    const Case cases[] = {{"by default", {}, true},
                          {"text", {"--keep-going"}, true},
                          {"json", {"--keep-going", "--json"}, true},
                          {"stop on error", {"--stop-on-error"}, false},
                          {"stop on error, json", {"--stop-on-error", "--json"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        // Five files to delete, one in each of d0 to d4. d2 also gets an infected source, and d2
        // is then made immutable.
        for (int i = 0; i < 5; ++i) tree.Add("d" + std::to_string(i) + "/v.fas", Sized(kHead2, 4421));
        tree.Add("d2/acad.lsp", kInfected);
        TImmutableFolder locked(tree.Path("d2"));
        // GTEST_SKIP inside the loop ends the whole test, not just this case.
        if (!locked.Done) GTEST_SKIP() << "cannot make a folder immutable here";
        std::vector<std::string> args = c.options;
        args.push_back("-q");
        args.push_back(tree.Root);
        TScanRun run = RunScan(args);
        // Exit 2 whether the scan went on or stopped.
        EXPECT_EQ(run.ExitStatus, 2);
        EXPECT_EQ(tree.Read("d2/acad.lsp"), kInfected);
        int deleted = 0;
        // Counts how many of the five files the run removed.
        for (int i = 0; i < 5; ++i) deleted += tree.Exists("d" + std::to_string(i) + "/v.fas") ? 0 : 1;
        if (c.keepGoing) {
            // Only the file in d2 survives.
            EXPECT_EQ(deleted, 4) << "every file but those in the locked folder";
        }
        // The system's reason, as the walk gives it for a folder.
        const std::string reason = std::strerror(EPERM);
        // Both JSON cases have exactly two options, and no text case does.
        const bool json = c.options.size() == 2;
        if (json) {
            // The error record names acad.lsp, with the system's EPERM text and fatal set to false
            // when the scan went on or true when it stopped there.
            EXPECT_NE(run.Out.find("{\"type\":\"error\",\"path\":{\"text\":\"" + tree.Path("d2/acad.lsp") +
                                   "\"},\"message\":\"" + reason +
                                   "\",\"fatal\":" + (c.keepGoing ? "false" : "true") + "}"),
                      std::string::npos)
                << run.Out;
            EXPECT_EQ(run.Out.find("\"type\":\"summary\"") != std::string::npos, c.keepGoing) << run.Out;
        } else {
            EXPECT_EQ(run.Out.find("扫描完成") != std::string::npos, c.keepGoing) << run.Out;
        }
        // A JSON scan that goes on keeps the error in its record only. In every other case the
        // message is on standard error as well.
        EXPECT_EQ(run.Err, json && c.keepGoing
                               ? ""
                               : "vantrel-scan: " + tree.Path("d2/acad.lsp") + ": " + reason + "\n");
    }
}

TEST(CliAdmin, AFolderThatCannotBeOpenedIsReportedAndTheOthersScanned) {
    TempTree one{{"v.fas", Sized(kHead2, 4421)}}, two{{"w.fas", Sized(kHead2, 4421)}, {"file", "x"}};
    // Neither can be opened as a folder: one path does not exist and the other is a regular file.
    const std::string missing = one.Path("no such folder"), file = two.Path("file");
    const std::string notFound = std::strerror(ENOENT), notFolder = std::strerror(ENOTDIR);
    // Text: the message on standard error, the others scanned, 扫描完成, exit 2.
    TScanRun run = RunScan({"-q", one.Root, missing, two.Root, file});
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Out, "已删除: " + one.Path("v.fas") + "\n已删除: " + two.Path("w.fas") + "\n扫描完成\n");
    EXPECT_EQ(run.Err, "vantrel-scan: " + missing + ": " + notFound + "\nvantrel-scan: " + file + ": " +
                           notFolder + "\n");

    // JSON: every error object says whether it ended the scan; the summary
    // names the folders scanned, made absolute, and when the scan started.
    TempTree three{{"x.fas", Sized(kHead2, 4421)}};
    // Times taken just before and just after the run. The summary's "started" time is compared
    // with them as strings, over as many characters as IsoTime's own output has.
    const std::string before = vantrel::cli::IsoTime(std::time(nullptr));
    // Run from inside three.Root as ".". The action path stays "./x.fas", but the summary's
    // directories entry is three.Root, made absolute.
    TScanRun json = RunScan({"--json", "-q", ".", missing}, three.Root);
    const std::string after = vantrel::cli::IsoTime(std::time(nullptr));
    EXPECT_EQ(json.ExitStatus, 2);
    EXPECT_EQ(json.Err, "");
    std::vector<std::string> lines = Lines(json.Out);
    // The error, the one deletion and the summary, in that order.
    ASSERT_EQ(lines.size(), 3u) << json.Out;
    EXPECT_EQ(lines[0], "{\"type\":\"error\",\"path\":{\"text\":\"" + missing + "\"},\"message\":\"" +
                            notFound + "\",\"fatal\":false}");
    EXPECT_EQ(lines[1].find("{\"type\":\"action\",\"action\":\"deleted\",\"path\":{\"text\":\"./x.fas\"}"),
              0u)
        << lines[1];
    const std::string summary = "{\"type\":\"summary\",\"dry_run\":false,\"directories\":[{\"text\":\"" +
                                three.Root + "\"}],\"started\":\"";
    ASSERT_EQ(lines[2].rfind(summary, 0), 0u) << lines[2];
    const std::string started = lines[2].substr(summary.size(), before.size());
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);

    // None can be opened: no scan is claimed.
    for (const bool asJson : {false, true}) {
        TScanRun none =
            RunScan(asJson ? std::vector<std::string>{"--json", missing} : std::vector<std::string>{missing});
        EXPECT_EQ(none.ExitStatus, 2);
        EXPECT_EQ(none.Err, "vantrel-scan: " + missing + ": " + notFound + "\n");
        EXPECT_EQ(none.Out, asJson ? "{\"type\":\"error\",\"path\":{\"text\":\"" + missing +
                                         "\"},\"message\":\"" + notFound + "\",\"fatal\":true}\n"
                                   : "");
    }
}

TEST(CliAdmin, OnlyActionsLeavesOutTheCheckingLines) {
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}, {"clean.lsp", "(setq a 1)\n"}, {"acad.lsp", kInfected}};
    // -i is the short form of --only-actions.
    TScanRun text = RunScan({"-n", "-i", tree.Root});
    EXPECT_EQ(text.ExitStatus, 1);
    EXPECT_EQ(Sorted(Lines(text.Out)),
              Sorted({"将删除: " + tree.Path("v.fas"), "将清除: " + tree.Path("acad.lsp"), "扫描完成"}));
    // clean.lsp and acad.lsp are still counted as examined, though their checking lines are left
    // out.
    EXPECT_NE(text.Err.find("LISP sources examined:   2"), std::string::npos) << "still counted";
    // The same option in its long form, in JSON and with --diff.
    TScanRun json = RunScan({"--json", "--only-actions", "-n", "--diff", tree.Root});
    EXPECT_EQ(json.Out.find("\"checking\""), std::string::npos) << json.Out;
    // --diff with --json: the diff is part of the repair's action.
    const std::size_t clean = json.Out.find("\"action\":\"would_clean\"");
    ASSERT_NE(clean, std::string::npos) << json.Out;
    EXPECT_NE(json.Out.find("\"diff\":\"--- " + tree.Path("acad.lsp") + "\\n+++ ", clean), std::string::npos)
        << json.Out;
}

// The four files are laid out so that each pattern shows one rule. A bare name matches a file or
// folder of that name at any depth, and a trailing slash limits it to folders. A leading "./"
// anchors the pattern below the scanned folder. An absolute path names one place inside it.
TEST(CliAdmin, ExclusionsByFolderByPathBelowAndByAbsolutePath) {
    struct Case {
        const char* what;
        std::string pattern;
        std::vector<std::string> kept;
    };
    // ROOT: the scanned folder.
    const Case cases[] = {
        {"a name", "a", {"a/v.fas", "sub/a/v.fas"}},
        {"a name, folders only", "f.fas/", {"f.fas/v.fas"}},
        {"a name, files and folders", "f.fas", {"f.fas/v.fas", "g/f.fas"}},
        {"below the scanned folder", "./a", {"a/v.fas"}},
        {"below the scanned folder, folders only", "./a/", {"a/v.fas"}},
        {"an absolute path inside it", "ROOT/sub/a", {"sub/a/v.fas"}},
        {"an absolute path inside it, folders only", "ROOT/sub/", {"sub/a/v.fas"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case, since each run deletes whatever it does not exclude.
        TempTree tree;
        for (const char* path : {"a/v.fas", "sub/a/v.fas", "f.fas/v.fas", "g/f.fas"})
            tree.Add(path, Sized(kHead2, 4421));
        std::string pattern = c.pattern;
        // ROOT stands for the scanned folder; it is swapped for the tree's real path here.
        if (pattern.rfind("ROOT", 0) == 0) pattern = tree.Root + pattern.substr(4);
        TScanRun run = RunScan({"-q", "--exclude", pattern, tree.Root});
        EXPECT_EQ(run.ExitStatus, 1) << run.Err;
        std::vector<std::string> kept;
        for (const char* path : {"a/v.fas", "sub/a/v.fas", "f.fas/v.fas", "g/f.fas"})
            if (tree.Exists(path)) kept.push_back(path);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(CliAdmin, SeveralFoldersExclusionsAndOneFileSystem) {
    TempTree one{{"v.fas", Sized(kHead2, 4421)}, {"cache/w.fas", Sized(kHead2, 4421)}},
        two{{"x.shx", Sized(kHead1, 3055)}, {"sub/old.bak/y.fas", Sized(kHead2, 4421)}};
    // The exclusions are given once in the two-argument form and once with "=", and a glob applies
    // in both folders: "cache" spares one's cache and "*.bak" spares two's old.bak.
    TScanRun run = RunScan({"-q", "--exclude", "cache", "--exclude=*.bak", one.Root, two.Root});
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Out, "已删除: " + one.Path("v.fas") + "\n已删除: " + two.Path("x.shx") + "\n扫描完成\n");
    EXPECT_TRUE(one.Exists("cache/w.fas"));
    EXPECT_TRUE(two.Exists("sub/old.bak/y.fas"));

    // A file system mounted inside the tree is left out with -x.
    TempTree mounted{{"m/", ""}, {"top.fas", Sized(kHead2, 4421)}};
    if (mount("vantrel-test", mounted.Path("m").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    mounted.Add("m/inner.fas", Sized(kHead2, 4421));
    // With -x the mounted tmpfs is left out, so only top.fas is taken.
    TScanRun x = RunScan({"-q", "-x", mounted.Root});
    EXPECT_EQ(x.Out, "已删除: " + mounted.Path("top.fas") + "\n扫描完成\n");
    EXPECT_TRUE(mounted.Exists("m/inner.fas"));
    // A second run without -x. top.fas is already gone, so the one new deletion is the file on the
    // tmpfs.
    TScanRun all = RunScan({"-q", mounted.Root});
    EXPECT_EQ(all.Out, "已删除: " + mounted.Path("m/inner.fas") + "\n扫描完成\n");
    // The later checks are EXPECTs, which do not return early, so the tmpfs is always unmounted.
    umount(mounted.Path("m").c_str());
}

TEST(CliAdmin, AReadOnlyFileSystemIsNamedSoWithTheSystemsText) {
    TempTree tree{{"m/", ""}};
    if (mount("vantrel-test", tree.Path("m").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // The infected source is written while the tmpfs is still writable.
    tree.Add("m/acad.lsp", "(defun c:hi () 1)\n" + kInfected);
    // The remount to read-only may fail; every case is then passed over, and the test skips after
    // unmounting.
    const bool readOnly =
        mount(nullptr, tree.Path("m").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    const std::string text = std::strerror(EROFS);
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"real run", {"-q"}},
                          {"dry run", {"-q", "-n"}},
                          {"json", {"-q", "--json"}},
                          {"json, ending on it", {"-q", "--stop-on-error", "--json"}}};
    for (const Case& c : cases) {
        if (!readOnly) break;
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.push_back(tree.Root);
        TScanRun run = RunScan(args);
        EXPECT_EQ(run.ExitStatus, 2);
        // Only the JSON cases end with --json. Only the stop-on-error case has three options, so
        // only it is fatal.
        const bool json = c.options.back() == "--json", fatal = c.options.size() > 2;
        if (json) {
            // Even the dry run ends with exit 2 and the EROFS text.
            EXPECT_NE(run.Out.find("\"message\":\"" + text + "\",\"fatal\":" + (fatal ? "true}" : "false}")),
                      std::string::npos)
                << run.Out;
        }
        // Passed over, the error is in the JSON record; one that ends the scan is said here too.
        EXPECT_EQ(run.Err,
                  json && !fatal ? "" : "vantrel-scan: " + tree.Path("m/acad.lsp") + ": " + text + "\n");
    }
    // Unmounted before the skip so that no mount is left behind.
    umount(tree.Path("m").c_str());
    if (!readOnly) GTEST_SKIP() << "cannot make the tmpfs read-only here";
}

// Each case must fail before the scan starts: exit 2, nothing on standard output, the message at
// the start of standard error, v.fas still there, and no quarantine made.
TEST(CliAdmin, UsageErrorsSayWhichAndChangeNothing) {
    TempTree tree{{"v.fas", Sized(kHead2, 4421)}};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"an exclusion outside every folder",
         {"--exclude", "/nowhere/cache", tree.Root},
         "'--exclude /nowhere/cache' is outside every DIRECTORY"},
        {"keep going and stop on error",
         {"--keep-going", "--stop-on-error", tree.Root},
         "'--keep-going' cannot be combined with '--stop-on-error'"},
        {"a shortened option that names two", {"--d", tree.Root}, "option '--d' is ambiguous"},
        {"an unknown short option among others", {"-nqz", tree.Root}, "unknown option '-z'"},
        {"restore with a folder to scan",
         {"--restore", tree.Path("Q"), tree.Root},
         "'--restore' cannot be combined with a folder to scan"},
        {"restore with a scan option",
         {"--restore", tree.Path("Q"), "--json"},
         "'--restore' cannot be combined with '--json'"},
        {"list with more", {"--list", tree.Path("Q"), "x"}, "'--list' takes only the quarantine folder"},
        {"restore and list", {"--restore", tree.Path("Q"), "--list", tree.Path("Q")}, "only one of"},
        {"missing value", {tree.Root, "--exclude"}, "option '--exclude' needs a value"},
        {"value on a flag", {"--json=yes", tree.Root}, "option '--json' takes no value"},
        {"unknown", {"--move", tree.Root}, "unknown option '--move'"},
        {"list with a log file",
         {"--list", tree.Path("Q"), "--log", tree.Path("l")},
         "'--list' cannot be combined with '--log'"},
        {"a log without a file", {"--log=", tree.Root}, "option '--log' needs a file"},
        {"a shortened option that names the list and the log",
         {"--l", tree.Path("Q")},
         "option '--l' is ambiguous"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TScanRun run = RunScan(c.args);
        EXPECT_EQ(run.ExitStatus, 2);
        EXPECT_EQ(run.Out, "");
        // rfind with position 0 finds the text only at the start, so this is a starts-with check.
        EXPECT_EQ(run.Err.rfind(std::string("vantrel-scan: ") + c.says, 0), 0u) << run.Err;
        EXPECT_TRUE(tree.Exists("v.fas"));
        EXPECT_FALSE(tree.Exists("Q"));
    }
    // --help names every option.
    TScanRun help = RunScan({"--help"});
    // Each text must appear somewhere in the help. "  --  " and "-nqx" are the end-of-options
    // marker and grouped short options.
    for (const char* option : {"-n, --dry-run", "--diff", "--json", "--keep-going", "--stop-on-error",
                               "-i, --only-actions", "--quarantine", "--restore", "--list", "--exclude",
                               "--log FILE", "--journal", "-x, --one-file-system", "-q, --quiet",
                               "-h, --help", "-V, --version", "  --  ", "-nqx", "Exit status"})
        EXPECT_NE(help.Out.find(option), std::string::npos) << option;
}

TEST(CliAdmin, AQuarantineThatCannotBeMadeStopsTheScanBeforeAnything) {
    // A dry run, which makes no quarantine, ends on the same error first.
    struct Case {
        const char* what;
        const char* quarantine;
        const char* says;
    };
    // "file" is a regular file, so no folder can be made at it or below it. "open" is made
    // world-writable without the sticky bit.
    const Case cases[] = {
        {"a file on the way", "file/Q", "cannot create the quarantine folder"},
        {"a file at its name", "file", "cannot create the quarantine folder"},
        {"a folder above it others may write", "open/Q", "is writable by others and not sticky"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "open/" makes an empty folder, which gets mode 0777 on the next line.
        TempTree tree{{"v.fas", Sized(kHead2, 4421)}, {"file", "x"}, {"open/", ""}};
        tree.SetMode("open", 0777);
        // The dry run goes first, and neither run may leave open/Q behind.
        TScanRun dry = RunScan({"-n", tree.Root, "--quarantine", tree.Path(c.quarantine)});
        EXPECT_FALSE(tree.Exists("open/Q")) << "made by a dry run";
        TScanRun run = RunScan({tree.Root, "--quarantine", tree.Path(c.quarantine)});
        EXPECT_FALSE(tree.Exists("open/Q")) << "made by the run that refused it";
        EXPECT_EQ(run.ExitStatus, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.says), std::string::npos) << run.Err;
        EXPECT_TRUE(tree.Exists("v.fas"));
        EXPECT_EQ(dry.ExitStatus, 2);
        EXPECT_EQ(dry.Out, "");
        // A dry run makes no quarantine, yet it ends with the very same message as the real run.
        EXPECT_EQ(dry.Err, run.Err);
    }
}

TEST(CliAdmin, AManifestThatCannotBeWrittenEndsTheScanWithNothingMoved) {
    // The manifest cannot grow (the file size limit stands at its end): the
    // record of the first move fails, so that file stays, and the scan ends
    // there rather than going on to fail the same way on every file after it.
    TempTree tree{
        {"a/v.fas", Sized(kHead2, 4421)}, {"b/w.fas", Sized(kHead2, 4421)}, {"c/x.shx", Sized(kHead1, 3055)}},
        beside;
    // 64 KiB, used both as the manifest's size and as the file size limit.
    constexpr rlim_t manifestBytes = 64 * 1024;
    beside.Add("Q/manifest.jsonl", std::string(manifestBytes, '\n'));  // blank lines: no entry yet
    // The modes the next test requires, so the quarantine is not refused before the limit is
    // reached.
    beside.SetMode("Q/manifest.jsonl", 0600);
    beside.SetMode("Q", 0700);
    // The passed function ignores SIGXFSZ and sets the file size limit, returning whether both
    // worked. With the signal ignored, a write past the limit fails with EFBIG instead of killing
    // the process.
    TScanProcess process({"-q", "--quarantine", beside.Path("Q"), tree.Root}, "", false, [] {
        const rlimit limit{manifestBytes, manifestBytes};
        return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    process.Finish();
    EXPECT_EQ(process.ExitStatus, 2);
    EXPECT_EQ(process.Out, "") << "no file taken, and no 扫描完成";
    // One message, naming the manifest and EFBIG, and exit 2.
    EXPECT_EQ(process.Err,
              "vantrel-scan: " + beside.Path("Q/manifest.jsonl") + ": " + std::strerror(EFBIG) + "\n");
    for (const char* file : {"a/v.fas", "b/w.fas", "c/x.shx"}) EXPECT_TRUE(tree.Exists(file)) << file;
    // No copy was left in the quarantine either.
    EXPECT_EQ(QuarantinedFiles(beside.Path("Q")), std::vector<std::string>{});
}

TEST(CliAdmin, AQuarantineOthersCouldChangeIsRefused) {
    // Another user made the quarantine (or its manifest, or a folder above it)
    // open to changes, and planted a file with a manifest line naming a path
    // outside the tree: no scan, restore or list may use it.
    struct Case {
        const char* what;
        const char* parent;  // the quarantine is "<parent>/Q"
        unsigned parentMode;
        unsigned folderMode, manifestMode;
        std::uint32_t folderOwner, manifestOwner, parentOwner;  // 0: the test's own user
        const char* offender;  // relative to the tree the folders are in; "" when accepted
        const char* why;
    };
    // Any uid but the test's own. Giving files to it needs root, so those cases skip elsewhere.
    const std::uint32_t other = 1234;
    const Case cases[] = {
        {"folder writable by everybody", "P", 0755, 0777, 0600, 0, 0, 0, "P/Q", "is writable by others"},
        {"folder writable by its group", "P", 0755, 0770, 0600, 0, 0, 0, "P/Q", "is writable by others"},
        {"manifest writable by everybody", "P", 0755, 0700, 0666, 0, 0, 0, "P/Q/manifest.jsonl",
         "is writable by others"},
        {"parent writable by everybody", "P", 0777, 0700, 0600, 0, 0, 0, "P",
         "is writable by others and not sticky"},
        {"folder of another user", "P", 0755, 0700, 0600, other, 0, 0, "P/Q", "belongs to another user"},
        {"manifest of another user", "P", 0755, 0700, 0600, 0, other, 0, "P/Q/manifest.jsonl",
         "belongs to another user"},
        {"parent of another user", "P", 0755, 0700, 0600, 0, 0, other, "P", "belongs to another user"},
        {"sticky parent writable by everybody (as /tmp)", "P", 01777, 0700, 0600, 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.folderOwner || c.manifestOwner || c.parentOwner) && geteuid() != 0) {
            std::cout << "skipped (" << c.what << "): giving a folder to another user needs root\n";
            continue;
        }
        TempTree tree{{"v.fas", Sized(kHead2, 4421)}}, beside, outside;
        // Both roots are made 0755, so that walking up from the quarantine meets no folder
        // writable by others besides the one a case opens up.
        tree.SetMode("", 0755);
        beside.SetMode("", 0755);
        // A path in a third tree, which the planted entry asks to be restored to.
        const std::string planted = outside.Path("planted.fas");
        const std::string id = "20260101T000000Z-1-000001";
        beside.Add(std::string(c.parent) + "/Q/" + id, "the attacker's file");
        // A well-formed record: size 19 is the length of the planted text and the hash is its own,
        // with the test's own uid and gid. Only the modes and owners decide whether it is refused.
        beside.Add(std::string(c.parent) + "/Q/manifest.jsonl",
                   "{\"type\":\"quarantined\",\"id\":\"" + id + "\",\"path\":{\"text\":\"" + planted +
                       "\"},\"size\":19,\"sha256\":\"" + HexSha256("the attacker's file") +
                       "\",\"mode\":\"0644\",\"uid\":" + std::to_string(geteuid()) +
                       ",\"gid\":" + std::to_string(getegid()) + ",\"mtime\":0}\n");
        beside.SetMode(std::string(c.parent) + "/Q/" + id, 0644);
        const std::string parent = beside.Path(c.parent), quarantine = parent + "/Q";
        // The modes are set after the files are in place, so even a folder without write access
        // could be filled.
        beside.SetMode(c.parent, c.parentMode);
        beside.SetMode(std::string(c.parent) + "/Q", c.folderMode);
        beside.SetMode(std::string(c.parent) + "/Q/manifest.jsonl", c.manifestMode);
        if (c.folderOwner) {
            ASSERT_EQ(chown(quarantine.c_str(), c.folderOwner, -1), 0);
        }
        if (c.manifestOwner) {
            ASSERT_EQ(chown((quarantine + "/manifest.jsonl").c_str(), c.manifestOwner, -1), 0);
        }
        if (c.parentOwner) {
            ASSERT_EQ(chown(parent.c_str(), c.parentOwner, -1), 0);
        }

        // All four commands, each of which must refuse the quarantine or accept it alike.
        TScanRun dry = RunScan({"-q", "-n", "--quarantine", quarantine, tree.Root});
        TScanRun scan = RunScan({"-q", "--quarantine", quarantine, tree.Root});
        TScanRun restore = RunScan({"--restore", quarantine});
        TScanRun list = RunScan({"--list", quarantine});
        // A sticky parent writable by everybody is accepted.
        if (!*c.offender) {
            // Scanned into it, and restored from it: v.fas, and the planted file too.
            EXPECT_EQ(dry.ExitStatus, 1) << dry.Err;
            EXPECT_EQ(scan.ExitStatus, 1) << scan.Err;
            EXPECT_EQ(restore.ExitStatus, 0) << restore.Err;
            EXPECT_EQ(Lines(restore.Out).size(), 2u) << restore.Out;
            EXPECT_TRUE(tree.Exists("v.fas"));
            EXPECT_EQ(list.ExitStatus, 0) << list.Err;
            continue;
        }
        // Every command refuses with the same message, naming the quarantine, the first path that
        // fails and why.
        const std::string message = "vantrel-scan: refusing the quarantine '" + quarantine + "': '" +
                                    beside.Path(c.offender) + "' " + c.why + "\n";
        for (const TScanRun* run : {&dry, &scan, &restore, &list}) {
            EXPECT_EQ(run->ExitStatus, 2);
            EXPECT_EQ(run->Err, message);
            EXPECT_EQ(run->Out, "");
        }
        EXPECT_TRUE(tree.Exists("v.fas")) << "nothing scanned";
        EXPECT_FALSE(outside.Exists("planted.fas")) << "nothing restored";
        // The refusal leaves the folder's mode as the case set it.
        EXPECT_EQ((std::filesystem::status(quarantine).permissions() & std::filesystem::perms::all),
                  static_cast<std::filesystem::perms>(c.folderMode))
            << "left as it was";
    }
}

TEST(CliAdmin, RestoreWalksToTheFolderWithoutFollowingALink) {
    // After the scan, a folder on the way to the file's path is replaced by a
    // link to a folder outside the tree, or by a file.
    struct Case {
        const char* what;
        const char* replaced;
        bool link;
    };
    const Case cases[] = {
        {"the file's own folder is a link now", "a/b", true},
        {"a folder higher up is a link now", "a", true},
        {"the file's own folder is a file now", "a/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree{{"a/b/v.fas", Sized(kHead2, 4421)}}, beside, outside;
        // outside/b exists, so a restore that followed the link would have somewhere to put v.fas.
        outside.Add("b/");
        const std::string quarantine = beside.Path("Q");
        ASSERT_EQ(RunScan({"-q", "--quarantine", quarantine, tree.Root}).ExitStatus, 1);
        ASSERT_FALSE(tree.Exists("a/b/v.fas"));
        const std::string replaced = tree.Path(c.replaced);
        // The real folder is kept under a new name, to be put back after the failed restore.
        std::filesystem::rename(replaced, replaced + ".real");
        if (c.link) {
            // For "a", the link goes to the outside root, and for "a/b" to outside/b. Either way,
            // following it would put v.fas at outside/b/v.fas.
            std::filesystem::create_directory_symlink(
                std::string(c.replaced) == "a" ? outside.Root : outside.Path("b"), replaced);
        } else {
            tree.Add(c.replaced, "a file now");
        }

        TScanRun restore = RunScan({"--restore", quarantine});
        // Exit 2 and no "restored" line; the entry stays in the quarantine.
        EXPECT_EQ(restore.ExitStatus, 2);
        EXPECT_EQ(restore.Out, "");
        EXPECT_NE(restore.Err.find("'" + replaced + "' " +
                                   (c.link ? "is a link or a special file now" : "is not a folder now") +
                                   "; left in the quarantine"),
                  std::string::npos)
            << restore.Err;
        EXPECT_FALSE(outside.Exists("b/v.fas"));
        EXPECT_FALSE(outside.Exists("v.fas"));
        // Nothing was made outside, not even a folder.
        EXPECT_EQ(FolderNames(outside.Root), std::vector<std::string>{"b"});
        std::vector<TListRow> rows = ListRows(RunScan({"--list", quarantine}).Out);
        ASSERT_EQ(rows.size(), 1u);
        // The entry is still in the quarantine, not marked done.
        EXPECT_EQ(rows[0].State, "quarantined");

        // The folder back in its place: the restore goes through.
        std::filesystem::remove(replaced);
        std::filesystem::rename(replaced + ".real", replaced);
        EXPECT_EQ(RunScan({"--restore", quarantine}).ExitStatus, 0);
        EXPECT_EQ(tree.Read("a/b/v.fas"), Sized(kHead2, 4421));
    }
}

TEST(CliAdmin, RestoreChecksEveryFieldOfTheManifestBeforeAnythingMoves) {
    // The manifest of a real scan, one field of its record changed at a time.
    struct Case {
        const char* what;
        std::function<std::string(const std::string& line, const std::string& tree)> change;
        const char* error;  // a corrupt line, or a refusal
    };
    // "\"path\":{\"text\":\"" is 16 characters. The path text runs from there up to the next quote
    // and is replaced by `to`.
    auto path = [](const std::string& line, const std::string& to) {
        const std::size_t at = line.find("\"path\":{\"text\":\"") + 16;
        return line.substr(0, at) + to + line.substr(line.find('"', at));
    };
    // The four path cases would all name an existing place if resolved ("sub" exists for the ".."
    // case), yet they are rejected as corrupt because they are not in plain form. A size or hash
    // that parses but does not match is a refusal rather than a corrupt line.
    const Case cases[] = {
        {"a path with ..", [&](auto& l, auto& t) { return path(l, t + "/sub/../v.fas"); }, "corrupt entry"},
        {"a path with .", [&](auto& l, auto& t) { return path(l, t + "/./v.fas"); }, "corrupt entry"},
        {"a path with an empty name", [&](auto& l, auto& t) { return path(l, t + "//v.fas"); },
         "corrupt entry"},
        {"a path that ends in a separator", [&](auto& l, auto& t) { return path(l, t + "/v.fas/"); },
         "corrupt entry"},
        {"a size that is not the file's",
         [](auto& l, auto&) { return Replace(l, "\"size\":4421", "\"size\":4422"); },
         "its bytes differ from the manifest's size and SHA-256"},
        {"a size that is no whole number",
         [](auto& l, auto&) { return Replace(l, "\"size\":4421", "\"size\":4421.5"); }, "corrupt entry"},
        {"a SHA-256 that is not the file's",
         [](auto& l, auto&) {
             // "\"sha256\":\"" is 10 characters. The 64 digits after it are overwritten, so the
             // field stays well-formed hex but does not match the file.
             const std::size_t at = l.find("\"sha256\":\"") + 10;
             return l.substr(0, at) + std::string(64, '0') + l.substr(at + 64);
         },
         "its bytes differ from the manifest's size and SHA-256"},
        {"a SHA-256 that is no hex",
         [](auto& l, auto&) { return Replace(l, "\"sha256\":\"", "\"sha256\":\"Z"); }, "corrupt entry"},
        {"a mode that is no octal number",
         [](auto& l, auto&) { return Replace(l, "\"mode\":\"0", "\"mode\":\"9"); }, "corrupt entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "sub/" makes the folder that "/sub/../v.fas" passes through.
        TempTree tree{{"v.fas", Sized(kHead2, 4421)}, {"sub/", ""}}, beside;
        const std::string quarantine = beside.Path("Q");
        ASSERT_EQ(RunScan({"-q", "--quarantine", quarantine, tree.Root}).ExitStatus, 1);
        std::string manifest;
        for (const std::string& line : Lines(beside.Read("Q/manifest.jsonl"))) {
            const std::string changed =
                line.find("\"path\"") != std::string::npos ? c.change(line, tree.Root) : line;
            // Makes sure the change actually hit every record that has a path, so that no case
            // passes with an unchanged manifest.
            ASSERT_TRUE(changed != line || line.find("\"path\"") == std::string::npos);
            manifest += changed + "\n";
        }
        beside.Add("Q/manifest.jsonl", manifest);
        // Add may give the rewritten manifest another mode; 0600 keeps it from being refused as
        // writable by others.
        beside.SetMode("Q/manifest.jsonl", 0600);

        TScanRun restore = RunScan({"--restore", quarantine});
        EXPECT_EQ(restore.ExitStatus, 2);
        EXPECT_EQ(restore.Out, "");
        EXPECT_NE(restore.Err.find(c.error), std::string::npos) << restore.Err;
        // Nothing moved: v.fas is not back, no other name appeared in the tree, and the
        // quarantine's one copy still holds the original bytes.
        EXPECT_FALSE(tree.Exists("v.fas"));
        EXPECT_EQ(FolderNames(tree.Root), std::vector<std::string>{"sub"});
        const std::vector<std::string> kept = QuarantinedFiles(quarantine);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(beside.Read("Q/" + kept[0]), Sized(kHead2, 4421)) << "still in the quarantine";
    }
}

TEST(CliAdmin, ListEscapesIdsAndPathsAndSkipsIdsOfAnotherForm) {
    TempTree beside;
    const std::string good = "20260101T000000Z-1-000001";
    // The rest of a record shared by all three lines: a size, a 64-digit hash, a mode, owner ids
    // and a time.
    const std::string record = ",\"size\":1,\"sha256\":\"" + std::string(64, 'a') +
                               "\",\"mode\":\"0644\",\"uid\":0,\"gid\":0,\"mtime\":0}\n";
    beside.Add("Q/manifest.jsonl",
               "{\"type\":\"quarantined\",\"id\":\"" + good +
                   "\",\"path\":{\"text\":\"/srv/\\u001b]0;owned\\u0007.fas\"}" + record +
                   "{\"type\":\"quarantined\",\"id\":\"\\u001b[2J" + good +
                   "\",\"path\":{\"text\":\"/srv/b.fas\"}" + record +
                   "{\"type\":\"quarantined\",\"id\":\"../x\",\"path\":{\"text\":\"/srv/c.fas\"}" + record);
    // Owner-only modes, so the quarantine is not refused before the manifest is read.
    beside.SetMode("Q", 0700);
    beside.SetMode("Q/manifest.jsonl", 0600);
    TScanRun list = RunScan({"--list", beside.Path("Q")});
    EXPECT_EQ(list.ExitStatus, 2);
    // No raw ESC or BEL byte reaches standard output.
    EXPECT_EQ(list.Out.find('\x1b'), std::string::npos) << list.Out;
    EXPECT_EQ(list.Out.find('\x07'), std::string::npos) << list.Out;
    std::vector<TListRow> rows = ListRows(list.Out);
    ASSERT_EQ(rows.size(), 1u) << list.Out;
    EXPECT_EQ(rows[0].Id, good);
    // Control bytes in a path are shown as \x escapes in capital hex.
    EXPECT_EQ(rows[0].Path, "/srv/\\x1B]0;owned\\x07.fas");
    // Exit 2 comes from the two skipped lines.
    EXPECT_NE(list.Err.find("manifest.jsonl:2: corrupt entry, skipped"), std::string::npos) << list.Err;
    EXPECT_NE(list.Err.find("manifest.jsonl:3: corrupt entry, skipped"), std::string::npos) << list.Err;
}

TEST(CliAdmin, AMoveCutShortIsSettledByTheNextRunOnTheQuarantine) {
    // A scan ends (killed) inside its move of v.fas, after the pending record;
    // what it left on disk is made by hand. The next run (--list) settles the
    // entry by what it finds, and removes the temporary files.
    enum class TCopy { None, UnderId, UnderTempName };
    struct Case {
        const char* what;
        TCopy copy;
        bool originalThere;
        const char* state;  // after the next run
    };
    const Case cases[] = {
        {"killed while copying", TCopy::None, true, "not moved"},
        {"killed after the copy was named", TCopy::UnderId, true, "not moved"},
        {"killed before the original went, which its owner removed since", TCopy::UnderId, false,
         "quarantined"},
        {"killed before the copy was named, the original removed since", TCopy::UnderTempName, false,
         "quarantined"},
        {"neither the copy nor the original", TCopy::None, false, "not moved"},
    };
    // The process ending at that moment, as an exception the code under test never catches.
    struct TKilled : std::exception {};
    const std::string bytes = Sized(kHead2, 4421);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree{{"v.fas", bytes}}, beside;
        const std::string quarantine = beside.Path("Q");
        // A platform whose Before hook runs ahead of each operation, so the test can stop a move
        // at one chosen step.
        TFaultyPlatform fs;
        {
            // The folder and the files the test opens live in this block, so they are all gone
            // before the next run looks at the quarantine.
            vantrel::cli::TQuarantineFolder folder(fs, quarantine, 1700000000);
            vantrel::TResult why;
            std::unique_ptr<vantrel::TFolder> root = fs.OpenFolder(tree.Root, why);
            ASSERT_TRUE(root);
            vantrel::TEntryStatus status;
            ASSERT_TRUE(root->Status("v.fas", status).Ok());
            std::unique_ptr<vantrel::TFile> file = root->OpenFile("v.fas", status.Id);
            ASSERT_TRUE(file);
            vantrel::TScanEvent event;
            event.Path = tree.Path("v.fas");
            event.Sha256 = HexSha256(bytes);
            // Thrown at the step that moves the copy into the folder. By then the pending record
            // has been written, which the single manifest line shows.
            fs.Before = [](TOp op, const std::string&) {
                if (op == TOp::MoveToFolder) throw TKilled{};
            };
            EXPECT_THROW(folder.Take(*root, "v.fas", *file, event).Ignore(), TKilled);
            // Cleared before the block ends, so the destructors' operations run without the hook.
            fs.Before = nullptr;
        }
        std::vector<std::string> lines = Lines(beside.Read("Q/manifest.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_NE(lines[0].find("\"type\":\"pending\""), std::string::npos) << lines[0];
        const std::size_t idAt = lines[0].find("\"id\":\"") + 6;
        // The id is the text between "\"id\":\"" (6 characters) and the next quote.
        const std::string id = lines[0].substr(idAt, lines[0].find('"', idAt) - idAt);
        // Each case has a short temporary copy. The cases then differ by a full copy under the id
        // or under another temporary name, and by whether the original is still in the tree.
        beside.Add("Q/.vantrel-1.tmp", bytes.substr(0, 1000));  // a copy cut short
        if (c.copy == TCopy::UnderId) beside.Add("Q/" + id, bytes);
        if (c.copy == TCopy::UnderTempName) beside.Add("Q/.vantrel-2.tmp", bytes);
        if (!c.originalThere) std::filesystem::remove(tree.Path("v.fas"));

        TScanRun list = RunScan({"--list", quarantine});
        EXPECT_EQ(list.ExitStatus, 0) << list.Err;
        std::vector<TListRow> rows = ListRows(list.Out);
        ASSERT_EQ(rows.size(), 1u) << list.Out;
        EXPECT_EQ(rows[0].Id, id);
        // Rows 3 and 4 are quarantined: the original is gone and a full copy exists. Where the
        // original remains, the entry is not moved even if a full copy exists. With neither a copy
        // nor the original, it is not moved too.
        EXPECT_EQ(rows[0].State, c.state);
        EXPECT_NE(list.Err.find(id + ": " + tree.Path("v.fas") + ": an unfinished move: "), std::string::npos)
            << list.Err;
        const bool quarantined = std::string(c.state) == "quarantined";
        // After settling, the only name left is the id copy of a quarantined entry. Both temporary
        // files and any copy of an entry that was not moved are gone.
        EXPECT_EQ(QuarantinedFiles(quarantine),
                  quarantined ? std::vector<std::string>{id} : std::vector<std::string>{})
            << "no temporary file, and a copy only for a file in the quarantine";
        if (c.originalThere) {
            EXPECT_TRUE(tree.Read("v.fas") == bytes);
        }
        if (quarantined) {
            EXPECT_TRUE(beside.Read("Q/" + id) == bytes);
        }
        // Settled once: the next runs find nothing more to do, and a restore
        // gives back what the quarantine holds.
        TScanRun again = RunScan({"--restore", quarantine});
        EXPECT_EQ(again.ExitStatus, 0) << again.Err;
        EXPECT_EQ(again.Err, "");
        // The file is at its path again when it was restored from the quarantine or never left.
        EXPECT_EQ(tree.Exists("v.fas"), quarantined || c.originalThere);
        if (quarantined || c.originalThere) {
            EXPECT_TRUE(tree.Read("v.fas") == bytes);
        }
    }
}

TEST(CliAdmin, ScansKilledWhileMovingToAnotherFileSystemLeaveNothingUnsettled) {
    // Real kills at random moments of scans that copy large files into a
    // quarantine on another file system (VANTREL_QUARANTINE_KILLS runs). After
    // the next --list: no temporary file, no pending entry; each file is
    // either at its path (not moved) or only in the quarantine (quarantined);
    // a restore gives back the whole tree.
    struct stat tmp, shm;
    if (stat("/dev/shm", &shm) != 0 || stat(std::filesystem::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const char* env = std::getenv("VANTREL_QUARANTINE_KILLS");
    // A positive number of runs from the environment, or else 4.
    const int iterations = env && std::atoi(env) > 0 ? std::atoi(env) : 4;
    std::vector<std::pair<std::string, std::string>> files;
    // Six containers of 4 MiB plus i bytes, so each file has a size of its own.
    for (int i = 0; i < 6; ++i)
        files.push_back(
            {"d" + std::to_string(i) + "/logo.gif", Container((4u << 20) + static_cast<unsigned>(i))});
    TempTree tree;
    // Writes every file again, so that the next run starts with the whole tree.
    auto fresh = [&] {
        for (const auto& [path, bytes] : files) tree.Add(path, bytes);
    };
    // The child sends its output to /dev/null and execs the scan. 127 is returned only if the exec
    // fails.
    auto start = [&](const std::string& quarantine) {
        return StartChild([&] {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(VANTREL_SCAN_PATH, VANTREL_SCAN_PATH, "-q", "--quarantine", quarantine.c_str(),
                  tree.Root.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
    };
    auto newQuarantine = [] {
        char pattern[] = "/dev/shm/vantrel-q.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        return std::string(pattern);
    };

    // An uninterrupted scan gives the span to kill in.
    fresh();
    std::string base = newQuarantine();
    // The time of one whole uninterrupted run bounds the kill moments, which are then drawn
    // uniformly from 0 to that span in microseconds.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitChild(start(base + "/Q"), std::chrono::seconds(60)).ExitedWith(1));
    const auto span = std::chrono::steady_clock::now() - began;
    // The first quarantine is removed, so every run starts without one.
    std::filesystem::remove_all(base);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    for (int i = 0; i < iterations; ++i) {
        const long at = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(at) + " us");
        fresh();
        base = newQuarantine();
        const std::string quarantine = base + "/Q";
        pid_t child = start(quarantine);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        kill(child, SIGKILL);
        // Reaps the killed child before its quarantine is inspected.
        WaitChild(child, std::chrono::seconds(10));

        // A scan killed before it made the manifest left nothing to settle. The tree check after
        // this block still holds.
        if (std::filesystem::exists(quarantine + "/manifest.jsonl")) {
            TScanRun list = RunScan({"--list", quarantine});
            EXPECT_EQ(list.ExitStatus, 0) << list.Err;
            for (const std::string& name : QuarantinedFiles(quarantine))
                EXPECT_FALSE(vantrel::IsTempFileName(name)) << "left: " << name;
            for (const TListRow& row : ListRows(list.Out)) {
                SCOPED_TRACE(row.Id + " " + row.Path);
                // The row's path without the root and its slash; it is one of the six paths, so
                // find_if always finds it.
                const std::string relative = row.Path.substr(tree.Root.size() + 1);
                const std::string bytes = std::find_if(files.begin(), files.end(), [&](auto& f) {
                                              return f.first == relative;
                                          })->second;
                // A quarantined file is only in the quarantine, with the same bytes. A file that
                // was not moved is only at its path, and no copy exists under its id.
                if (row.State == "quarantined") {
                    EXPECT_FALSE(tree.Exists(relative)) << "in the quarantine and at its path";
                    EXPECT_TRUE(ReadBytes(quarantine + "/" + row.Id) == bytes);
                } else {
                    EXPECT_EQ(row.State, "not moved");
                    EXPECT_TRUE(tree.Read(relative) == bytes);
                    EXPECT_FALSE(std::filesystem::exists(quarantine + "/" + row.Id));
                }
            }
            TScanRun restore = RunScan({"--restore", quarantine});
            EXPECT_EQ(restore.ExitStatus, 0) << restore.Err;
            EXPECT_EQ(QuarantinedFiles(quarantine), std::vector<std::string>{});
        }
        // Whether or not a manifest existed, every file is back with its bytes.
        for (const auto& [path, bytes] : files) EXPECT_TRUE(tree.Read(path) == bytes) << path;
        std::filesystem::remove_all(base);
    }
}

namespace {

/// The access times of `paths`, read without reading any folder.
std::vector<std::string> AccessTimes(const std::vector<std::string>& paths) {
    // One string per path, holding the path and its access time in seconds and nanoseconds, so two
    // lists compare directly. lstat neither opens a folder nor follows a link.
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        struct stat st;
        lstat(path.c_str(), &st);
        out.push_back(path + " " + std::to_string(st.st_atim.tv_sec) + "." +
                      std::to_string(st.st_atim.tv_nsec));
    }
    return out;
}

/// Puts the access time of `path` a day before its modification time, where
/// a read moves it on even on a relatime mount.
void AgeAccessTime(const std::string& path) {
    // A relatime mount moves the access time on a read only when it is older than the modification
    // time. Setting it one day (86400 seconds) earlier makes any read visible.
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The access time is set with 0 nanoseconds; UTIME_OMIT leaves the modification time as it is.
    const timespec times[2] = {{st.st_mtim.tv_sec - 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

TEST(CliAdmin, DryRunLeavesTheAccessTimesOfWhatItReadsAlone) {
    // Whether this file system moves access times on a read at all.
    TempTree probe{{"probe", "text"}};
    // The probe decides whether the check means anything: if reading it leaves its access time
    // alone, this file system would hide any read.
    AgeAccessTime(probe.Path("probe"));
    const auto unread = AccessTimes({probe.Path("probe")});
    EXPECT_EQ(probe.Read("probe"), "text");
    if (AccessTimes({probe.Path("probe")}) == unread)
        GTEST_SKIP() << "this file system does not update access times on a read (noatime)";

    TempTree tree;
    AddFindings(tree);
    // Every file and folder, listed once: listing a folder is reading it.
    std::vector<std::string> paths{tree.Root};
    // The recursive iterator lists the folders here, before they are aged. Aging them afterwards
    // is what makes this listing leave no trace.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Root))
        paths.push_back(entry.path().string());
    for (const std::string& path : paths) AgeAccessTime(path);
    const auto before = AccessTimes(paths);
    TScanRun run = RunScan({"--dry-run", "--diff", "-q", tree.Root});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    // Proves the dry run read the sources, since it found the cut in acad.lsp.
    EXPECT_NE(run.Out.find("将清除: " + tree.Path("Support/acad.lsp")), std::string::npos) << run.Out;
    EXPECT_EQ(AccessTimes(paths), before) << "the dry run moved access times";
}

TEST(CliAdmin, ACutBackOfASparseSourceKeepsItsHoles) {
    // A user's line, a line of 64 MiB that is all hole, another line, then the virus.
    const std::uint64_t hole = 64 << 20;
    // The tail starts with a newline, then kInfected, whose first line is kept as a user line.
    const std::string head = "(setq x 1)\n", tail = "\n" + kInfected;
    TempTree tree{{"acad.lsp", head}};
    {
        const int fd = open(tree.Path("acad.lsp").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing past the end leaves a 64 MiB gap between head and tail, which the file system
        // may keep as a hole.
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    struct stat st;
    ASSERT_EQ(stat(tree.Path("acad.lsp").c_str(), &st), 0);
    // Allocated blocks covering 64 MiB mean the gap was stored as data, so there is no hole to
    // keep.
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= hole)
        GTEST_SKIP() << "this file system keeps no holes (" << st.st_blocks << " blocks)";

    TScanRun run = RunScan({"-q", tree.Root});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    ASSERT_EQ(stat(tree.Path("acad.lsp").c_str(), &st), 0);
    // The user's bytes as they were, up to the virus: head, hole, "\n" and the second user line.
    const std::string last = "(setq x 1)\r\n";
    // Head (11 bytes) plus the hole (67108864), plus "\n" (1) and the kept line (12), which gives
    // 67108888 bytes in all.
    ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), head.size() + hole + 1 + last.size());
    // Under 1 MiB allocated shows the cut copied the hole as a hole.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "the holes were written as blocks";
    // The bytes around the hole, and a sample inside it.
    const int fd = open(tree.Path("acad.lsp").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Filled with 'x' so that any byte not read would show.
    std::string start(head.size() + 8, 'x'), end(1 + last.size(), 'x'), middle(4096, 'x');
    EXPECT_EQ(pread(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    EXPECT_EQ(pread(fd, middle.data(), middle.size(), static_cast<off_t>(hole / 2)), 4096);
    EXPECT_EQ(pread(fd, end.data(), end.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(end.size()));
    close(fd);
    // The head, then the first 8 bytes of the hole, all zero.
    EXPECT_EQ(start, head + std::string(8, '\0'));
    EXPECT_EQ(middle, std::string(4096, '\0'));
    EXPECT_EQ(end, "\n" + last);
    // The backup of the whole source stays beside it.
    EXPECT_TRUE(tree.Exists("acad.lsp.VIR.$$$"));
}

TEST(CliAdmin, TheDiffOfALargeSourceTakesBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory, so the peak does not reflect the program's own use.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing of the program";
#endif
    // A source cut back after its fifth line: about 96 MiB of lines go, and
    // the diff shows the first of them. Memory must not follow the file.
    TempTree tree;
    const std::string filler = "(setq filler \"0123456789012345678901234567890123456789\")\r\n";
    // The filler line is 58 bytes, so 96 MiB holds 1735574 whole lines. They are written in blocks
    // of 1024 lines, which gives 1694 blocks.
    const std::size_t lines = (96u << 20) / filler.size();
    {
        std::ofstream out(tree.Path("acad.lsp"), std::ios::binary);
        out << "(defun c:hi () 1)\r\n" << kInfected;
        std::string block;
        for (int i = 0; i < 1024; ++i) block += filler;
        for (std::size_t i = 0; i < lines / 1024; ++i) out << block;
    }
    // 5 lines before the filler (the defun and kInfected, as in the first diff test) plus 1694 ×
    // 1024 filler lines, which makes 1734661.
    const std::size_t total = 5 + lines / 1024 * 1024;
    const std::string outPath =
        tree.Path("../" + std::filesystem::path(tree.Root).filename().string() + ".out");
    // fork and exec by hand, because wait4 returns the child's resource use.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || dup2(o, 1) < 0) _exit(127);
        execl(VANTREL_SCAN_PATH, VANTREL_SCAN_PATH, "--dry-run", "--diff", "-q", tree.Root.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    std::ifstream in(outPath, std::ios::binary);
    const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(outPath.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The hunk covers the whole file and keeps two lines.
    EXPECT_NE(out.find("@@ -1," + std::to_string(total) +
                       " +1,2 @@\n (defun c:hi () 1)\n (setq x 1)\n-(setq flagx t)\n"),
              std::string::npos)
        << out.substr(0, 500);
    // Only kDiffHunkLines lines of the hunk are shown, followed by a count of the rest.
    EXPECT_NE(
        out.find("\n... " + std::to_string(total - vantrel::kDiffHunkLines) + " more lines not shown\n"),
        std::string::npos)
        << out.substr(out.size() > 500 ? out.size() - 500 : 0);
    // The output stays small whatever the size of the file.
    EXPECT_LT(out.size(), 64u << 10);
    // ru_maxrss is in KiB: the peak of the whole program, far below the file's size.
    EXPECT_LT(usage.ru_maxrss, 48 * 1024) << "peak resident memory, KiB";
}

TEST(CliAdmin, ASourceAnotherProgramHoldsLockedIsReportedInUseAndTheScanGoesOn) {
    TempTree tree;
    tree.Add("a.lsp", kInfected);
    tree.Add("b.lsp", kInfected);
    const std::string locked = tree.Path("a.lsp");
    TScanRun text, json;
    {
        // The holder's child keeps the exclusive lock while both scans run and is killed when the
        // block ends.
        TLockHolder holder(locked);
        ASSERT_TRUE(holder.Holding);
        text = RunScan({"-q", tree.Root});
        json = RunScan({"--json", tree.Root});
    }

    EXPECT_EQ(text.ExitStatus, 2);
    // a.lsp is reported as in use and left unchecked; exit 2 is for that error.
    EXPECT_EQ(text.Err, "vantrel-scan: " + locked + ": in use by another program; not checked\n");
    EXPECT_NE(text.Out.find(std::string(vantrel::kLogCleaned) + tree.Path("b.lsp")), std::string::npos)
        << text.Out;
    EXPECT_TRUE(text.Out.ends_with(std::string(vantrel::kLogScanComplete) + "\n")) << text.Out;
    EXPECT_EQ(json.ExitStatus, 2);
    EXPECT_NE(json.Out.find("{\"type\":\"error\",\"path\":{\"text\":\"" + locked +
                            "\"},\"message\":\"in use by another program; not checked\",\"fatal\":false}"),
              std::string::npos)
        << json.Out;
    // The JSON summary counts a.lsp as unreadable.
    EXPECT_NE(json.Out.find("\"unreadable\":1"), std::string::npos) << json.Out;
    EXPECT_TRUE(tree.Read("a.lsp") == kInfected);
}

TEST(CliAdmin, ABackupNameTooLongForTheSuffixIsShortenedAndSaidSo) {
    TempTree tree;
    // The name is 254 bytes. The ".VIR.$$$" suffix (8 bytes) would make 262, past the 255-byte
    // name limit of Linux, so BackupName must give a shorter name.
    const std::string name = std::string(250, 'n') + ".lsp";
    tree.Add(name, kInfected);
    const TScanRun text = RunScan({"-q", tree.Root});
    EXPECT_EQ(text.ExitStatus, 1) << text.Err;
    // Cut back to kInfected's first line, which is kept as a user line.
    EXPECT_EQ(tree.Read(name), "(setq x 1)\r\n");
    const std::string backup = vantrel::BackupName(name);
    EXPECT_EQ(tree.Read(backup), kInfected);
    // The cleaned line and then the renamed-backup line, giving the short name in use.
    EXPECT_NE(text.Out.find(std::string(vantrel::kLogCleaned) + tree.Path(name) + "\n" +
                            vantrel::kLogBackupRenamed + tree.Path(backup) + "\n"),
              std::string::npos)
        << text.Out;
}

// A compiled file that no built-in rule knows, and the rules that name it and
// a loader name no built-in rule has.
const std::string kNewCompiled = "FAS4-FILE ; Do not change it!\r\n1\r\n" + std::string(700, 'q') + "\r\n";
// Its loader line names AcadX, which no built-in rule knows.
const std::string kUserStartup = "(setq a 1)\n(load \"AcadX\")\n(princ)\n";
// Loads acadiso, which the built-in rules already catch: without rules files the source is cut to
// its first line.
const std::string kBuiltInLoader = "(setq b 2)\r\n(load \"acadiso\")\r\n";

TEST(CliAdmin, RulesFilesAddLoaderNamesAndCompiledFilesToTheBuiltInOnes) {
    auto fill = [](TempTree& tree) {
        tree.Add("Support/new.fas", kNewCompiled);
        tree.Add("Support/acad.lsp", kUserStartup);
        tree.Add("Drawings/acaddoc.lsp", kBuiltInLoader);
    };
    // Two files, each adding a kind; what a file names of the built-in rules changes nothing.
    TempTree rules{{"names.rules", "# the variant of December\nloader-name acadx.lsp\nloader-name acadiso\n"},
                   {"compiled.rules", "compiled-file new-fas " + std::to_string(kNewCompiled.size()) + " " +
                                          vantrel::Sha256Hex(kNewCompiled) + "\r\n"}};

    TempTree plain;
    fill(plain);
    const TScanRun builtIn = RunScan({"-q", plain.Root});
    EXPECT_EQ(builtIn.ExitStatus, 1) << builtIn.Err;
    // Without rules files, the unknown compiled file and the AcadX loader stay.
    EXPECT_EQ(plain.Read("Support/new.fas"), kNewCompiled) << "the built-in rules miss it";
    EXPECT_EQ(plain.Read("Support/acad.lsp"), kUserStartup) << "the built-in rules miss it";
    EXPECT_EQ(plain.Read("Drawings/acaddoc.lsp"), "(setq b 2)\r\n");

    TempTree added;
    fill(added);
    const TScanRun run = RunScan({"-q", "--json", "--rules-file", rules.Path("names.rules"), "--rules-file",
                                  rules.Path("compiled.rules"), added.Root});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_FALSE(added.Exists("Support/new.fas"));
    // The JSON names the rule from the file that took new.fas.
    EXPECT_NE(run.Out.find("\"rule\":\"new-fas\""), std::string::npos) << run.Out;
    // The cut drops the loader line and the (princ) after it, keeping only the user's first line.
    EXPECT_EQ(added.Read("Support/acad.lsp"), "(setq a 1)\n") << "the loader line and its (princ)";
    EXPECT_EQ(added.Read("Support/acad.lsp.VIR.$$$"), kUserStartup);
    // acadiso is still caught with the extra rules in force.
    EXPECT_EQ(added.Read("Drawings/acaddoc.lsp"), "(setq b 2)\r\n") << "the built-in names still hold";
    EXPECT_EQ(added.Read("Drawings/acaddoc.lsp.VIR.$$$"), kBuiltInLoader);
}

TEST(CliAdmin, ARulesFileThatCannotBeReadStopsEverythingBeforeTheScan) {
    TempTree rules{{"folder/", ""}};
    struct TCase {
        const char* What;
        std::string Text;  // the file's, or none for a missing file
        std::string File;  // relative to `rules`
        // Line and column point at the first bad character: in "compiled-file new 12 zz" the hash
        // starts at column 22, and in the quoted case the quote is at column 15.
        std::string Message;
    } cases[] = {
        {"a bad hash", "loader-name acadx\ncompiled-file new 12 zz\n", "hash.rules",
         ":2:22: a SHA-256 has 64 hexadecimal digits\n"},
        {"a quoted loader name", "# names\n\n  loader-name \"acadx\"\n", "quoted.rules",
         ":3:15: a loader name holds letters, digits"},
        {"an unknown kind", "disable acadiso\n", "kind.rules", ":1:1: unknown kind of rule 'disable'"},
        {"a missing file", "", "missing.rules", ": "},
        {"a folder", "", "folder", ": not a regular file\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // No text means the file is never made, so "missing.rules" does not exist.
        if (!c.Text.empty()) rules.Add(c.File, c.Text);
        TempTree tree{{"v.fas", Sized(kHead2, 4421)}, {"acad.lsp", kBuiltInLoader}};
        const TScanRun run = RunScan({"--rules-file", rules.Path(c.File), tree.Root});
        EXPECT_EQ(run.ExitStatus, 2);
        // For the missing file, the path and ": " start the message.
        EXPECT_EQ(run.Err.rfind("vantrel-scan: " + rules.Path(c.File) + c.Message, 0), 0u) << run.Err;
        EXPECT_EQ(run.Out, "") << "nothing scanned";
        EXPECT_EQ(tree.Read("v.fas"), Sized(kHead2, 4421));
        EXPECT_EQ(tree.Read("acad.lsp"), kBuiltInLoader);
    }
    // The rules files add family rules: without the family rules they would do nothing.
    const TScanRun specified =
        RunScan({"--rules=specified", "--rules-file", rules.Path("kind.rules"), rules.Root});
    EXPECT_EQ(specified.ExitStatus, 2);
    EXPECT_NE(specified.Err.find("cannot be combined with '--rules=specified'"), std::string::npos)
        << specified.Err;
}

TEST(CliAdmin, FamilyRulesFromAFileCutWhatTheBuiltInOnesMissAndNeverMoveTheirCut) {
    // Two user lines with CRLF endings, which the cut must keep byte for byte.
    const std::string user = "(defun c:hi () (princ \"hi\"))\r\n(setq a 1)\r\n";
    // A variant no built-in rule knows: it copies a file to the menu's .mnl.
    const std::string menuCopier =
        "(setq m (findfile \"acad.mnu\"))\n"
        "(vl-file-copy \"c:\\\\x.lsp\" (strcat (substr m 1 (- (strlen m) 4)) \".mnl\"))\n";
    // A built-in rule's variant (base-dcl-startup-file-copy), its code from line 3 on.
    const std::string builtInVariant =
        "(setq old_cmd (getvar \"cmdecho\"))\n"
        "(setvar \"cmdecho\" 0)\n"
        "(setq sup (findfile \"base.dcl\"))\n"
        "(setq sup (substr sup 1 (- (strlen sup) 8)))\n"
        "(setq dwg (getvar \"dwgname\"))\n"
        "(setq here (findfile dwg))\n"
        "(setq target (strcat here \"acad.lsp\"))\n"
        "(setq in (open (strcat sup \"acadiso.lsp\") \"r\") out (open target \"w\"))\n"
        "(while (setq line (read-line in)) (write-line line out))\n";
    // The second rule holds on the built-in variant too, from its fifth line
    // on, before the built-in one does: it must not move the cut.
    TempTree rules{{"site.rules",
                    "family-rule menu-mnl-copy 3\n"
                    "  piece ( findfile \"acad.mnu\" )\n"
                    "  piece ( vl-file-copy ? ( strcat\n"
                    "  piece \".mnl\" ) )\n"
                    "end\n"
                    "family-rule dwg-folder 1\n"
                    "  piece ( getvar \"dwgname\" )\n"
                    "  piece ( findfile ?name )\n"
                    "end\n"}};
    auto fill = [&](TempTree& tree) {
        tree.Add("a/acad.lsp", user + menuCopier);
        tree.Add("b/acad.lsp", user + builtInVariant);
    };
    TempTree plain;
    fill(plain);
    const TScanRun builtIn = RunScan({"-q", plain.Root});
    EXPECT_EQ(builtIn.ExitStatus, 1) << builtIn.Err;
    EXPECT_EQ(plain.Read("a/acad.lsp"), user + menuCopier) << "the built-in rules miss it";
    // Without the rules file, the built-in rule already cuts the variant back to the user's lines.
    EXPECT_EQ(plain.Read("b/acad.lsp"), user);

    TempTree added;
    fill(added);
    const TScanRun run = RunScan({"-q", "--json", "--rules-file", rules.Path("site.rules"), added.Root});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    // The cut falls exactly after the user's two lines, and the backup holds the whole file.
    EXPECT_EQ(added.Read("a/acad.lsp"), user) << "the user's bytes exactly";
    EXPECT_EQ(added.Read("a/acad.lsp.VIR.$$$"), user + menuCopier);
    EXPECT_NE(run.Out.find("\"rule\":\"menu-mnl-copy\""), std::string::npos) << run.Out;
    // The earlier built-in cut stands, so the file rule that holds later never moves it.
    EXPECT_EQ(added.Read("b/acad.lsp"), user);
    // No record names the file's second rule.
    EXPECT_EQ(run.Out.find("\"rule\":\"dwg-folder\""), std::string::npos) << run.Out;
}
