// Reading leaves no trace: the platform opens what it reads without moving
// its access time where the process may, and still opens what it may not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ChildProcess.h"
#include "platform/Platform.h"

using namespace vantrel;
using namespace vantrel::testing;

TEST(NoTrace, AFileOfAnotherOwnerIsOpenedAllTheSame) {
    // /etc/passwd belongs to root and is readable by all: a process that may
    // not keep its access time (not its owner, no CAP_FOWNER) still reads it.
    auto readPasswd = [] {
        TResult why;
        auto folder = DefaultPlatform().OpenFolder("/etc", why);
        if (!folder) return 2;
        TEntryStatus status;
        if (!folder->Status("passwd", status).Ok()) return 3;
        try {
            auto file = folder->OpenFile("passwd", status.Id);
            char buffer[16];
            return file && file->ReadAt(0, buffer, sizeof buffer) > 0 ? 0 : 4;
        } catch (const std::exception&) {
            return 5;
        }
    };
    struct stat st;
    ASSERT_EQ(stat("/etc/passwd", &st), 0);
    if (geteuid() != 0) {
        ASSERT_NE(st.st_uid, geteuid());
        EXPECT_EQ(readPasswd(), 0);
        return;
    }
    // Root may keep any file's access time: the child gives that up first.
    TChildEnd end = RunChild(
        [&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 6;
            return readPasswd();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();
}
