// vantrel-scan in the user's language: Chinese under a Chinese locale,
// English under the others, with the log's action lines and --json the same
// in both.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ScanProcess.h"
#include "TempTree.h"
#include "VirusBytes.h"

using namespace vantrel::testing;

namespace {

// Whether the system can make the locale `name`.
bool LocaleMade(const char* name) {
    const bool made = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, "C");
    return made;
}

// Sets LANG to a locale (clearing LC_ALL, LC_MESSAGES and LANGUAGE, which
// would win over it) for the programs this test starts, and puts the
// environment back at the end.
class TLocaleEnvironment {
public:
    explicit TLocaleEnvironment(const std::string& lang) {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            Saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("LANG", lang.c_str(), 1);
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
};

const TCase kCases[] = {
    {"zh_CN.UTF-8", "退出状态:", "已扫描的文件:", "", "未知选项 '--bogus'", "隔离区中没有此条目"},
    {"en_US.UTF-8", "Exit status:", "Files scanned:", "Log words: 正检查 checking",
     "unknown option '--bogus'", "no such entry in the quarantine"},
    {"C.UTF-8", "Exit status:", "Files scanned:", "Log words: 正检查 checking", "unknown option '--bogus'",
     "no such entry in the quarantine"},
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

}  // namespace
