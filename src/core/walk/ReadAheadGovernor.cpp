// The wake/sleep governor of the read-ahead (the rule: see the header).
#include "walk/ReadAheadGovernor.h"

#include "platform/Platform.h"

#include <algorithm>

namespace vantrel {

namespace {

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
    WindowStart_ = Clock_.Now();
    WaitsAtStart_ = Clock_.Waits();
}

bool TReadAheadGovernor::TimesWalkRead() {
    if (!Timing()) return false;
    if (LastSlow_ || ++Untimed_ >= kTimedEvery) {
        Untimed_ = 0;
        return true;
    }
    return false;
}

bool TReadAheadGovernor::Slow(std::int64_t duration, std::int64_t allowance) {
    if (duration < SlowRead_ * allowance) return false;
    // A moving average over about eight reads; the first sets it. Threads
    // racing here lose an update now and then, which changes nothing much.
    const std::int64_t latency = Latency_.load(std::memory_order_relaxed);
    Latency_.store(latency == 0 ? duration : latency + (duration - latency) / 8, std::memory_order_relaxed);
    return true;
}

bool TReadAheadGovernor::WalkRead(std::int64_t start, std::int64_t allowance) {
    if (!Timing()) return false;
    const std::int64_t now = Clock_.Now();
    LastSlow_ = Slow(now - start, allowance);
    if (LastSlow_) {
        WalkWaited_ += now - start;
        ++WalkSlowReads_;
    }
    return EndWindow(now);
}

bool TReadAheadGovernor::WalkWaited(std::int64_t start) {
    if (!Timing()) return false;
    const std::int64_t now = Clock_.Now();
    if (now - start >= SlowRead_) {
        WalkWaited_ += now - start;
        ++WalkSlowReads_;
    }
    return EndWindow(now);
}

void TReadAheadGovernor::Ready() {
    if (Timing() && Level_.load() != 0) EndWindow(Clock_.Now());
}

void TReadAheadGovernor::ThreadRead(std::int64_t start, std::int64_t allowance) {
    if (!Timing()) return;
    const std::int64_t duration = Clock_.Now() - start;
    if (Slow(duration, allowance)) ThreadsSlow_.fetch_add(duration, std::memory_order_relaxed);
}

bool TReadAheadGovernor::EndWindow(std::int64_t now) {
    const std::int64_t span = now - WindowStart_;
    // A window whose waits already reach a quarter of its whole length, each
    // slow read a wait for the system, ends at once: on a slow share the
    // threads wake after a few reads, not after several windows of the
    // latency each. A busy machine still waits for the whole window.
    // Waits are counted by a system call: asked only when the window may end.
    if (span < Window_ && WalkWaited_ * 4 < Window_) return false;
    const std::uint64_t waits = Clock_.Waits();
    const bool everyReadWaited = waits == 0 || waits - WaitsAtStart_ >= WalkSlowReads_;
    if (span < Window_ && !everyReadWaited) return false;
    const std::int64_t threadsSlow = ThreadsSlow_.exchange(0, std::memory_order_relaxed);
    const std::size_t level = Level_.load();
    bool rose = false;
    if (WalkWaited_ * 4 >= span) {
        // Slow because the thread waited for the system, or because other
        // processes had the processor (a busy machine): only the first is a
        // slow disk, and costs the thread a wait of its own for most slow
        // reads. Where waits are not counted (0), every slow read is one.
        const bool waited = waits == 0 || (waits - WaitsAtStart_) * 2 >= WalkSlowReads_;
        if (waited && level < Threads_) {
            Level_ = std::min(Threads_, std::max<std::size_t>(1, level * 2));
            rose = true;
        }
    } else if (level > 0 && (WalkWaited_ + threadsSlow) * 4 < span) {
        // Threads at work finish their job and then wait.
        Level_ = level / 2;
    }
    // No slow read at all: the next window is as short as it gets.
    if (WalkWaited_ == 0 && threadsSlow == 0) Latency_.store(0);
    Window_ = std::clamp<std::int64_t>(4 * Latency_.load(), kMinWindow, kMaxWindow);
    WindowStart_ = now;
    WalkWaited_ = 0;
    WalkSlowReads_ = 0;
    WaitsAtStart_ = waits;
    return rose;
}

}  // namespace vantrel
