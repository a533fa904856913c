// Error messages and the errno mapping of the platform layer.
#include "base/Errors.h"
#include "platform/Platform.h"
#ifndef _WIN32
#include "platform/posix/PosixPlatform.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace vantrel;

// what() gives a fixed text for each code in the table and "I/O error N" for every other code.
TEST(Errors, MessageByCode) {
    struct Case {
        int code;
        const char* message;
    };
    // Codes 32 and 0 have no entry, so they take the generic form.
    const Case cases[] = {
        {2, "File not found"},     {3, "Invalid filename"},        {4, "Too many open files"},
        {5, "File access denied"}, {19, "Disk write-protected"},   {100, "Read beyond end of file"},
        {101, "Disk full"},        {106, "Invalid numeric input"}, {32, "I/O error 32"},
        {0, "I/O error 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The path passed in is not part of these texts.
        EXPECT_EQ(EInOutError(c.code, "/x").what(), std::string(c.message));
        EXPECT_EQ(EInOutError(c.code, "/x").Code, c.code);
    }
}

#ifndef _WIN32
// The POSIX platform's mapping of errno values; the Windows platform's own
// codes and texts are in the Windows platform suite.
TEST(Errors, ErrnoMapsOntoTheCodeTableOrTheCodeOfTheSameMeaning) {
    // Reading and writing differ only for EIO here: 30 when reading, 29 when writing.
    struct Case {
        int error;
        int reading;  // the code when reading
        int writing;  // the code when writing
    };
    const Case cases[] = {
        {0, 0, 0},
        {ENOENT, 2, 2},
        {ENOTDIR, 2, 2},
        {ENAMETOOLONG, 3, 3},
        {ELOOP, 3, 3},
        {EMFILE, 4, 4},
        {ENFILE, 4, 4},
        {EACCES, 5, 5},
        {EPERM, 5, 5},
        {ENOSPC, 101, 101},
        {EDQUOT, 101, 101},
        // No table entry: the Windows code of the same meaning.
        {EROFS, 19, 19},
        {EIO, 30, 29},
        {EBUSY, 32, 32},
        {ETXTBSY, 32, 32},
        {EWOULDBLOCK, 32, 32},
        {EEXIST, 80, 80},
        // Anything else: above every table code, and the errno still readable from it.
        {EXDEV, 10000 + EXDEV, 10000 + EXDEV},
        {EINVAL, 10000 + EINVAL, 10000 + EINVAL},
        {EOPNOTSUPP, 10000 + EOPNOTSUPP, 10000 + EOPNOTSUPP},
        {EFBIG, 10000 + EFBIG, 10000 + EFBIG},
    };
    // The call without a flag must give the reading code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(InOutCodeFromErrno(c.error), c.reading);
        // Passing false explicitly must give the same code as the default.
        EXPECT_EQ(InOutCodeFromErrno(c.error, false), c.reading);
        EXPECT_EQ(InOutCodeFromErrno(c.error, true), c.writing);
    }
}

// The code alone chooses the message; errno and path are carried as separate fields.
TEST(Errors, AnErrorCarriesItsCodeErrnoAndPathAndItsMessageComesFromTheCode) {
    struct Case {
        int error;
        bool writing;
        const char* message;
    };
    // EXDEV, which is 18 on Linux, has no table code, so it becomes 10000 + 18 and reads "I/O
    // error 10018".
    const Case cases[] = {
        {EIO, false, "I/O error 30"},          {EIO, true, "I/O error 29"},
        {EROFS, true, "Disk write-protected"}, {EPERM, true, "File access denied"},
        {ENOSPC, true, "Disk full"},           {EBUSY, false, "I/O error 32"},
        {EXDEV, true, "I/O error 10018"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The third argument is stored as SysError.
        const EInOutError error(InOutCodeFromErrno(c.error, c.writing), "/cad/A.LSP", c.error);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.SysError, c.error);
        EXPECT_EQ(error.Path, "/cad/A.LSP");
        EXPECT_EQ(std::string(error.what()).find("/cad"), std::string::npos)
            << "the path is not part of the message";
    }
    // The two-argument form leaves SysError at 0.
    EXPECT_EQ(EInOutError(5, "/x").SysError, 0);
}

TEST(Errors, ErrorTextIsTheSystemsTextForTheErrnoBehindTheCode) {
    // On POSIX, DefaultPlatform is expected to be the POSIX layer whose errno mapping was tested
    // above.
    TPlatform& fs = DefaultPlatform();
    struct Case {
        TResult result;
        int errnoText;  // the errno whose text is expected
    };
    const Case cases[] = {
        // The errno travels with the code: EROFS and EPERM no longer read as EACCES.
        {{5, EPERM}, EPERM},
        {{19, EROFS}, EROFS},
        {{30, EIO}, EIO},
        {{29, EIO}, EIO},
        {{101, EDQUOT}, EDQUOT},
        {{32, ETXTBSY}, ETXTBSY},
        {{10000 + EXDEV, EXDEV}, EXDEV},
        // A bare code stands for the errno it is mapped from.
        {{2, 0}, ENOENT},
        {{3, 0}, ENAMETOOLONG},
        {{4, 0}, EMFILE},
        {{5, 0}, EACCES},
        {{19, 0}, EROFS},
        {{30, 0}, EIO},
        {{32, 0}, EBUSY},
        {{80, 0}, EEXIST},
        {{101, 0}, ENOSPC},
        {{10000 + EXDEV, 0}, EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.result.Code) + "/" + std::to_string(c.result.SysError));
        // A non-zero errno wins; a bare code maps back to one errno, e.g. 5 reads as EACCES,
        // although EPERM also maps to 5.
        EXPECT_EQ(fs.ErrorText(c.result), std::strerror(c.errnoText));
    }
    // Code 106 comes from no errno, so it falls back to the generic text.
    EXPECT_EQ(fs.ErrorText({106, 0}), "I/O error 106") << "a code with no errno behind it";
}

#endif

TEST(Errors, ErrorBoxAppendsAPeriodOnlyAfterBytesAboveIt) {
    // A period is added only when the last byte is above '.' (0x2E): '/' (0x2F) and the digit '2'
    // get one, but '-' (0x2D) and '.' itself do not.
    EXPECT_EQ(ErrorBoxText("File not found"), "File not found.");
    EXPECT_EQ(ErrorBoxText("ends with a dot."), "ends with a dot.");
    EXPECT_EQ(ErrorBoxText("I/O error 32"), "I/O error 32.");
    EXPECT_EQ(ErrorBoxText("ends in a dash -"), "ends in a dash -");  // '-' is below '.'
    EXPECT_EQ(ErrorBoxText("ends in a slash/"), "ends in a slash/.");
    // An empty message gets no period.
    EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(Errors, ListMessagesTrimTheSystemReason) {
    // Trailing periods, blanks and line ends are cut from the reason before it follows the quoted
    // path.
    EXPECT_EQ(CannotOpenFileMessage("/a/B.LSP", "Permission denied. \n"),
              "Cannot open file \"/a/B.LSP\". Permission denied");
    EXPECT_EQ(CannotCreateFileMessage("/a/B.LSP", "No space left on device"),
              "Cannot create file \"/a/B.LSP\". No space left on device");
}
