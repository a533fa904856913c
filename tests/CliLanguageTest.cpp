// vantrel-scan in the user's language: Chinese under a Chinese locale,
// English under the others, with the log's action lines and --json the same
// in both.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ScanProcess.h"
#include "TempTree.h"
#include "VirusBytes.h"
#include "scan/RepairDiff.h"

using namespace vantrel::testing;
using namespace std::chrono_literals;

namespace {

// Whether the system can make the locale `name`.
bool LocaleMade(const char* name) {
    const bool made = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, "C");
    return made;
}

// Sets LANG to a locale (clearing LC_ALL, LC_MESSAGES and LANGUAGE, which
// would win over it, unless given) for the programs this test starts, and puts the
// environment back at the end.
class TLocaleEnvironment {
public:
    explicit TLocaleEnvironment(const std::string& lang, const char* language = "", const char* all = "") {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            Saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("LANG", lang.c_str(), 1);
        if (*language) setenv("LANGUAGE", language, 1);
        if (*all) setenv("LC_ALL", all, 1);
    }
    ~TLocaleEnvironment() {
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            Saved_[i] ? setenv(kNames[i], Saved_[i]->c_str(), 1) : unsetenv(kNames[i]);
    }

private:
    static constexpr const char* kNames[] = {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};
    std::vector<std::optional<std::string>> Saved_;
};

struct TCase {
    const char* Locale;
    const char* Help;     // in --help
    const char* Summary;  // in the summary
    const char* Legend;   // the action words explained ("" when it must not be there)
    const char* Usage;    // the message of an unknown option
    const char* Restore;  // the message of an entry that is not in the quarantine
    const char* Missing;  // the system's message for a folder that is not there
};

const TCase kCases[] = {
    {"zh_CN.UTF-8", "退出状态:", "已扫描的文件:", "", "未知选项 '--bogus'", "隔离区中没有此条目",
     "没有那个文件或目录"},
    {"en_US.UTF-8", "Exit status:", "Files scanned:", "Log words: 正检查 checking",
     "unknown option '--bogus'", "no such entry in the quarantine", "No such file or directory"},
    {"C.UTF-8", "Exit status:", "Files scanned:", "Log words: 正检查 checking", "unknown option '--bogus'",
     "no such entry in the quarantine", "No such file or directory"},
};

TEST(CliLanguage, EachLocaleGetsItsLanguageAndTheLogStaysTheSame) {
    for (const TCase& c : kCases)
        if (!LocaleMade(c.Locale))
            GTEST_SKIP() << "the locale " << c.Locale
                         << " cannot be made here (scripts/install-deps.sh makes it with locale-gen)";
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Locale);
        TLocaleEnvironment environment(c.Locale);
        TempTree tree{{"a.fas", Sized(kHead1, 3055)}};

        const TScanRun help = RunScan({"--help"});
        EXPECT_NE(help.Out.find(c.Help), std::string::npos) << help.Out;
        // The action words are listed with their meaning in every language.
        EXPECT_NE(help.Out.find("已删除临时文件"), std::string::npos) << help.Out;

        const TScanRun scan = RunScan({tree.Root});
        EXPECT_EQ(scan.ExitStatus, 1) << scan.Err;
        // The log is the same in every locale.
        EXPECT_EQ(scan.Out, "已删除: " + tree.Root + "/a.fas\n扫描完成\n");
        EXPECT_NE(scan.Err.find(c.Summary), std::string::npos) << scan.Err;
        if (*c.Legend)
            EXPECT_NE(scan.Err.find(c.Legend), std::string::npos) << scan.Err;
        else
            EXPECT_EQ(scan.Err.find("Log words"), std::string::npos) << scan.Err;

        const TScanRun json = RunScan({"--json", "--dry-run", tree.Root});
        EXPECT_NE(json.Out.find("{\"type\":\"summary\",\"dry_run\":true,"), std::string::npos) << json.Out;

        // The system's own text, in the same language (in UTF-8, as ours).
        const TScanRun missing = RunScan({tree.Path("gone")});
        EXPECT_EQ(missing.ExitStatus, 2);
        EXPECT_EQ(missing.Err, "vantrel-scan: " + tree.Path("gone") + ": " + c.Missing + "\n");

        const TScanRun usage = RunScan({"--bogus"});
        EXPECT_EQ(usage.ExitStatus, 2);
        EXPECT_NE(usage.Err.find(c.Usage), std::string::npos) << usage.Err;

        // A quarantine with one entry, asked for another.
        const std::string quarantine = tree.Root + "/q";
        RunScan({"-q", "--quarantine", quarantine, tree.Root});
        const TScanRun restore = RunScan({"--restore", quarantine, "nothing-such"});
        EXPECT_EQ(restore.ExitStatus, 2);
        EXPECT_NE(restore.Err.find(c.Restore), std::string::npos) << restore.Err;
    }
}

// The columns a line takes on a terminal: a Chinese character (three bytes
// in UTF-8) takes two.
std::size_t TerminalColumns(const std::string& text) {
    std::size_t columns = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) columns += c >= 0xE0 ? 2 : 1;
    return columns;
}

// The quarantine list's state words and a repair's diff notes; `%s` is the
// count of what is left out.
struct TListDiffCase {
    const char* Locale;
    const char* Quarantined;  // the state of an entry in the quarantine
    const char* Restored;     // the state of one put back
    const char* MoreLines;    // after a hunk cut short
    const char* MoreBytes;    // after a line cut short
};

const TListDiffCase kListDiffCases[] = {
    {"zh_CN.UTF-8", "已隔离", "已恢复", "... 另有 %s 行未显示", " ... 另有 %s 字节未显示"},
    {"en_US.UTF-8", "quarantined", "restored", "... %s more lines not shown", " ... %s more bytes not shown"},
    {"C.UTF-8", "quarantined", "restored", "... %s more lines not shown", " ... %s more bytes not shown"},
};

std::string Filled(std::string text, const std::string& value) {
    return text.replace(text.find("%s"), 2, value);
}

TEST(CliLanguage, ListStatesAndDiffNotesInEachLanguageAndEnglishWithJson) {
    for (const TListDiffCase& c : kListDiffCases)
        if (!LocaleMade(c.Locale)) GTEST_SKIP() << "the locale " << c.Locale << " cannot be made here";
    const TListDiffCase& english = kListDiffCases[std::size(kListDiffCases) - 1];
    // A source the repair cuts back to its first line: the virus, a line
    // longer than a diff shows, and more lines than one hunk shows go.
    const std::string longLine = ";" + std::string(600, 'x');
    std::string source = kInfected + longLine + "\r\n";
    for (int i = 0; i < 300; ++i) source += "(setq filler " + std::to_string(i) + ")\r\n";
    const std::string linesLeftOut = std::to_string(Lines(source).size() - vantrel::kDiffHunkLines);
    const std::string bytesLeftOut = std::to_string(longLine.size() - vantrel::kDiffLineBytes);
    for (const TListDiffCase& c : kListDiffCases) {
        SCOPED_TRACE(c.Locale);
        TLocaleEnvironment environment(c.Locale);
        TempTree tree{{"acad.lsp", source}, {"v/a.fas", Sized(kHead1, 3055)}};

        const TScanRun diff = RunScan({"--dry-run", "--diff", "-q", tree.Root});
        EXPECT_EQ(diff.ExitStatus, 1) << diff.Err;
        EXPECT_NE(diff.Out.find("\n" + Filled(c.MoreLines, linesLeftOut) + "\n"), std::string::npos)
            << diff.Out;
        EXPECT_NE(diff.Out.find(std::string(vantrel::kDiffLineBytes - 1, 'x') +
                                Filled(c.MoreBytes, bytesLeftOut) + "\n"),
                  std::string::npos)
            << diff.Out;
        // --json is the machine format: its diff is English in every locale.
        const TScanRun json = RunScan({"--json", "--dry-run", "--diff", tree.Root});
        EXPECT_NE(json.Out.find("\\n" + Filled(english.MoreLines, linesLeftOut) + "\\n"), std::string::npos)
            << json.Out;

        // One entry quarantined, listed; then put back, listed again.
        const std::string quarantine = tree.Root + "/q";
        RunScan({"-q", "--quarantine", quarantine, tree.Path("v")});
        const TScanRun listed = RunScan({"--list", quarantine});
        const std::vector<std::string> rows = Lines(listed.Out);
        ASSERT_EQ(rows.size(), 2u) << listed.Out;  // the headings and the entry
        EXPECT_NE(rows[1].find("  " + std::string(c.Quarantined) + "  "), std::string::npos) << listed.Out;
        // The columns line up on a terminal: the paths begin below the heading
        // PATH, the sizes end below SIZE's end, whatever the words' widths.
        const std::size_t path = rows[1].find(tree.Root);
        ASSERT_NE(path, std::string::npos) << listed.Out;
        EXPECT_EQ(TerminalColumns(rows[1].substr(0, path)), 80u) << listed.Out;
        EXPECT_EQ(TerminalColumns(rows[0]) - TerminalColumns(rows[0].substr(rows[0].rfind("  ") + 2)), 80u)
            << listed.Out;
        const std::size_t size = rows[1].find(" 3055  ");
        ASSERT_NE(size, std::string::npos) << listed.Out;
        EXPECT_EQ(TerminalColumns(rows[1].substr(0, size + 5)), 56u) << listed.Out;

        EXPECT_EQ(RunScan({"--restore", quarantine}).ExitStatus, 0);
        const TScanRun relisted = RunScan({"--list", quarantine});
        EXPECT_NE(relisted.Out.find("  " + std::string(c.Restored) + "  "), std::string::npos)
            << relisted.Out;
    }
}

// Runs vantrel-scan with `args` (--watch among them, one watch per folder)
// until standard error says `done`, stops it and returns its standard error.
std::string WatchMessages(const std::vector<std::string>& args, const std::string& done) {
    TScanProcess watch(args, "", false, [] { return setenv("VANTREL_WATCH_METHOD", "inotify", 1) == 0; });
    const bool came = watch.WaitForMessage(done, 30s);
    kill(watch.Pid, SIGTERM);
    watch.Finish();
    EXPECT_TRUE(came) << watch.Err;
    return watch.Err;
}

// The log file's and the watch's messages; `%s` in LogFolder is the folder.
struct TServiceCase {
    const char* Locale;
    const char* LogFolder;  // --log naming a folder
    const char* LogSlash;   // --log naming a path that ends in a separator
    const char* Watching;   // how the folders are watched
    const char* ScanDone;   // the scan is done, the watch begins
};

const TServiceCase kServiceCases[] = {
    {"zh_CN.UTF-8", "vantrel-scan: 无法打开日志 %s: 它是文件夹\n",
     "vantrel-scan: 无法打开日志 %s/: 它指的是文件夹，而不是文件\n",
     "vantrel-scan: 使用 inotify 监视 (每个文件夹)\n",
     "vantrel-scan: 扫描完成；正在监视 1 个文件夹，直到 SIGINT 或 SIGTERM\n"},
    {"C.UTF-8", "vantrel-scan: cannot open the log %s: it is a folder\n",
     "vantrel-scan: cannot open the log %s/: it names a folder, not a file\n",
     "vantrel-scan: watching with inotify (every folder)\n",
     "vantrel-scan: the scan is done; watching 1 folders until SIGINT or SIGTERM\n"},
};

TEST(CliLanguage, LogAndWatchMessagesInEachLanguageAndEnglishWithJson) {
    for (const TServiceCase& c : kServiceCases)
        if (!LocaleMade(c.Locale)) GTEST_SKIP() << "the locale " << c.Locale << " cannot be made here";
    const TServiceCase& english = kServiceCases[std::size(kServiceCases) - 1];
    for (const TServiceCase& c : kServiceCases) {
        SCOPED_TRACE(c.Locale);
        TLocaleEnvironment environment(c.Locale);
        TempTree tree{{"logs/", ""}, {"files/", ""}};

        const TScanRun folder = RunScan({"--log", tree.Path("logs"), tree.Path("files")});
        EXPECT_EQ(folder.ExitStatus, 2);
        EXPECT_EQ(folder.Err, Filled(c.LogFolder, tree.Path("logs")));
        const TScanRun slash = RunScan({"--log", tree.Path("logs") + "/", tree.Path("files")});
        EXPECT_EQ(slash.ExitStatus, 2);
        EXPECT_EQ(slash.Err, Filled(c.LogSlash, tree.Path("logs")));

        const std::string watched = WatchMessages({"--watch", tree.Path("files")}, c.ScanDone);
        EXPECT_NE(watched.find(c.Watching), std::string::npos) << watched;
        // --json is the machine format: its messages are English in every locale.
        const std::string json = WatchMessages({"--json", "--watch", tree.Path("files")}, english.ScanDone);
        EXPECT_NE(json.find(english.Watching), std::string::npos) << json;
    }
}

// The language the user asked for, where gettext's rules or a locale the
// system never generated decide it: a Chinese locale that was not made still
// gets Chinese, and LANGUAGE wins over the locale, as everywhere with gettext.
TEST(CliLanguage, LanguageFollowsTheUserWhereTheLocaleIsNotMade) {
    if (!LocaleMade("C.UTF-8") || !LocaleMade("zh_CN.UTF-8"))
        GTEST_SKIP() << "the locales C.UTF-8 and zh_CN.UTF-8 are needed (scripts/install-deps.sh)";
    if (LocaleMade("zh_SG.UTF-8") || LocaleMade("zh_HK.UTF-8"))
        GTEST_SKIP() << "zh_SG.UTF-8 and zh_HK.UTF-8 must be locales this system did not make";
    struct TLanguageCase {
        const char* Lang;
        const char* Language;
        const char* All;
        bool Chinese;
    };
    const TLanguageCase cases[] = {
        {"zh_SG.UTF-8", "", "", true},         // not made: Chinese all the same
        {"C.UTF-8", "", "zh_HK.UTF-8", true},  // LC_ALL wins over LANG, made or not
        {"zh_SG.UTF-8", "en", "", false},      // the user's language list wins
        {"zh_HK.UTF-8", "", "C.UTF-8", false}, {"C.UTF-8", "zh_CN", "", true},
        {"zh_CN.UTF-8", "zh_CN", "C", false},  // the C locale: English, LANGUAGE or not
    };
    for (const TLanguageCase& c : cases) {
        SCOPED_TRACE(std::string(c.Lang) + " LANGUAGE=" + c.Language + " LC_ALL=" + c.All);
        TLocaleEnvironment environment(c.Lang, c.Language, c.All);
        const TScanRun usage = RunScan({"--bogus"});
        EXPECT_EQ(usage.ExitStatus, 2);
        const char* expected = c.Chinese ? "未知选项 '--bogus'" : "unknown option '--bogus'";
        EXPECT_NE(usage.Err.find(expected), std::string::npos) << usage.Err;
    }
}

}  // namespace
