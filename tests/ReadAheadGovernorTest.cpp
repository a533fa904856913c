// The read-ahead's wake/sleep governor against a scripted clock: a walk of
// many files on storage that answers each request in a given time, with the
// threads reading ahead at the level the governor allows. No wall clock.
#include "walk/ReadAhead.h"
#include "walk/ReadAheadGovernor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vantrel::testing {
namespace {

constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::size_t kThreads = 8;

class TScriptedClock : public TReadAheadClock {
public:
    std::int64_t Now() override { return Time; }
    std::uint64_t Waits() override {
        ++WaitsAsked;
        return WaitCount;
    }
    std::int64_t Time = 1000 * kMs;
    std::uint64_t WaitCount = 1;  // 0 would mean "not counted"
    std::size_t WaitsAsked = 0;   // each a system call on a real machine
};

/// One request as the storage answers it: how long it takes, and whether the
/// time was a wait for the system (or the processor taken by another process).
struct TRequest {
    std::int64_t Takes;
    bool Waits = true;
};

/// A walk that spends `Work` on each file after its status, which it takes
/// ready from the threads when they are ahead and reads itself otherwise.
/// The threads make Level() requests at once.
class TSimulatedWalk {
public:
    TScriptedClock Clock;
    TReadAheadGovernor Governor{kThreads, TReadAheadOptions().SlowRead, Clock};
    std::int64_t Work = 2 * kUs;

    /// Walks files for `length` of the clock, each request answered as
    /// `request` says for the n-th file. Returns the lowest and the highest
    /// level seen; Reached tells when each level was first reached.
    std::pair<std::size_t, std::size_t> Run(std::int64_t length,
                                            const std::function<TRequest(std::size_t)>& request) {
        std::size_t lowest = Governor.Level(), highest = lowest;
        const std::int64_t end = Clock.Time + length;
        while (Clock.Time < end) {
            const TRequest answer = request(Files_++);
            const std::int64_t began = Clock.Time;
            if (Ready_ >= 1) {
                // A thread read it ahead: it took its time on that thread.
                Ready_ -= 1;
                Governor.Ready();
                Governor.ThreadRead(Clock.Time - answer.Takes);
            } else {
                const bool timed = Governor.TimesWalkRead();
                Clock.Time += answer.Takes;
                if (answer.Waits) ++Clock.WaitCount;
                if (timed) Governor.WalkRead(began);
            }
            Clock.Time += Work;
            // Meanwhile the threads answered requests of their own, a budget's worth at most.
            const double level = static_cast<double>(Governor.Level());
            Ready_ =
                std::min(64.0, Ready_ + level * static_cast<double>(Clock.Time - began) /
                                            static_cast<double>(std::max<std::int64_t>(answer.Takes, 1)));
            const std::size_t now = Governor.Level();
            lowest = std::min(lowest, now);
            highest = std::max(highest, now);
            if (Reached_.size() <= now) Reached_.resize(now + 1, -1);
            if (Reached_[now] < 0) Reached_[now] = Clock.Time;
        }
        return {lowest, highest};
    }
    /// When the level first reached `level`, or -1.
    std::int64_t Reached(std::size_t level) const { return level < Reached_.size() ? Reached_[level] : -1; }

private:
    std::size_t Files_ = 0;
    double Ready_ = 0;  // statuses read ahead, not yet taken
    std::vector<std::int64_t> Reached_;
};

TEST(ReadAheadGovernor, WakesEveryThreadAtEveryLatencyAndKeepsThemAwake) {
    struct TCase {
        const char* Name;
        std::int64_t Latency;
    };
    const TCase cases[] = {
        {"0.05 ms, a fast disk", 50 * kUs}, {"1 ms", kMs}, {"4 ms", 4 * kMs}, {"10 ms", 10 * kMs},
        {"50 ms, a slow link", 50 * kMs},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimulatedWalk walk;
        const std::int64_t start = walk.Clock.Time;
        walk.Run(20 * c.Latency + 100 * kMs, [&](std::size_t) { return TRequest{c.Latency}; });
        const std::int64_t allAwake = walk.Reached(kThreads);
        ASSERT_GE(allAwake, 0) << "every thread woke";
        // A few windows of a few requests each, however long a request takes.
        EXPECT_LE(allAwake - start, 20 * c.Latency + 25 * kMs);
        // Reads stay slow: the threads stay at work.
        const auto [lowest, highest] =
            walk.Run(20 * c.Latency + 100 * kMs, [&](std::size_t) { return TRequest{c.Latency}; });
        EXPECT_EQ(lowest, kThreads);
        EXPECT_EQ(highest, kThreads);
    }
}

TEST(ReadAheadGovernor, OnASlowShareEveryThreadWakesWithinAFewRequests) {
    // Every read waits for the system: the threads do not wait for windows
    // of four latencies each to end before they wake.
    for (std::int64_t latency : {kMs, 2 * kMs, 5 * kMs, 10 * kMs, 20 * kMs, 50 * kMs}) {
        SCOPED_TRACE(latency);
        TSimulatedWalk walk;
        const std::int64_t start = walk.Clock.Time;
        walk.Run(40 * latency, [&](std::size_t) { return TRequest{latency}; });
        const std::int64_t allAwake = walk.Reached(kThreads);
        ASSERT_GE(allAwake, 0) << "every thread woke";
        EXPECT_LE(allAwake - start, 8 * latency + TReadAheadGovernor::kMinWindow) << (allAwake - start) / kUs;
    }
}

TEST(ReadAheadGovernor, ThreadsStayAsleepWhileTheWalkHardlyWaits) {
    struct TCase {
        const char* Name;
        std::function<TRequest(std::size_t)> Request;
        bool Cached;  // reads come from the cache: waits are counted once a window at most
    };
    const TCase cases[] = {
        // The cache holds the tree.
        {"warm", [](std::size_t) { return TRequest{kUs}; }, true},
        // Now and then a read goes to the disk, or the walk loses the processor.
        {"warm with hiccups",
         [](std::size_t n) {
             if (n % 5000 == 4999) return TRequest{300 * kUs, true};
             if (n % 1000 == 999) return TRequest{300 * kUs, false};
             return TRequest{kUs};
         },
         true},
        // Reads are slow because other processes have the processor: no wait.
        {"busy machine",
         [](std::size_t) {
             return TRequest{kMs, false};
         },
         false},
        // The same, while the walk also waits for the system now and then.
        {"busy machine, a wait now and then",
         [](std::size_t n) {
             return TRequest{kMs, n % 50 == 0};
         },
         false},
        // Just under what counts as slow.
        {"just fast enough", [](std::size_t) { return TRequest{20 * kUs}; }, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimulatedWalk walk;
        EXPECT_EQ(walk.Run(2000 * kMs, c.Request).second, 0u);
        if (c.Cached) {
            EXPECT_LE(walk.Clock.WaitsAsked, 2000 * kMs / TReadAheadGovernor::kMinWindow + 1);
        }
    }
}

TEST(ReadAheadGovernor, ThreadsGoBackToSleepWhenReadsTurnFast) {
    for (std::int64_t latency : {kMs, 4 * kMs, 50 * kMs}) {
        SCOPED_TRACE(latency);
        TSimulatedWalk walk;
        walk.Run(50 * latency, [&](std::size_t) { return TRequest{latency}; });
        ASSERT_EQ(walk.Governor.Level(), kThreads);
        // The rest of the tree is in the cache.
        const std::int64_t turned = walk.Clock.Time;
        // A window of the old latency, then a few short ones.
        walk.Run(10 * latency + 100 * kMs, [](std::size_t) { return TRequest{kUs}; });
        EXPECT_EQ(walk.Governor.Level(), 0u) << "asleep within " << (walk.Clock.Time - turned) / kMs << " ms";
        // And they stay asleep.
        EXPECT_EQ(walk.Run(500 * kMs, [](std::size_t) { return TRequest{kUs}; }).second, 0u);
    }
}

TEST(ReadAheadGovernor, UntimedReadsLetEveryThreadWorkFromTheStart) {
    TScriptedClock clock;
    TReadAheadGovernor governor(kThreads, std::chrono::nanoseconds(0), clock);
    EXPECT_EQ(governor.Level(), kThreads);
    EXPECT_FALSE(governor.TimesWalkRead());
    clock.Time += kMs;
    governor.Ready();
    EXPECT_FALSE(governor.WalkRead(clock.Time - kUs));
    EXPECT_EQ(governor.Level(), kThreads);
}

}  // namespace
}  // namespace vantrel::testing
