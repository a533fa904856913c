// The file owner lookup: the domain, account name and full name of the
// account that owns a file, each account asked of the platform once per walk.
//
// Failures never interrupt the walk: the names the lookup did not reach stay
// "Error" and the failure goes to the error hook with its code:
// 201 the file's status (or security descriptor) could not be read,
// 202 the owner could not be taken out of the security descriptor,
// 203 the account is unknown, 204 the account has no user information.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vantrel {

/// The owner lookup's error hook: a code (see the top of this file) and a
/// message ending in the file's full path.
using TOwnerErrorEvent = std::function<void(std::int32_t code, const std::string& message)>;

/// Looks up the owners of the files of one walk, each account once.
class TOwnerLookup {
public:
    /// Asks `fs` for accounts and reports failures to `report`.
    TOwnerLookup(TPlatform& fs, TOwnerErrorEvent report);

    /// Fills domain, account name and full name of the owner of the file at
    /// `path`, whose status read is `status` (nullptr when that read failed).
    /// Each output is "Error" where the lookup did not get that far; a failure
    /// is reported once. True when all three were filled.
    bool GetFileOwner(const std::string& path, const TEntryStatus* status, std::string& domain,
                      std::string& name, std::string& fullName);

private:
    struct TEntry {
        int Code;  // the platform's answer: 0, or the failure code
        TAccount Account;
    };

    TPlatform& Fs_;
    TOwnerErrorEvent Report_;
    std::map<std::uint32_t, TEntry> Accounts_;  // by owner number
};

}  // namespace vantrel
