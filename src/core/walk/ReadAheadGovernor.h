// The wake/sleep governor of the read-ahead: how many of its threads may work
// now, decided from how much of its time the walk spends waiting for reads.
//
// Time is cut into windows. A window ends when its time is over, or as soon as
// the walk waited for a quarter of its length with a wait for the system in
// every slow read. At the end of a window:
// - when the walk waited for slow reads (its own, or a thread's it needed)
//   for at least a quarter of the window, and its thread waited for the
//   system (ThreadWaits) for at least half of those reads, not only lost the
//   processor to other processes, twice as many threads may work (one at
//   first), up to all;
// - otherwise, when the slow reads of everybody (the walk's and the
//   threads') add up to less than a quarter of the window, reads have turned
//   fast: half as many threads may work;
// - otherwise the threads keep the walk fed: nothing changes.
// A read is slow when it takes longer than TReadAheadOptions::SlowRead (a
// listing: in proportion to its entries): it went to the disk or the
// network, not to the cache. A window lasts four times the latency of the
// recent slow reads, at least kMinWindow and at most kMaxWindow, so the rule
// holds alike on a disk that answers in a tenth of a millisecond and on a
// link that takes fifty; after one without slow reads, it is kMinWindow.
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

/// Decides how many read-ahead threads may work. The walk's thread reports
/// its reads, its waits for the threads and what it found ready; the threads
/// report their reads.
class TReadAheadGovernor {
public:
    /// Windows last at least and at most this long (nanoseconds).
    static constexpr std::int64_t kMinWindow = 5'000'000;
    static constexpr std::int64_t kMaxWindow = 1'000'000'000;

    /// At most `threads` at work; a read longer than `slowRead` waited for
    /// the disk or the network. Zero: every thread works from the start, always.
    TReadAheadGovernor(std::size_t threads, std::chrono::nanoseconds slowRead,
                       TReadAheadClock& clock = SystemReadAheadClock());

    /// Threads allowed to work now.
    std::size_t Level() const { return Level_.load(); }
    /// Whether reads are timed at all.
    bool Timing() const { return SlowRead_ > 0; }
    std::int64_t Now() { return Clock_.Now(); }

    /// The walk's thread: whether to time the status read it makes now.
    /// Reading the clock costs a good part of a status read from the cache:
    /// one read in kTimedEvery is timed while reads are fast, every read
    /// while they are slow.
    bool TimesWalkRead();
    /// The walk's thread read from `start` until now, allowed `allowance`
    /// slow-read times. True when the level rose: the caller wakes a thread.
    bool WalkRead(std::int64_t start, std::int64_t allowance = 1);
    /// The walk's thread waited from `start` until now for a read a thread
    /// was making. True when the level rose.
    bool WalkWaited(std::int64_t start);
    /// The walk's thread found what it needed ready.
    void Ready();
    /// A read-ahead thread read from `start` until now, allowed `allowance`.
    void ThreadRead(std::int64_t start, std::int64_t allowance = 1);

private:
    static constexpr std::size_t kTimedEvery = 8;
    /// A read of `duration` allowed `allowance`: adds it to `slow` and to the
    /// latency seen when it is slow; whether it was.
    bool Slow(std::int64_t duration, std::int64_t allowance);
    /// Ends the window when it is over; true when the level rose.
    bool EndWindow(std::int64_t now);

    TReadAheadClock& Clock_;
    const std::size_t Threads_;
    const std::int64_t SlowRead_;
    std::atomic<std::size_t> Level_{0};
    // The latency of recent slow reads (a moving average, nanoseconds), and
    // the slow reads of the threads in the window.
    std::atomic<std::int64_t> Latency_{0};
    std::atomic<std::int64_t> ThreadsSlow_{0};
    // The walk's thread only.
    std::int64_t WindowStart_ = 0;
    std::int64_t Window_ = kMinWindow;
    std::int64_t WalkWaited_ = 0;      // in the window
    std::uint64_t WalkSlowReads_ = 0;  // in the window
    std::uint64_t WaitsAtStart_ = 0;   // the walk thread's system waits when the window began
    std::size_t Untimed_ = 0;          // status reads since the last timed one
    bool LastSlow_ = true;             // the walk's last timed read was slow (the first is timed)
};

}  // namespace vantrel
