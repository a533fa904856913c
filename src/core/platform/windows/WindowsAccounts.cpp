// Windows accounts: the owner of a file read from its security descriptor,
// numbered for the walk, and the account behind a number looked up on the
// machine that holds the file.
#include "base/WideText.h"
#include "platform/windows/WindowsObjects.h"

#include <lm.h>

namespace vantrel::win {

namespace {

// Owner numbers that stand for a failed step of the owner read.
constexpr std::uint32_t kOwnerUnreadable = 0xFFFFFFFFu;  // the security descriptor (201)
constexpr std::uint32_t kOwnerMissing = 0xFFFFFFFEu;     // the owner in it (202)

// The full name from the user account information of `name` on `system`
// (the local machine when empty); 204 when there is none.
int LookupFullName(const std::wstring& system, const wchar_t* name, TAccount& out) {
    LPBYTE info = nullptr;
    if (NetUserGetInfo(system.c_str(), name, 10, &info) != NERR_Success) {
        if (info) NetApiBufferFree(info);
        return 204;
    }
    if (info) {
        const wchar_t* full = reinterpret_cast<USER_INFO_10*>(info)->usri10_full_name;
        out.FullName = full ? ToUtf8(full, wcslen(full)) : std::string();
        NetApiBufferFree(info);
    }
    return 0;
}

// Account name and domain from the system that holds the file (the local
// machine, or the server of a share path), then the full name from its user
// account information.
int LookupUncached(const std::string& sid, const std::string& server, TAccount& out) {
    std::wstring system;
    if (!server.empty() && !ToWide(server, system)) return 203;
    wchar_t name[100];
    wchar_t domain[100];
    DWORD nameLength = 100;
    DWORD domainLength = 100;
    SID_NAME_USE use;
    std::string sidCopy = sid;
    if (!LookupAccountSidW(system.empty() ? nullptr : system.c_str(), sidCopy.data(), name, &nameLength,
                           domain, &domainLength, &use))
        return 203;
    out.Name = ToUtf8(name, wcsnlen(name, 100));
    out.Domain = ToUtf8(domain, wcsnlen(domain, 100));
    return LookupFullName(system, name, out);
}

}  // namespace

// The security descriptor is read into a buffer of 1024 bytes, as the lookup
// has always done; a bigger descriptor is a failed read.
std::uint32_t TWindowsPlatform::OwnerOf(HANDLE handle) {
    alignas(8) char buffer[1024];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, buffer, sizeof buffer, &needed))
        return kOwnerUnreadable;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || !owner || !IsValidSid(owner))
        return kOwnerMissing;
    std::string sid(static_cast<const char*>(owner), GetLengthSid(owner));
    std::lock_guard<std::mutex> lock(Mutex_);
    auto [it, inserted] = SidIds_.try_emplace(sid, static_cast<std::uint32_t>(Sids_.size() + 1));
    if (inserted) Sids_.push_back(std::move(sid));
    return it->second;
}

int TWindowsPlatform::LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) {
    if (ownerId == kOwnerUnreadable) return 201;
    if (ownerId == kOwnerMissing) return 202;
    auto key = std::make_pair(std::string(), ShareServer(path));
    std::pair<int, TAccount> found{-1, {}};  // -1: not looked up yet
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        if (ownerId == 0 || ownerId > Sids_.size()) return 203;
        key.first = Sids_[ownerId - 1];  // a copy: Sids_ may grow meanwhile
        auto cached = Accounts_.find(key);
        if (cached != Accounts_.end()) found = cached->second;
    }
    if (found.first < 0) {
        // Not under the lock: the answer may have to come from a server.
        found.first = LookupUncached(key.first, key.second, found.second);
        std::lock_guard<std::mutex> lock(Mutex_);
        Accounts_.emplace(key, found);
    }
    if (found.first != 203) out = found.second;
    return found.first;
}

}  // namespace vantrel::win
