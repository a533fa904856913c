// Error messages and the errno mapping of the platform layer.
#include "Errors.h"
#include "PosixPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace vantrel;

TEST(Errors, MessageByCode) {
    struct Case {
        int code;
        const char* message;
    };
    const Case cases[] = {
        {2, "File not found"},     {3, "Invalid filename"}, {4, "Too many open files"},
        {5, "File access denied"}, {100, "Read beyond end of file"}, {101, "Disk full"},
        {106, "Invalid numeric input"}, {32, "I/O error 32"}, {0, "I/O error 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(EInOutError(c.code, "/x").what(), std::string(c.message));
        EXPECT_EQ(EInOutError(c.code, "/x").Code, c.code);
    }
}

TEST(Errors, ErrnoMapsOntoTheCodeTable) {
    struct Case {
        int error;
        int code;
    };
    const Case cases[] = {
        {ENOENT, 2}, {ENOTDIR, 2}, {ENAMETOOLONG, 3}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5},
        {EPERM, 5},  {EROFS, 5},   {ENOSPC, 101},     {EDQUOT, 101}, {EIO, EIO}, {EBUSY, EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(InOutCodeFromErrno(c.error), c.code);
    }
}

TEST(Errors, ErrorBoxAppendsAPeriodOnlyAfterBytesAboveIt) {
    EXPECT_EQ(ErrorBoxText("File not found"), "File not found.");
    EXPECT_EQ(ErrorBoxText("ends with a dot."), "ends with a dot.");
    EXPECT_EQ(ErrorBoxText("I/O error 32"), "I/O error 32.");
    EXPECT_EQ(ErrorBoxText("ends in a dash -"), "ends in a dash -");  // '-' is below '.'
    EXPECT_EQ(ErrorBoxText("ends in a slash/"), "ends in a slash/.");
    EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(Errors, ListMessagesTrimTheSystemReason) {
    EXPECT_EQ(CannotOpenFileMessage("/a/B.LSP", "Permission denied. \n"),
              "Cannot open file \"/a/B.LSP\". Permission denied");
    EXPECT_EQ(CannotCreateFileMessage("/a/B.LSP", "No space left on device"),
              "Cannot create file \"/a/B.LSP\". No space left on device");
}
