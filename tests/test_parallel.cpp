// The worker count and the workspace the parallel passes take their memory
// from, and the platform's bringing in of pages.
#include "parallel/parallel.h"
#include "parallel/workspace.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace obsnip {
namespace {

// Workers grow with the work and with the CPUs given, never shrink when
// either grows, and a loop too small to pay for a second worker gets one.
TEST(WorkersFor, GrowWithTheWorkAndTheCpusAndNeverShrink) {
    struct Case {
        size_t count;
        double nanoseconds;
        unsigned atMost; // workers, whatever the CPUs
    };
    const Case cases[] = {
        {0, 15, 1},      {1, 15, 1},          {1'000, 15, 1}, // far less than one worker costs
        {10'000, 1, 1},  {1'000'000, 0, 1},                   // no work at all
        {10'000, 15, 2}, {1'000'000, 15, 16}, {50'000'000, 0.13, 16},
    };
    for (const Case& c : cases) {
        unsigned previous = 0;
        for (unsigned cpus = 1; cpus <= 64; ++cpus) {
            const unsigned workers = workersFor(cpus, c.count, ItemCost{c.nanoseconds});
            EXPECT_GE(workers, 1u) << c.count;
            EXPECT_LE(workers, cpus) << c.count;
            EXPECT_LE(workers, c.atMost) << c.count << " items on " << cpus << " CPUs";
            EXPECT_GE(workers, previous) << c.count << " items on " << cpus << " CPUs";
            previous = workers;
        }
    }
    for (unsigned cpus : {1u, 2u, 8u, 15u}) {
        unsigned previous = 0;
        for (size_t count = 1; count < (size_t{1} << 28); count *= 3) {
            const unsigned workers = workersFor(cpus, count, ItemCost{15});
            EXPECT_GE(workers, previous) << count << " items on " << cpus << " CPUs";
            previous = workers;
        }
    }
    // A large loop on many CPUs uses them; one on one CPU starts no thread.
    EXPECT_EQ(workersFor(8, 1'000'000, ItemCost{15}), 8u);
    EXPECT_EQ(workersFor(1, 1'000'000, ItemCost{15}), 1u);
}

// Every chunk is run once, the chunks cover the range in order, and an
// exception in one reaches the caller after all have run.
TEST(ForChunks, CoversTheRangeOnceAndRethrows) {
    for (unsigned workers : {1u, 3u, 8u}) {
        std::vector<std::atomic<int>> seen(1000);
        forChunks(workers, seen.size(), [&](unsigned, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                ++seen[i];
        });
        for (const auto& s : seen)
            EXPECT_EQ(s.load(), 1) << workers << " workers";
        std::atomic<int> ran{0};
        const unsigned chunks = chunkCount(workers);
        EXPECT_THROW(forChunks(workers, 100,
                               [&](unsigned k, size_t, size_t) {
                                   ++ran;
                                   if (k == chunks - 1)
                                       throw std::bad_alloc();
                               }),
                     std::bad_alloc);
        EXPECT_EQ(ran.load(), static_cast<int>(chunks));
    }
}

// A run uses no more threads than it asks for, and no two of its tasks run
// on the same thread at once, so a thread's room is never shared; with fewer
// items than chunks, the empty chunks are not called.
TEST(ForChunks, GivesEachThreadItsOwnRoom) {
    for (unsigned workers : {2u, 3u, 8u}) {
        std::vector<std::atomic<int>> busy(workers);
        std::atomic<int> overlaps{0}, outside{0};
        std::atomic<size_t> covered{0};
        forChunksOnThreads(workers, 100'000,
                           [&](unsigned thread, unsigned, size_t from, size_t to) {
                               if (thread >= workers) {
                                   ++outside;
                                   return;
                               }
                               if (busy[thread]++ != 0)
                                   ++overlaps;
                               volatile size_t sum = 0;
                               for (size_t i = from; i < to; ++i)
                                   sum = sum + i;
                               covered += to - from;
                               --busy[thread];
                           });
        EXPECT_EQ(outside.load(), 0) << workers;
        EXPECT_EQ(overlaps.load(), 0) << workers;
        EXPECT_EQ(covered.load(), 100'000u) << workers;
        std::atomic<int> called{0};
        forChunks(workers, 3, [&](unsigned, size_t from, size_t to) {
            EXPECT_LT(from, to);
            ++called;
        });
        EXPECT_EQ(called.load(), 3) << workers;
    }
}

// Slices are cache-line aligned and disjoint, a pass cannot take more than
// it asked for, and a later, larger pass gets room again.
// Runs from several threads at once (files worked side by side, each
// with loops of its own, some telling the threads to rest between them)
// and from within a task: each runs every one of its tasks once and
// returns, none waits for another's, and a rest keeps no run from waking
// the threads.
TEST(RunTasks, FromSeveralThreadsAtOnceAndFromWithinATask) {
    constexpr unsigned Callers = 4, Rounds = 300, Tasks = 16;
    std::vector<std::thread> callers;
    std::vector<uint64_t> sums(Callers, 0);
    for (unsigned c = 0; c < Callers; ++c)
        callers.emplace_back([&, c] {
            for (unsigned round = 0; round < Rounds; ++round) {
                std::vector<std::atomic<unsigned>> ran(Tasks);
                runTasks(
                    Tasks, [&](unsigned k, unsigned) { ran[k].fetch_add(k + 1); }, 8);
                for (unsigned k = 0; k < Tasks; ++k)
                    sums[c] += ran[k].load();
                if ((round + c) % 3 == 0)
                    restWorkers();
            }
        });
    for (std::thread& t : callers)
        t.join();
    for (unsigned c = 0; c < Callers; ++c)
        EXPECT_EQ(sums[c], uint64_t{Rounds} * Tasks * (Tasks + 1) / 2) << c;

    std::atomic<unsigned> inner{0};
    runTasks(
        4, [&](unsigned, unsigned) { runTasks(8, [&](unsigned) { inner.fetch_add(1); }); }, 4);
    EXPECT_EQ(inner.load(), 32u);
}

TEST(Scratch, GivesAlignedDisjointSlicesWithinItsRoom) {
    for (size_t records : {size_t{0}, size_t{3}, size_t{100'000}, size_t{3'000'000}}) {
        Scratch scratch(Scratch::room<uint64_t>(records) + Scratch::room<uint32_t>(records + 1) +
                        Scratch::room<uint8_t>(5));
        const auto wide = scratch.take<uint64_t>(records);
        const auto narrow = scratch.take<uint32_t>(records + 1);
        const auto bytes = scratch.take<uint8_t>(5);
        for (const void* p :
             {static_cast<const void*>(wide.data()), static_cast<const void*>(narrow.data()),
              static_cast<const void*>(bytes.data())})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        EXPECT_GE(reinterpret_cast<const uint8_t*>(narrow.data()),
                  reinterpret_cast<const uint8_t*>(wide.data() + records));
        EXPECT_GE(bytes.data(), reinterpret_cast<const uint8_t*>(narrow.data() + records + 1));
        // Every byte is there to be written, by the workers, at once.
        forChunks(workersFor(0, records, ItemCost{15}), records,
                  [&](unsigned, size_t from, size_t to) {
                      for (size_t i = from; i < to; ++i)
                          wide[i] = i;
                  });
        for (size_t i = 0; i < records; i += 997)
            ASSERT_EQ(wide[i], i);
        std::fill(narrow.begin(), narrow.end(), 7u);
        EXPECT_THROW(scratch.take<uint8_t>(64), std::logic_error);
    }
}

// Bringing pages in keeps what they hold, also in a range that does not
// start or end on a page.
TEST(PopulatePages, KeepsTheBytesAlreadyThere) {
    const size_t size = size_t{3} << 20;
    uint8_t* pages = platform::mapPages(size);
    ASSERT_NE(pages, nullptr);
    for (size_t i = 0; i < size; i += 4093)
        pages[i] = static_cast<uint8_t>(i * 31 + 1);
    platform::populatePages(pages + 4000, size - 9000);
    platform::populatePages(pages, size);
    for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(pages[i], i % 4093 == 0 ? static_cast<uint8_t>(i * 31 + 1) : 0) << i;
    platform::releasePages(pages, size);
}

} // namespace
} // namespace obsnip
