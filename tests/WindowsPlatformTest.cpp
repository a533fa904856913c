// The Windows platform layer against the real file system (under Wine in CI:
// rows that Wine cannot show say so).
#include "walk/TreeWalk.h"
#include "base/Errors.h"
#include "platform/Platform.h"
#include "base/WideText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Turns a UTF-8 test path into the wide form the Win32 calls take, copying each UTF-16 unit into a
// wchar_t, which holds one unit on Windows; text that is not UTF-8 throws, so a test stops instead
// of using a wrong path.
std::wstring W(const std::string& utf8) {
    std::optional<std::u16string> wide = Utf8ToUtf16(utf8);
    if (!wide) throw std::runtime_error("not UTF-8: " + utf8);
    return std::wstring(wide->begin(), wide->end());
}

// The reverse of W, used on text the system hands back, such as the temporary folder and the user
// name.
std::string U(const std::wstring& wide) {
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// ntdll exports wine_get_version only under Wine, so finding that export tells the two systems
// apart; a missing module also counts as native Windows.
bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool RunningAsAdministrator() {
    // Under Wine, root opens read-only files for writing: what a user sees is
    // then hidden.
    HANDLE token;
    // When the token cannot be opened the process counts as not elevated, so the read-only test
    // runs rather than being skipped.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // Elevated only when the query succeeds and the flag is nonzero; the token is closed on both
    // outcomes.
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

/// A unique folder in the temporary folder, removed with everything in it.
class TWinTree {
public:
    // Tries names ending in the process id and a counter from 0 upward, e.g. vantrel-win-4312-0,
    // then vantrel-win-4312-1 if that one exists; any error other than an existing name throws.
    // GetTempPathW returns a path ending in a backslash, so the name is appended directly.
    TWinTree() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH, temp);
        for (int i = 0;; ++i) {
            Root = U(temp) + "vantrel-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i);
            if (CreateDirectoryW(W(Root).c_str(), nullptr)) break;
            if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create " + Root);
        }
    }
    // Removes the whole tree, read-only files included, whether the test passed or failed.
    ~TWinTree() { Remove(W(Root)); }

    // Root has no trailing separator; relative may hold backslashes for entries in subfolders.
    std::string Path(const std::string& relative) const { return Root + "\\" + relative; }

    // A relative path ending in a backslash makes a folder and ignores bytes and attributes. A
    // file is created or truncated, written and closed before its attributes are set, and only
    // nonzero attributes are applied, so zero keeps the normal attribute it was created with.
    void Add(const std::string& relative, const std::string& bytes = "", DWORD attributes = 0) {
        if (!relative.empty() && relative.back() == '\\') {
            CreateDirectoryW(W(Path(relative)).c_str(), nullptr);
            return;
        }
        HANDLE h = CreateFileW(W(Path(relative)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // ASSERT_NE returns from Add only: the test is marked failed and the caller goes on.
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << relative;
        DWORD done = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
        if (attributes) SetFileAttributesW(W(Path(relative)).c_str(), attributes);
    }

    std::string Read(const std::string& relative) const {
        // Shares read and write so a file the platform still holds open can be read; a file that
        // cannot be opened yields "<missing>", which no expected content equals.
        HANDLE h = CreateFileW(W(Path(relative)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<missing>";
        std::string out;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
        CloseHandle(h);
        return out;
    }

    bool Exists(const std::string& relative) const {
        return GetFileAttributesW(W(Path(relative)).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // INVALID_FILE_ATTRIBUTES when the entry is missing, which compares unequal to any expected
    // attribute set.
    DWORD Attributes(const std::string& relative) const {
        return GetFileAttributesW(W(Path(relative)).c_str());
    }

    std::string Root;

private:
    // Depth first: each entry's attributes are reset to normal so read-only entries can be
    // removed, subfolders are emptied before their own removal, and the folder itself goes last.
    // Failures are ignored, since this runs from the destructor.
    static void Remove(const std::wstring& path) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                // The search lists the folder itself and its parent; these two names are skipped
                // so the recursion stays inside the tree.
                if (name == L"." || name == L"..") continue;
                std::wstring full = path + L"\\" + name;
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    Remove(full);
                else
                    DeleteFileW(full.c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path.c_str());
    }
};

// EXPECT rather than ASSERT so the function can still return the null pointer; callers that go on
// with it assert on it themselves. The failure message carries the path and the platform's code.
std::unique_ptr<TFolder> Open(const std::string& path) {
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(path, why);
    EXPECT_TRUE(folder) << path << ": " << why.Code;
    return folder;
}

// On a failed Status the test is marked failed and whatever Id the status holds is returned.
TFileId IdOf(TFolder& folder, const std::string& name) {
    TEntryStatus status;
    EXPECT_TRUE(folder.Status(name, status).Ok()) << name;
    return status.Id;
}

// Hidden and system attributes do not keep a file out of the listing, and a folder with a
// file-like name is reported by its kind, not by its extension.
TEST(WindowsPlatform, ListsEveryEntryWithItsKindAndName) {
    TWinTree tree;
    const std::string chinese = "\xe5\x9b\xbe\xe7\xba\xb8.lsp";  // 图纸.lsp
    tree.Add(chinese, "(princ)");
    tree.Add("HIDDEN.FAS", "x", FILE_ATTRIBUTE_HIDDEN);
    tree.Add("SYSTEM.SHX", "x", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
    tree.Add("X.LSP\\");  // a folder named like a file
    auto folder = Open(tree.Root);
    ASSERT_TRUE(folder);
    std::vector<TDirEntry> entries;
    ASSERT_TRUE(folder->List(entries).Ok());
    std::map<std::string, TEntryKind> kinds;
    for (const TDirEntry& e : entries) kinds[e.Name] = e.Kind;
    const std::map<std::string, TEntryKind> expected = {{chinese, TEntryKind::File},
                                                        {"HIDDEN.FAS", TEntryKind::File},
                                                        {"SYSTEM.SHX", TEntryKind::File},
                                                        {"X.LSP", TEntryKind::Directory}};
    // Comparing whole maps also fails on any extra entry, so the listing must hold neither the
    // folder's own entry nor its parent's.
    EXPECT_EQ(kinds, expected);
}

TEST(WindowsPlatform, NamesThatAreNotValidUtf16SurviveTheRoundTrip) {
    TWinTree tree;
    std::wstring name = L"a";
    name += wchar_t(0xD800);  // a lone surrogate: a legal Windows name unit
    name += L".lsp";
    HANDLE h =
        CreateFileW((W(tree.Root) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    // Skipped only when creation failed under Wine; on Windows a failed creation fails the
    // assertion below.
    if (h == INVALID_HANDLE_VALUE && RunningUnderWine())
        GTEST_SKIP() << "Wine stores names as UTF-8 on the Unix side and refuses a lone surrogate";
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done;
    WriteFile(h, "abc", 3, &done, nullptr);
    CloseHandle(h);
    auto folder = Open(tree.Root);
    std::vector<TDirEntry> entries;
    ASSERT_TRUE(folder->List(entries).Ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "a\xed\xa0\x80.lsp");
    // Opening by the listed name must reach the same file, so that name has to convert back to the
    // exact wide name it came from.
    std::unique_ptr<TFile> file = folder->OpenFile(entries[0].Name, IdOf(*folder, entries[0].Name));
    ASSERT_TRUE(file);
    char buffer[8] = {};
    // Read returns the count actually read: 3 of the 8 bytes asked for.
    EXPECT_EQ(file->Read(buffer, sizeof buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(WindowsPlatform, StatusAndOpenFileAgreeOnTheFile) {
    TWinTree tree;
    // 5000 filler bytes plus "tail" give a size of 5004.
    tree.Add("A.LSP", std::string(5000, 'a') + "tail");
    tree.Add("B.LSP", "other");
    auto folder = Open(tree.Root);
    TEntryStatus status;
    ASSERT_TRUE(folder->Status("A.LSP", status).Ok());
    EXPECT_EQ(status.Kind, TEntryKind::File);
    EXPECT_EQ(status.Size, 5004u);
    // A missing name comes back as code 2 in the result rather than as a throw.
    EXPECT_EQ(folder->Status("missing.lsp", status).Code, 2);

    std::unique_ptr<TFile> file = folder->OpenFile("A.LSP", IdOf(*folder, "A.LSP"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Status().Size, 5004u);
    // The file's path is the folder's path, a backslash and the name, as TWinTree::Path builds it.
    EXPECT_EQ(file->Path(), tree.Path("A.LSP"));
    char tail[8] = {};
    // Asking for 8 bytes at offset 5000 of a 5004-byte file stops at the end: 4 bytes.
    EXPECT_EQ(file->ReadAt(5000, tail, sizeof tail), 4u);
    EXPECT_EQ(std::string(tail, 4), "tail");
    // Another file's identity: left alone.
    EXPECT_FALSE(folder->OpenFile("A.LSP", IdOf(*folder, "B.LSP")));
    // A name that does not exist also yields no file object rather than a throw.
    EXPECT_FALSE(folder->OpenFile("missing.lsp", IdOf(*folder, "B.LSP")));
}

TEST(WindowsPlatform, AttributesAreExactlyArchiveOrArchiveReadOnly) {
    TWinTree tree;
    tree.Add("ACAD.VLX", "x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    auto folder = Open(tree.Root);
    std::unique_ptr<TFile> file = folder->OpenFile("ACAD.VLX", IdOf(*folder, "ACAD.VLX"));
    ASSERT_TRUE(file);  // a read-only file opens: a head read needs no write access
    // ArchiveOnly replaces every bit, hidden and system included, not just read-only.
    ASSERT_TRUE(file->SetAttributes(TAttributes::ArchiveOnly).Ok());
    EXPECT_EQ(tree.Attributes("ACAD.VLX"), DWORD{FILE_ATTRIBUTE_ARCHIVE});
    ASSERT_TRUE(file->SetAttributes(TAttributes::ArchiveReadOnly).Ok());
    EXPECT_EQ(tree.Attributes("ACAD.VLX"), DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY});
}

TEST(WindowsPlatform, DeletesOnlyTheFileThatWasChecked) {
    TWinTree tree;
    tree.Add("V.FAS", "virus");
    tree.Add("W.FAS", "other");
    auto folder = Open(tree.Root);
    std::unique_ptr<TFile> v = folder->OpenFile("V.FAS", IdOf(*folder, "V.FAS"));
    std::unique_ptr<TFile> w = folder->OpenFile("W.FAS", IdOf(*folder, "W.FAS"));
    ASSERT_TRUE(v && w);
    // W.FAS is not the file v is open on: nothing is removed.
    EXPECT_EQ(folder->RemoveFile("W.FAS", *v).Code, 2);
    EXPECT_TRUE(tree.Exists("W.FAS"));
    v.reset();
    std::unique_ptr<TFile> again = folder->OpenFile("V.FAS", IdOf(*folder, "V.FAS"));
    ASSERT_TRUE(again);
    // The name and the open file now match, so the removal goes ahead.
    EXPECT_TRUE(folder->RemoveFile("V.FAS", *again).Ok());
    again.reset();
    // Checked only after the last handle is gone, so a deletion that takes effect when the handle
    // closes still counts.
    EXPECT_FALSE(tree.Exists("V.FAS"));
}

TEST(WindowsPlatform, RenameAndLinkNeverReplaceAnything) {
    TWinTree tree;
    tree.Add("A.LSP", "original");
    tree.Add("A.LSP.VIR.$$$", "older backup");
    tree.Add("B.LSP", "b");
    auto folder = Open(tree.Root);
    // Renaming onto an existing name fails with 80 and leaves that file's content as it was.
    EXPECT_EQ(folder->RenameNoReplace("A.LSP", "A.LSP.VIR.$$$").Code, 80);
    EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), "older backup");
    EXPECT_TRUE(folder->RenameNoReplace("B.LSP", "B.LSP.VIR.$$$").Ok());
    EXPECT_EQ(tree.Read("B.LSP.VIR.$$$"), "b");
    EXPECT_FALSE(tree.Exists("B.LSP"));

    std::unique_ptr<TFile> file = folder->OpenFile("A.LSP", IdOf(*folder, "A.LSP"));
    ASSERT_TRUE(file);
    // Linking keeps the same rule: an existing name is never overwritten.
    EXPECT_EQ(folder->LinkNoReplace(*file, "A.LSP.VIR.$$$").Code, 80);
    EXPECT_EQ(tree.Read("A.LSP.VIR.$$$"), "older backup");
    EXPECT_TRUE(folder->LinkNoReplace(*file, "A.LSP.VIR.$$$.~1~").Ok());
    EXPECT_EQ(tree.Read("A.LSP.VIR.$$$.~1~"), "original");
    // The new name has the open file's identity, so it is a second link to the same file, not a
    // copy.
    EXPECT_EQ(IdOf(*folder, "A.LSP.VIR.$$$.~1~"), file->Status().Id);
}

TEST(WindowsPlatform, TempFileReplacesInOneStepOrLeavesNothing) {
    TWinTree tree;
    tree.Add("U.LSP", "infected");
    auto folder = Open(tree.Root);
    std::unique_ptr<TFile> original = folder->OpenFile("U.LSP", IdOf(*folder, "U.LSP"));
    ASSERT_TRUE(original);
    {
        std::unique_ptr<TTempFile> discarded = folder->CreateTempFile();
        discarded->Write("half", 4);
    }  // discarded by its destructor
    std::vector<TDirEntry> entries;
    ASSERT_TRUE(folder->List(entries).Ok());
    // Only U.LSP is listed: the abandoned temporary file left nothing behind.
    EXPECT_EQ(entries.size(), 1u);

    std::unique_ptr<TTempFile> temp = folder->CreateTempFile();
    entries.clear();
    ASSERT_TRUE(folder->List(entries).Ok());
    ASSERT_EQ(entries.size(), 2u);
    for (const TDirEntry& e : entries)
        if (e.Name != "U.LSP") {
            // rfind from position 0 matches only at the start, so this checks that the name begins
            // with kTempPrefix.
            EXPECT_EQ(e.Name.rfind(kTempPrefix, 0), 0u) << e.Name;
            // Held without sharing while it is written: no other scan removes it.
            EXPECT_FALSE(folder->RemoveAbandonedTempFile(e.Name, IdOf(*folder, e.Name)));
        }
    temp->Write("clean\r\n", 7);
    // true asks for a read-only result, which the attribute check after the replace confirms.
    temp->CopyOwnerAndMode(*original, true);
    // The original stays open, as it does while a repair replaces it.
    if (RunningUnderWine()) {
        // Wine has no POSIX rename semantics and refuses to replace an open
        // file: the repair fails as a whole, the original stays, nothing is left.
        try {
            temp->KeepAs("U.LSP");
            ADD_FAILURE() << "Wine replaced an open file";
        } catch (const EInOutError& error) {
            EXPECT_EQ(error.Code, 5);
        }
        EXPECT_EQ(tree.Read("U.LSP"), "infected");
        entries.clear();
        ASSERT_TRUE(folder->List(entries).Ok());
        // The failed KeepAs also took its temporary file away, so only the original is listed.
        EXPECT_EQ(entries.size(), 1u);
        // A fresh temporary file is needed because the one whose KeepAs failed is gone; it gets
        // the same content and mode.
        temp = folder->CreateTempFile();
        temp->Write("clean\r\n", 7);
        temp->CopyOwnerAndMode(*original, true);
    }
    // Released for the replace, as a repair does once the backup holds the
    // original: the name is replaced on every system, and the file object
    // refuses any further use instead of reading a closed handle.
    original->ReleaseForReplace();
    temp->KeepAs("U.LSP");
    char byte;
    // After the release every read throws and SetAttributes reports failure, while Close stays
    // harmless so the object can still be destroyed.
    EXPECT_THROW(original->ReadAt(0, &byte, 1), EInOutError);
    EXPECT_FALSE(original->SetAttributes(TAttributes::ArchiveOnly).Ok());
    EXPECT_NO_THROW(original->Close());
    original.reset();
    EXPECT_EQ(tree.Read("U.LSP"), "clean\r\n");
    EXPECT_TRUE(tree.Attributes("U.LSP") & FILE_ATTRIBUTE_READONLY);
    entries.clear();
    ASSERT_TRUE(folder->List(entries).Ok());
    EXPECT_EQ(entries.size(), 1u);
}

TEST(WindowsPlatform, ANewFileTakesTheAttributesTheOriginalHasNow) {
    // A repair first resets the original's attributes to archive only; the
    // file written in its place starts from what the original has then, not
    // from what it had when it was opened.
    constexpr DWORD kHiddenSystemReadOnly =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    // Read-only shows everywhere; Wine keeps hidden and system only where
    // the file system has extended attributes.
    constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    struct TRow {
        const char* Name;
        DWORD Before;
        bool Reset;     // the attributes set to archive only before the copy
        bool ReadOnly;  // the new file made read-only
        DWORD Expected;
    };
    // CUT starts hidden, system and read-only, is reset to archive and asks for read-only, giving
    // archive plus read-only; COPY, reset the same way without asking, gets archive alone. KEPT is
    // never reset and does not ask, yet keeps read-only and archive, so not asking for read-only
    // does not clear a bit the original already has.
    const TRow rows[] = {
        {"CUT.LSP", kHiddenSystemReadOnly, true, true, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"COPY.LSP", kHiddenSystemReadOnly, true, false, FILE_ATTRIBUTE_ARCHIVE},
        {"PLAIN.LSP", FILE_ATTRIBUTE_NORMAL, true, false, FILE_ATTRIBUTE_ARCHIVE},
        {"KEPT.LSP", kReadOnly, false, false, kReadOnly},
    };
    TWinTree tree;
    // All rows share one tree; each row opens the folder anew and keeps its result under its own
    // .NEW name, so rows never collide.
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // FILE_ATTRIBUTE_NORMAL is nonzero, so PLAIN.LSP still goes through SetFileAttributesW.
        tree.Add(row.Name, "x", row.Before);
        auto folder = Open(tree.Root);
        std::unique_ptr<TFile> original = folder->OpenFile(row.Name, IdOf(*folder, row.Name));
        ASSERT_TRUE(original);
        if (row.Reset) {
            ASSERT_TRUE(original->SetAttributes(TAttributes::ArchiveOnly).Ok());
        }
        std::unique_ptr<TTempFile> repaired = folder->CreateTempFile();
        repaired->Write("y", 1);
        repaired->CopyOwnerAndMode(*original, row.ReadOnly);
        const std::string kept = std::string(row.Name) + ".NEW";
        repaired->KeepAs(kept);
        EXPECT_EQ(tree.Attributes(kept), row.Expected);
    }
}

TEST(WindowsPlatform, ErrorsCarryTheTableCodeAndTheSystemText) {
    // Win32 codes are the table's; disk full (112) is 101.
    EXPECT_STREQ(EInOutError(5, "C:\\x", 5).what(), "File access denied");
    TPlatform& fs = DefaultPlatform();
    // Each text must be non-empty and end in a visible character other than a period, so any
    // trailing period, blank or line break in the system text must have been stripped.
    for (int code : {2, 3, 5, 32, 101}) {
        SCOPED_TRACE(code);
        const std::string text = fs.ErrorText({code, 0});
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '.');
        EXPECT_GT(static_cast<unsigned char>(text.back()), 32);
    }
    // For table code 101 the text is the same with or without the second value 112.
    EXPECT_EQ(fs.ErrorText({101, 0}), fs.ErrorText({101, 112}));
    auto folder = Open(".");
    ASSERT_TRUE(folder);
    EXPECT_THROW(
        {
            try {
                // A name holding a backslash makes OpenFile throw code 123 rather than return
                // null; the inner catch checks the code and rethrows so EXPECT_THROW still sees
                // the exception.
                folder->OpenFile("bad\\name", {});
            } catch (const EInOutError& error) {
                EXPECT_EQ(error.Code, 123);
                throw;
            }
        },
        EInOutError);
}

TEST(WindowsPlatform, ADriveAloneIsItsRoot) {
    wchar_t current[MAX_PATH];
    // More than two characters guarantees a drive letter and colon to take below.
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 2u);
    const std::string drive = U(std::wstring(current, 2));  // "Z:" under Wine
    auto byDrive = Open(drive);
    auto byRoot = Open(drive + "\\");
    ASSERT_TRUE(byDrive && byRoot);
    // "X:" alone names the drive's root, the same folder as "X:\", not the drive's current
    // directory.
    EXPECT_EQ(byDrive->Id(), byRoot->Id());
    EXPECT_EQ(ScanDirectoryFromText(" " + drive + "\\ "), drive);
}

TEST(WindowsPlatform, OwnersComeFromTheSecurityDescriptor) {
    TWinTree tree;
    tree.Add("A.LSP", "x");
    std::vector<std::int32_t> codes;
    std::vector<TFileInfo> seen;
    // seen and codes are read only after Scan has returned.
    TScanOneDir walker(tree.Root, [&](const TFileInfo& info, const TFoundFile&) { seen.push_back(info); });
    walker.OnOwnerError = [&](std::int32_t code, const std::string&) { codes.push_back(code); };
    walker.Scan();
    ASSERT_EQ(seen.size(), 1u);
    // This process's own account; under Wine "HOST\user" with an empty full name.
    wchar_t user[256];
    // The length is in characters, terminator included.
    DWORD length = 256;
    ASSERT_TRUE(GetUserNameW(user, &length));
    // The owner read from the file's security descriptor must be the account this process runs as,
    // which created the file.
    EXPECT_EQ(seen[0].OwnerName, U(user));
    EXPECT_NE(seen[0].OwnerDomain, "Error");
    // A full name, or code 204 where the account has no user information.
    if (codes.empty())
        EXPECT_NE(seen[0].OwnerFullName, "Error");
    else
        EXPECT_EQ(codes, std::vector<std::int32_t>{204});
}

TEST(WindowsPlatform, ReadOnlyFilesRefuseWritesForUsers) {
    if (RunningUnderWine()) {
        // Wine calls every account elevated; what counts is the Unix user,
        // which scripts/windows-test.sh names for its unprivileged run.
        wchar_t user[64] = {};
        // A zero return means the variable is unset; an empty value counts the same.
        if (GetEnvironmentVariableW(L"VANTREL_WINE_USER", user, 64) == 0 || user[0] == 0)
            GTEST_SKIP() << "Wine runs as root here, and root writes read-only files";
    } else if (RunningAsAdministrator()) {
        GTEST_SKIP() << "an administrator writes read-only files";
    }
    TWinTree tree;
    tree.Add("R.LSP", "x", FILE_ATTRIBUTE_READONLY);
    HANDLE h =
        CreateFileW(W(tree.Path("R.LSP")).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // Closed only if it opened unexpectedly, so the tree can still be removed.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // When the open failed nothing has run since CreateFileW, so the last error is still its own.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
}

}  // namespace
}  // namespace vantrel
