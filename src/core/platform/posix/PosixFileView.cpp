// A read of a mapped page past the end of its file (cut short by another
// program after the mapping was made), or of one the disk cannot read, raises
// SIGBUS in the reading thread. The handler installed here looks the address
// up in the views of that thread: in one, it maps zeros over the rest of the
// view and marks it lost, and the read goes on; anywhere else, the fault goes
// to whatever handled SIGBUS before, as if this handler were not there.
#include "platform/posix/PosixFileView.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace vantrel {

namespace {

// The memory handed back at a time: a view never holds much more mapped
// than this of what its reader is done with.
constexpr std::size_t kReleaseStep = 4 << 20;

class TPosixFileView;

// The views of this thread, newest first. Only the owning thread and its
// signal handler touch the list.
thread_local TPosixFileView* tViews = nullptr;

struct sigaction gPreviousBusAction;
std::size_t gPageSize = 4096;  // set before the handler is installed

class TPosixFileView : public TFileView {
public:
    TPosixFileView(int fd, char* base, std::size_t size, std::size_t mapped)
        : Fd_(fd), Base_(base), Size_(size), Mapped_(mapped), Next_(tViews) {
        tViews = this;
    }
    ~TPosixFileView() override {
        TPosixFileView** link = &tViews;
        while (*link != this) link = &(*link)->Next_;
        *link = Next_;
        munmap(Base_, Mapped_);
    }
    const char* Data() const override { return Base_; }
    std::size_t Size() const override { return Size_; }
    void Done(std::size_t offset) override {
        const std::size_t upTo = std::min(offset, Size_) / gPageSize * gPageSize;
        if (upTo < Released_ + kReleaseStep) return;
        madvise(Base_ + Released_, upTo - Released_, MADV_DONTNEED);
        Released_ = upTo;
    }
    // Cut short within its last page, a file reads as zeros there without a
    // fault: its size tells.
    bool Lost() const override {
        struct stat st;
        return Lost_.load(std::memory_order_relaxed) ||
               (fstat(Fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < Size_);
    }

    // Called by the SIGBUS handler: true when `at` lies in the view, whose
    // rest then reads as zeros.
    bool TakeFault(const char* at) {
        if (at < Base_ || at >= Base_ + Mapped_) return false;
        char* from = Base_ + static_cast<std::size_t>(at - Base_) / gPageSize * gPageSize;
        // Anonymous memory reads as zeros; MAP_FIXED puts it in the file's place.
        if (mmap(from, static_cast<std::size_t>(Base_ + Mapped_ - from), PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return false;
        Lost_.store(true, std::memory_order_relaxed);
        return true;
    }
    TPosixFileView* Next() const { return Next_; }

private:
    int Fd_;
    char* Base_;
    std::size_t Size_;
    std::size_t Mapped_;  // Size_ rounded up to whole pages
    std::size_t Released_ = 0;
    std::atomic<bool> Lost_{false};
    TPosixFileView* Next_;
};

// A fault that is no view's goes to what handled SIGBUS before.
void PassOn(int signal, siginfo_t* info, void* context) {
    if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
        gPreviousBusAction.sa_sigaction(signal, info, context);
    } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
        gPreviousBusAction.sa_handler(signal);
    } else {
        // The default or ignored action is put back. A fault is then made
        // again and ends the program as it would have without views (a
        // fault cannot be ignored); a signal sent by a process is raised
        // again, to meet the action it would have met.
        sigaction(SIGBUS, &gPreviousBusAction, nullptr);
        if (info->si_code <= 0) raise(signal);
    }
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const char* at = static_cast<const char*>(info->si_addr);
    bool taken = false;
    for (TPosixFileView* view = tViews; view && !taken; view = view->Next()) taken = view->TakeFault(at);
    if (!taken) PassOn(signal, info, context);
    errno = savedErrno;
}

bool InstallGuard() {
    if (const long page = sysconf(_SC_PAGESIZE); page > 0) gPageSize = static_cast<std::size_t>(page);
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
}

}  // namespace

std::unique_ptr<TFileView> MapFileForReading(int fd, std::size_t size) {
    static const bool guarded = InstallGuard();
    if (!guarded || size == 0) return nullptr;
    const std::size_t mapped = (size + gPageSize - 1) / gPageSize * gPageSize;
    void* base = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    // Read from start to end: the system may read further ahead.
    madvise(base, mapped, MADV_SEQUENTIAL);
    return std::make_unique<TPosixFileView>(fd, static_cast<char*>(base), size, mapped);
}

}  // namespace vantrel
