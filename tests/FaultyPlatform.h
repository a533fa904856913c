// A platform double for tests: the real services of this system, with
// failures injected by operation and path, a hook that runs before each
// operation (to change the tree at an exact moment), a record of the calls
// made, a scriptable listing order and scripted owners. Lets tests provoke
// errors and races that cannot be provoked for real, as root or not.
#pragma once

#include "base/Errors.h"
#include "platform/Platform.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

enum class TOp {
    OpenFolder,               // a folder cannot be opened (path = the folder)
    List,                     // a folder's listing fails (path = the folder)
    OpenParent,               // a folder cannot be reopened from its child (path = the parent)
    Status,                   // the status read of an entry fails (path = the entry)
    LookupAccount,            // the owner's account is unknown (path = the file)
    OpenFile,                 // opening a file throws EInOutError(code)
    Read,                     // a read of an opened file throws EInOutError(code)
    Close,                    // closing an opened file throws EInOutError(code)
    SetAttributes,            // returns the code
    Lock,                     // returns the code
    RemoveFile,               // returns the code
    RenameNoReplace,          // returns the code (path = the source)
    LinkNoReplace,            // returns the code (path = the new name)
    CreateTempFile,           // throws EInOutError(code) (path = the folder)
    TempWrite,                // a write to a temporary file throws (path = the folder)
    CopyOwnerAndMode,         // throws (path = the file whose owner and mode are copied)
    KeepAs,                   // throws, and the temporary file is discarded (path = the name it replaces)
    RemoveAbandonedTempFile,  // returns false (path = the temporary file)
    Prefetch,                 // reads nothing (path = the file)
    CanCreateFiles,           // returns the code (path = the folder)
    MakeFolder,               // fails with the code (path = the new folder)
    OpenForAppend,            // throws EInOutError(code) (path = the file)
    Append,                   // a write or sync of an appended file throws (path = the file)
    MoveToFolder,             // returns the code (path = the file moved)
    Map,                      // maps nothing: the file is read instead (path = the file)
    WriterWaiting,            // a program waits to write the file (any code; path = the file; not recorded)
    HoldOffWriters,           // takes no lease against writers (any code; path = the file; not recorded)
    Ownership,                // returns the code (path = the entry, or the folder itself)
};

const char* OpName(TOp op);

class TFaultyPlatform : public TPlatform {
public:
    TFaultyPlatform() : Real_(DefaultPlatform()) {}

    /// Makes `op` on `path` (a full path) fail with `code`.
    void Fail(TOp op, const std::string& path, int code = 5) {
        std::lock_guard<std::recursive_mutex> lock(Mutex_);
        Faults_[{op, path}] = code;
    }
    void Heal(TOp op, const std::string& path) {
        std::lock_guard<std::recursive_mutex> lock(Mutex_);
        Faults_.erase({op, path});
    }

    /// Every call made, as "Op path" (Op as in TOp), in order.
    std::vector<std::string> Calls;
    /// Runs before each operation, with its path: a test may change the tree
    /// here. Reading ahead calls it from its threads, one call at a time.
    std::function<void(TOp, const std::string&)> Before;
    /// Runs after Before, outside the lock, on the calling thread: a test
    /// may hold an operation up here (a slow server) while others run.
    std::function<void(TOp, const std::string&)> During;
    /// When set, reorders each folder listing (names in listing order).
    std::function<void(std::vector<TDirEntry>&)> ReorderListing;
    /// Scripted owners: the owner number a status read reports for a path.
    std::map<std::string, std::uint32_t> Owners;
    /// Scripted accounts by owner number; a number without one is looked up for real.
    std::map<std::uint32_t, std::pair<int, TAccount>> Accounts;
    int AccountLookups = 0;
    bool FailAllAccounts = false;
    /// The limit on open folders; 0 uses the real one.
    std::size_t FolderLimit = 0;
    /// How many folders are open right now, and the most at any time (on any thread).
    std::atomic<int> OpenFolders{0};
    std::atomic<int> MostOpenFolders{0};
    /// The same for the lengths of the open folders' paths together.
    std::atomic<std::size_t> OpenFolderPathBytes{0};
    std::atomic<std::size_t> MostOpenFolderPathBytes{0};
    /// The files read into the cache ahead of the checks, in order.
    std::vector<std::string> Prefetched;
    /// Whether Prefetch hands the file it opened over (to the check, which
    /// then does not open it itself), as the real platform does.
    bool HandOverPrefetched = false;
    /// How many files opened ahead were handed back to the read-ahead.
    std::atomic<int> HandedOver{0};
    /// The paths of the temporary files created, in order.
    std::vector<std::string> TempFiles;

    std::unique_ptr<TFolder> OpenFolder(const std::string& path, TResult& why) override;
    int LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) override;
    std::string ErrorText(const TResult& result) override { return Real_.ErrorText(result); }
    std::int64_t Now() override { return Real_.Now(); }
    std::size_t OpenFolderLimit() override { return FolderLimit ? FolderLimit : Real_.OpenFolderLimit(); }
    std::vector<std::uint64_t> PseudoFileSystems() override { return Real_.PseudoFileSystems(); }

    /// Records the call, runs Before, and returns the injected code (0: none).
    int Enter(TOp op, const std::string& path, bool record = true) {
        int code = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(Mutex_);
            if (record) Calls.push_back(std::string(OpName(op)) + " " + path);
            if (Before) Before(op, path);
            auto it = Faults_.find({op, path});
            if (it != Faults_.end()) code = it->second;
        }
        if (During) During(op, path);
        return code;
    }
    std::unique_ptr<TFolder> Wrap(std::unique_ptr<TFolder> real);
    /// Counts a folder opened, keeping the most at any time.
    void FolderOpened(std::size_t pathBytes) {
        KeepMost(MostOpenFolders, ++OpenFolders);
        KeepMost(MostOpenFolderPathBytes, OpenFolderPathBytes += pathBytes);
    }
    void FolderClosed(std::size_t pathBytes) {
        --OpenFolders;
        OpenFolderPathBytes -= pathBytes;
    }
    /// Held while Calls, Prefetched or the faults change.
    std::recursive_mutex Mutex_;

private:
    template <typename T>
    static void KeepMost(std::atomic<T>& most, T now) {
        T seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    TPlatform& Real_;
    std::map<std::pair<TOp, std::string>, int> Faults_;
};

}  // namespace vantrel::testing
