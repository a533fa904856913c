// The texts in the user's language: the format of the catalogue's texts, and
// the catalogue chosen by the locale.
#include "base/Errors.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

using namespace vantrel;

namespace {

TEST(Text, FormatFillsTheArgumentsInOrderOrByNumber) {
    struct TCase {
        const char* Name;
        const char* Format;
        std::string Expected;
    };
    const TCase cases[] = {
        {"in order", "%s of %s", "a of b"},
        {"by number, turned round", "%2$s of %1$s", "b of a"},
        {"a per cent sign", "100%% of %s", "100% of a"},
        {"a lone per cent sign at the end", "%s%", "a%"},
        {"more placeholders than arguments", "%s %s %s", "a b "},
        {"an argument holding a placeholder is not read again", "[%s]", "[a]"},
        {"bytes that are not UTF-8 pass as they are", "\xff%s\xfe",
         "\xff"
         "a\xfe"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TrFormat(c.Format, {"a", "b"}), c.Expected);
    }
    EXPECT_EQ(TrFormat("%s", {"%s"}), "%s");
}

#ifndef _WIN32
// The catalogue of the build tree, chosen as the program chooses it at start-up.
TEST(Text, TheLocaleChoosesTheCatalogue) {
    if (!std::setlocale(LC_ALL, "zh_CN.UTF-8"))
        GTEST_SKIP() << "the locale zh_CN.UTF-8 cannot be made here (scripts/install-deps.sh makes it)";
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) unsetenv(name);
    struct TCase {
        const char* Lang;
        bool Chinese;
        std::string DiskFull, IoError;
    };
    const TCase cases[] = {
        {"zh_CN.UTF-8", true, "磁盘已满", "输入/输出错误 32"},
        {"zh_TW.UTF-8", true, "磁盘已满", "输入/输出错误 32"},
        {"en_US.UTF-8", false, "Disk full", "I/O error 32"},
        {"C.UTF-8", false, "Disk full", "I/O error 32"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Lang);
        setenv("LANG", c.Lang, 1);
        SetUpMessages();
        if (!std::setlocale(LC_MESSAGES, nullptr) || std::string(std::setlocale(LC_MESSAGES, nullptr)) == "C")
            continue;  // zh_TW is not made on every system
        EXPECT_EQ(ChineseMessages(), c.Chinese);
        EXPECT_EQ(EInOutError(kIoDiskFull, "x").what(), c.DiskFull);
        EXPECT_EQ(InOutErrorMessage(32), c.IoError);
    }
    // A machine format asks for English under a Chinese locale, LANGUAGE or not.
    setenv("LANG", "zh_CN.UTF-8", 1);
    setenv("LANGUAGE", "zh_CN", 1);
    SetUpMessages();
    EXPECT_EQ(InOutErrorMessage(kIoDiskFull), "磁盘已满");
    UseEnglishMessages();
    EXPECT_EQ(InOutErrorMessage(kIoDiskFull), "Disk full");
    EXPECT_FALSE(ChineseMessages());

    unsetenv("LANGUAGE");
    setenv("LANG", "C.UTF-8", 1);
    SetUpMessages();
    EXPECT_FALSE(ChineseMessages());
}
#endif

}  // namespace
