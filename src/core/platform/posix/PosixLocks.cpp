// POSIX leases and locks: a read lease that tells a writer waiting on a file
// being read, and the exclusive advisory locks of repairs, temporary files and
// the quarantine's manifest.
#include "platform/posix/PosixObjects.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace vantrel::posix {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(kLockWaitMilliseconds);

// A broken lease is told by SIGIO, which would end the program: the scan
// asks whether a writer waits instead, so the signal is ignored, unless the
// program gave it a handler of its own.
void IgnoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
            signal(SIGIO, SIG_IGN);
    });
}

// File systems without locks: nothing to coordinate with.
bool LocksUnsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

// A read lease: an open for writing (or a truncation) by another program
// waits until this descriptor lets the lease go or is closed, and the lease
// reads as broken meanwhile. Renames do not break it: the identity check
// before the replace covers those.
void TPosixFile::HoldOffWriters() {
    IgnoreLeaseBreakSignal();
    Leased_ = fcntl(Fd_.Get(), F_SETLEASE, F_RDLCK) == 0;
}

bool TPosixFile::WriterWaiting() {
    return Leased_ && fcntl(Fd_.Get(), F_GETLEASE) != F_RDLCK;
}

TResult TPosixFile::Lock() {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (flock(Fd_.Get(), LOCK_EX | LOCK_NB) == 0) return {};
        if (LocksUnsupported(errno)) return {};
        if (errno != EWOULDBLOCK && errno != EINTR) return Failure(errno);
        if (std::chrono::steady_clock::now() >= deadline) return Failure(EWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TryLock(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void WaitForLock(int fd, const std::string& path) {
    while (flock(fd, LOCK_EX) != 0) {
        if (LocksUnsupported(errno)) return;
        if (errno != EINTR) Throw(errno, path);
    }
}

void Unlock(int fd) {
    flock(fd, LOCK_UN);
}

}  // namespace vantrel::posix
