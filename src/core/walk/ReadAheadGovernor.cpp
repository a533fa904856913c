// The wake/sleep governor of the read-ahead.
//
// Level rises by one with each slow read that follows another within
// kSlowTogether (one slow read alone may be the machine being busy), and
// falls by one after each kQuiet without a slow read.
#include "walk/ReadAheadGovernor.h"

#include "platform/Platform.h"

namespace vantrel {

namespace {

constexpr std::int64_t kSlowTogether = 10'000'000;  // nanoseconds
constexpr std::int64_t kQuiet = 20'000'000;

// The calling thread's waits when it last looked.
thread_local std::uint64_t tWaitsSeen = 0;

class TSystemClock : public TReadAheadClock {
public:
    std::int64_t Now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::uint64_t Waits() override { return ThreadWaits(); }
};

}  // namespace

TReadAheadClock& SystemReadAheadClock() {
    static TSystemClock clock;
    return clock;
}

TReadAheadGovernor::TReadAheadGovernor(std::size_t threads, std::chrono::nanoseconds slowRead,
                                       TReadAheadClock& clock)
    : Clock_(clock), Threads_(threads), SlowRead_(slowRead.count()) {
    if (!Timing()) {
        Level_ = threads;
        return;
    }
    tWaitsSeen = Clock_.Waits();
    const std::int64_t now = Clock_.Now();
    LastSlow_ = now - kSlowTogether - 1;
    LastChange_ = now;
}

bool TReadAheadGovernor::Read(std::int64_t start, std::int64_t allowance) {
    if (!Timing()) return false;
    const std::int64_t now = Clock_.Now();
    if (now - start < SlowRead_ * allowance) {
        Cool(now);
        return false;
    }
    // Slow because the thread waited for the read, or because another
    // process had the processor (a busy machine): only the first is a slow
    // disk. The count is looked at after slow reads only; a wait for a lock
    // since the last look counts too, which errs towards reading ahead.
    const std::uint64_t waits = Clock_.Waits();
    const bool waited = waits == 0 || waits != tWaitsSeen;
    tWaitsSeen = waits;
    if (!waited) {
        Cool(now);
        return false;
    }
    const std::int64_t last = LastSlow_.exchange(now);
    if (now - last > kSlowTogether || Level_.load() >= Threads_) return false;
    LastChange_ = now;
    std::size_t level = Level_.load();
    while (level < Threads_ && !Level_.compare_exchange_weak(level, level + 1)) {
    }
    return level < Threads_;
}

void TReadAheadGovernor::Ready() {
    if (Timing() && Level_.load()) Cool(Clock_.Now());
}

void TReadAheadGovernor::StartReading() {
    if (Timing()) tWaitsSeen = Clock_.Waits();
}

void TReadAheadGovernor::Cool(std::int64_t now) {
    std::size_t level = Level_.load();
    if (level == 0 || now - LastSlow_.load() < kQuiet) return;
    std::int64_t changed = LastChange_.load();
    if (now - changed < kQuiet || !LastChange_.compare_exchange_strong(changed, now)) return;
    // Threads at work finish their job and then wait.
    Level_.compare_exchange_strong(level, level - 1);
}

}  // namespace vantrel
