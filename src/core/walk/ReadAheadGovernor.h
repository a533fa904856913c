// The wake/sleep governor of the read-ahead: how many of its threads may work
// now, decided from how long reads take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel {

/// The time and wait count the governor reads; tests substitute a scripted one.
class TReadAheadClock {
public:
    virtual ~TReadAheadClock() = default;
    /// Nanoseconds of a steady clock.
    virtual std::int64_t Now() = 0;
    /// The calling thread's waits so far, as ThreadWaits counts them.
    virtual std::uint64_t Waits() = 0;
};

/// The steady clock and ThreadWaits of the machine.
TReadAheadClock& SystemReadAheadClock();

/// Decides how many read-ahead threads may work. Reads are reported as they
/// end, by the walk's thread and by the read-ahead threads.
class TReadAheadGovernor {
public:
    /// At most `threads` at work; a read longer than `slowRead` (scaled by its
    /// allowance) went to the disk or the network. Zero: every thread works
    /// from the start, always.
    TReadAheadGovernor(std::size_t threads, std::chrono::nanoseconds slowRead,
                       TReadAheadClock& clock = SystemReadAheadClock());

    /// Threads allowed to work now.
    std::size_t Level() const { return Level_.load(); }
    /// Whether reads are timed at all.
    bool Timing() const { return SlowRead_ > 0; }
    std::int64_t Now() { return Clock_.Now(); }

    /// A read that began at `start` and ended now, allowed `allowance` read
    /// times before it counts as slow. True when the level rose: the caller
    /// starts or wakes a thread.
    bool Read(std::int64_t start, std::int64_t allowance = 1);
    /// The walk found what it needed ready: a chance to put a thread back to sleep.
    void Ready();
    /// The calling thread is about to read after waiting for work: that wait
    /// is no slow read.
    void StartReading();

private:
    void Cool(std::int64_t now);

    TReadAheadClock& Clock_;
    const std::size_t Threads_;
    const std::int64_t SlowRead_;
    // Threads allowed to work, and when the last read was slow and when the
    // allowance last changed (clock nanoseconds).
    std::atomic<std::size_t> Level_{0};
    std::atomic<std::int64_t> LastSlow_{0};
    std::atomic<std::int64_t> LastChange_{0};
};

}  // namespace vantrel
