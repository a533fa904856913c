// The owner lookup: the three names of a file's owner, its failures, its cache.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "walk/TreeWalk.h"
#include "FaultyPlatform.h"
#include "TempTree.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

#ifdef _WIN32
// Owners on Windows are security identifiers, numbered per walk by the
// platform: the tests use the real owner of their own files (this account)
// and numbers no walk hands out. POSIX accounts are tested on POSIX.
using uid_t = std::uint32_t;

std::string Utf8(const wchar_t* text, DWORD length) {
    return Utf8Of(std::filesystem::path(std::wstring(text, length)));
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &length);
    return Utf8(name, length);
}

/// The account this process runs as: what the lookup gives for its files.
std::string MyAccount() {
    wchar_t name[257] = {};
    DWORD length = 257;
    GetUserNameW(name, &length);
    return Utf8(name, length > 0 ? length - 1 : 0);
}

/// The owner number the platform gives the file at `path` (its folder's status read).
std::uint32_t OwnerNumberOf(const std::string& dir, const std::string& name) {
    TResult why;
    auto folder = DefaultPlatform().OpenFolder(dir, why);
    TEntryStatus status;
    if (!folder || !folder->Status(name, status).Ok()) return 0;
    return status.OwnerId;
}

uid_t UnusedAccount() {
    return 54321;
}

/// Under Wine every local account lacks user information (NetUserGetInfo
/// fails): this account's files give code 204 there, with domain and name
/// filled. Those reports are left out where a test is about other codes.
template <typename T>
std::vector<T> WithoutCode204(std::vector<T> errors) {
    std::erase_if(errors, [](const T& error) { return error.Code == 204; });
    return errors;
}
#else
std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

/// What the lookup should give for an account: its name and the first
/// comma-separated field of its GECOS entry.
std::pair<std::string, std::string> Expected(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    if (!entry) return {};
    std::string gecos = entry->pw_gecos ? entry->pw_gecos : "";
    return {entry->pw_name, gecos.substr(0, gecos.find(','))};
}

/// An account other than root, preferably one whose GECOS entry has a comma.
uid_t OtherAccount() {
    uid_t found = 0;
    setpwent();
    while (const passwd* entry = getpwent()) {
        if (entry->pw_uid == 0 || !entry->pw_gecos || !*entry->pw_gecos) continue;
        if (found == 0 || std::string(entry->pw_gecos).find(',') != std::string::npos) found = entry->pw_uid;
        if (std::string(entry->pw_gecos).find(',') != std::string::npos) break;
    }
    endpwent();
    return found;
}

/// A number no account has.
uid_t UnusedAccount() {
    for (uid_t uid = 54321; uid < 54421; ++uid)
        if (!getpwuid(uid)) return uid;
    return 0;
}
#endif

struct TOwnerError {
    std::int32_t Code;
    std::string Message;
    bool operator==(const TOwnerError&) const = default;
};

/// Walks `root` with the owner hook set; returns each file's record by name.
std::map<std::string, TFileInfo> Walk(const std::string& root, TPlatform& fs,
                                      std::vector<TOwnerError>& errors) {
    std::map<std::string, TFileInfo> seen;
    TScanOneDir top(
        root, [&](const TFileInfo& info, const TFoundFile&) { seen[info.Name] = info; }, fs);
    top.OnOwnerError = [&](std::int32_t code, const std::string& message) {
        errors.push_back({code, message});
    };
    top.Scan();
    return seen;
}

/// Makes the status reads of the fault platform report `uid` as the owner of
/// `relative`, as if the file belonged to that account (no root needed).
void GiveTo(TFaultyPlatform& fs, const TempTree& tree, const std::string& relative, std::uint32_t uid) {
    fs.Owners[tree.Path(relative)] = uid;
}

}  // namespace

#ifndef _WIN32
TEST(Owner, FilesOfKnownAccountsCarryHostAccountAndFullName) {
    const uid_t other = OtherAccount();
    if (other == 0) GTEST_SKIP() << "no account besides root has a GECOS entry";
    TempTree tree{{"root.lsp", "r"}, {"sub/other.lsp", "o"}, {"sub/deeper/other2.fas", "o"}};
    TFaultyPlatform fs;
    GiveTo(fs, tree, "root.lsp", 0);
    GiveTo(fs, tree, "sub/other.lsp", other);
    GiveTo(fs, tree, "sub/deeper/other2.fas", other);

    std::vector<TOwnerError> errors;
    auto seen = Walk(tree.Root, fs, errors);
    ASSERT_EQ(seen.size(), 3u);
    struct Case {
        const char* name;
        uid_t uid;
    };
    for (const Case& c : {Case{"root.lsp", 0}, Case{"other.lsp", other}, Case{"other2.fas", other}}) {
        SCOPED_TRACE(c.name);
        const TFileInfo& info = seen[c.name];
        EXPECT_EQ(info.OwnerDomain, HostName());
        EXPECT_EQ(info.OwnerName, Expected(c.uid).first);
        EXPECT_EQ(info.OwnerFullName, Expected(c.uid).second);
        EXPECT_NE(info.OwnerName, "Error");
    }
    EXPECT_TRUE(errors.empty());
}
#endif

TEST(Owner, GetFileOwnerFillsAllThreeOrReportsWhyNot) {
    const uid_t unused = UnusedAccount();
    ASSERT_NE(unused, 0u);
    TempTree tree{{"f", "x"}};
    TPlatform& fs = DefaultPlatform();
    TScanOneDir walker(
        tree.Root, [](const TFileInfo&, const TFoundFile&) {}, fs);
    std::vector<TOwnerError> errors;
    walker.OnOwnerError = [&](std::int32_t code, const std::string& message) {
        errors.push_back({code, message});
    };
    struct Case {
        const char* what;
        bool haveStatus;
        std::uint32_t uid;
        bool ok;
        std::vector<TOwnerError> errors;
    };
    const std::string path = tree.Path("f");
#ifdef _WIN32
    const std::uint32_t mine = OwnerNumberOf(tree.Root, "f");
#else
    const std::uint32_t mine = 0;  // root
#endif
    const Case cases[] = {
        {"this account", true, mine, true, {}},
        {"no status", false, 0, false, {{201, "GetFileSecurity Error: " + path}}},
        {"unknown account", true, unused, false, {{203, "LookupAccountSID Error: " + path}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        TEntryStatus status;
        status.Kind = TEntryKind::File;
        status.OwnerId = c.uid;
        std::string domain = "stale", name = "stale", fullName = "stale";
        const bool ok = walker.GetFileOwner(path, c.haveStatus ? &status : nullptr, domain, name, fullName);
#ifdef _WIN32
        if (c.ok && !ok) {
            // This account without user information (always so under Wine).
            EXPECT_EQ(errors, (std::vector<TOwnerError>{{204, "NetUserGetInfo Error: " + path}}));
            EXPECT_EQ(domain, HostName());
            EXPECT_EQ(name, MyAccount());
            EXPECT_EQ(fullName, "Error");
            continue;
        }
#endif
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(errors, c.errors);
        if (c.ok) {
            EXPECT_EQ(domain, HostName());
#ifdef _WIN32
            EXPECT_EQ(name, MyAccount());
            EXPECT_NE(fullName, "Error");
#else
            EXPECT_EQ(name, Expected(c.uid).first);
            EXPECT_EQ(fullName, Expected(c.uid).second);
#endif
        } else {
            EXPECT_EQ(domain, "Error");
            EXPECT_EQ(name, "Error");
            EXPECT_EQ(fullName, "Error");
        }
    }
}

TEST(Owner, AccountsWithoutUserInformationGiveCode204AndKeepDomainAndName) {
    // A group or a well-known account: domain and name known, no full name.
    TempTree tree{{"a.lsp", "a"}, {"b.lsp", "b"}, {"c.lsp", "c"}};
    TFaultyPlatform fs;
    GiveTo(fs, tree, "a.lsp", 70001);
    GiveTo(fs, tree, "b.lsp", 70002);
    GiveTo(fs, tree, "c.lsp", 70001);
    fs.Accounts[70001] = {204, TAccount{"SRV", "Administrators", ""}};
    fs.Accounts[70002] = {0, TAccount{"SRV", "cad", "CAD User"}};
    std::vector<TOwnerError> errors;
    auto seen = Walk(tree.Root, fs, errors);
    ASSERT_EQ(seen.size(), 3u);
    for (const char* name : {"a.lsp", "c.lsp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name].OwnerDomain, "SRV");
        EXPECT_EQ(seen[name].OwnerName, "Administrators");
        EXPECT_EQ(seen[name].OwnerFullName, "Error");
    }
    EXPECT_EQ(seen["b.lsp"].OwnerFullName, "CAD User");
    std::sort(errors.begin(), errors.end(),
              [](const TOwnerError& a, const TOwnerError& b) { return a.Message < b.Message; });
    EXPECT_EQ(errors, (std::vector<TOwnerError>{{204, "NetUserGetInfo Error: " + tree.Path("a.lsp")},
                                                {204, "NetUserGetInfo Error: " + tree.Path("c.lsp")}}));
    EXPECT_EQ(fs.AccountLookups, 2);
}

TEST(Owner, StatusReadFailureGivesErrorNamesAndCode201AndTheWalkGoesOn) {
    TempTree tree{{"a.lsp", "aaaa"}, {"sub/b.lsp", "bb"}, {"sub/c.lsp", "c"}};
    TFaultyPlatform fs;
    fs.Fail(TOp::Status, tree.Path("sub/b.lsp"));
    std::vector<TOwnerError> errors;
    auto seen = Walk(tree.Root, fs, errors);
    ASSERT_EQ(seen.size(), 3u) << "the file is still passed on";
    const TFileInfo& failed = seen["b.lsp"];
    EXPECT_EQ(failed.Dir, tree.Path("sub"));
    EXPECT_EQ(failed.OwnerDomain, "Error");
    EXPECT_EQ(failed.OwnerName, "Error");
    EXPECT_EQ(failed.OwnerFullName, "Error");
    // The hook set on the top level reaches the lookups of every level.
#ifdef _WIN32
    errors = WithoutCode204(errors);
#endif
    EXPECT_EQ(errors, (std::vector<TOwnerError>{{201, "GetFileSecurity Error: " + tree.Path("sub/b.lsp")}}));
    for (const char* name : {"a.lsp", "c.lsp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name].OwnerDomain, HostName());
        EXPECT_NE(seen[name].OwnerName, "Error");
    }
}

TEST(Owner, UnknownAccountGivesErrorNamesAndCode203WithoutSpoilingOthers) {
    const uid_t unused = UnusedAccount();
    ASSERT_NE(unused, 0u);
    TempTree tree{{"1-orphan.lsp", "x"}, {"2-mine.lsp", "y"}, {"3-orphan.lsp", "z"}};
    TFaultyPlatform fs;
    GiveTo(fs, tree, "1-orphan.lsp", unused);
#ifndef _WIN32
    GiveTo(fs, tree, "2-mine.lsp", 0);  // root; on Windows the file's real owner, this account
#endif
    GiveTo(fs, tree, "3-orphan.lsp", unused);
    fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
    };
    std::vector<TOwnerError> errors;
    auto seen = Walk(tree.Root, fs, errors);
    ASSERT_EQ(seen.size(), 3u);
    for (const char* name : {"1-orphan.lsp", "3-orphan.lsp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name].OwnerDomain, "Error");
        EXPECT_EQ(seen[name].OwnerName, "Error");
        EXPECT_EQ(seen[name].OwnerFullName, "Error");
    }
#ifdef _WIN32
    EXPECT_EQ(seen["2-mine.lsp"].OwnerName, MyAccount());
#else
    EXPECT_EQ(seen["2-mine.lsp"].OwnerName, Expected(0).first);
#endif
    EXPECT_EQ(seen["2-mine.lsp"].OwnerDomain, HostName());
    // Every failing file is reported, though its account was looked up once.
#ifdef _WIN32
    errors = WithoutCode204(errors);
#endif
    EXPECT_EQ(errors,
              (std::vector<TOwnerError>{{203, "LookupAccountSID Error: " + tree.Path("1-orphan.lsp")},
                                        {203, "LookupAccountSID Error: " + tree.Path("3-orphan.lsp")}}));
    EXPECT_EQ(fs.AccountLookups, 2);
}

#ifndef _WIN32
TEST(Owner, EachAccountIsLookedUpOncePerWalk) {
    const uid_t other = OtherAccount();
    if (other == 0) GTEST_SKIP() << "no account besides root has a GECOS entry";
    TempTree tree;
    TFaultyPlatform fs;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        tree.Add(name, "x");
        GiveTo(fs, tree, name, i % 3 == 0 ? other : 0);
    }
    std::vector<TOwnerError> errors;
    auto seen = Walk(tree.Root, fs, errors);
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(fs.AccountLookups, 2) << "one lookup per account, across all levels";
    EXPECT_EQ(seen["f3"].OwnerName, Expected(other).first);
    EXPECT_EQ(seen["f4"].OwnerName, Expected(0).first);

    // A new walk asks again: an account changed meanwhile is seen.
    ScanDirectory(
        tree.Root, [](const TFileInfo&, const TFoundFile&) {}, fs);
    EXPECT_EQ(fs.AccountLookups, 4);
}

TEST(Owner, FullNameIsTheFirstFieldOfTheAccountsGecosEntry) {
    // The accounts come from a user database of our own, mounted over
    // /etc/passwd in a private mount namespace of a child process.
    struct Case {
        std::uint32_t uid;
        std::string name;
        std::string gecos;
        std::string fullName;
    };
    const std::vector<Case> cases = {
        {61001, "jdoe", "Jane Doe,Room 12,555-1234,555-0000,other", "Jane Doe"},
        {61002, "plain", "No Comma At All", "No Comma At All"},
        {61003, "empty", "", ""},
        {61004, "lead", ",Room 3", ""},
        {61005, "zhang", "张三,设计部", "张三"},
    };
    TempTree tree;
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (const Case& c : cases)
        passwd += c.name + ":x:" + std::to_string(c.uid) + ":100:" + c.gecos + ":/nonexistent:/bin/false\n";
    tree.Add("passwd", passwd);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tree.Path("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            report = "SKIP";
        } else {
            TPlatform& fs = DefaultPlatform();
            for (const Case& c : cases) {
                TAccount account;
                report += fs.LookupAccount(c.uid, "/f", account) == 0 ? account.Name + "|" + account.FullName
                                                                      : "(none)";
                report += "\n";
            }
        }
        if (write(out[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (report == "SKIP") GTEST_SKIP() << "no private mount namespace here";
    std::string expected;
    for (const Case& c : cases) expected += c.name + "|" + c.fullName + "\n";
    EXPECT_EQ(report, expected);
}
#endif
