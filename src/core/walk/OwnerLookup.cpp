// The file owner lookup.
#include "walk/OwnerLookup.h"

#include <utility>

namespace vantrel {

namespace {
const char kError[] = "Error";
}

TOwnerLookup::TOwnerLookup(TPlatform& fs, TOwnerErrorEvent report) : Fs_(fs), Report_(std::move(report)) {}

bool TOwnerLookup::GetFileOwner(const std::string& path, const TEntryStatus* status, std::string& domain,
                                std::string& name, std::string& fullName) {
    // Every output starts as "Error", so any early return leaves whatever the lookup did not reach
    // at that value.
    domain = kError;
    name = kError;
    fullName = kError;
    if (!status) {
        Report_(201, "GetFileSecurity Error: " + path);
        return false;
    }
    // try_emplace adds an entry only the first time an owner number is seen, so the platform is
    // asked once per account. Later files reuse the cached code, and each of them reports that
    // failure again.
    auto [it, inserted] = Accounts_.try_emplace(status->OwnerId);
    if (inserted) it->second.Code = Fs_.LookupAccount(status->OwnerId, path, it->second.Account);
    const TEntry& found = it->second;
    // Where the owner comes from the file's security descriptor, reading it
    // (201) or taking the owner out of it (202) may fail too.
    if (found.Code == 201) {
        Report_(201, "GetFileSecurity Error: " + path);
        return false;
    }
    if (found.Code == 202) {
        Report_(202, "GetSecurityDescriptorOwner Error: " + path);
        return false;
    }
    // Any code other than 0, 201, 202 or 204 is reported as 203.
    if (found.Code == 203 || (found.Code != 0 && found.Code != 204)) {
        Report_(203, "LookupAccountSID Error: " + path);
        return false;
    }
    // Domain and name are filled before the 204 check, so on a 204 only fullName stays "Error".
    domain = found.Account.Domain;
    name = found.Account.Name;
    if (found.Code == 204) {
        Report_(204, "NetUserGetInfo Error: " + path);
        return false;
    }
    fullName = found.Account.FullName;
    return true;
}

}  // namespace vantrel
