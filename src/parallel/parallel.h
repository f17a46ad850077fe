// Splitting a loop over the cores. A phase that runs in parallel computes
// per-item results or scans disjoint ranges; whatever depends on the order of
// the items is decided afterwards on one thread, so the result never depends
// on how many threads ran.
#pragma once

#include <cstddef>
#include <functional>

namespace obsnip {

// What one item of a loop costs on one core, in nanoseconds.
struct ItemCost {
    double nanoseconds;
};

// How many workers a loop of `count` items that cost `cost` each should use:
// at most `threads` (0: as many as the process may run on), and no more than
// pay for themselves. Each worker costs about the same to wake and hand its
// part (and, the first time, to start), so w workers take
// count * cost / w + w * WorkerCost, least at w = sqrt(count * cost /
// WorkerCost): a worker is added only while it saves more than it costs.
// The answer grows with the work and never with anything else, so a run
// given more CPUs uses the same workers or more, and is never slower for it;
// a loop too small to pay for a second worker starts no thread.
unsigned workersFor(unsigned threads, size_t count, ItemCost cost);

// For loops whose item cost is not known: each worker gets at least `grain`
// items, so a small loop gets one worker.
unsigned workersFor(unsigned threads, size_t count, size_t grain);

// Calls task(k, thread) for k in [0, tasks) on up to `threads` threads
// (0: one a task), each taking the next task no thread has taken yet; `thread`
// in [0, threads) tells which thread runs it, for room a thread reuses from
// one task to the next. Task 0 runs on the calling thread (thread 0), and so
// does every task left when it is done; the others run on threads that are
// started the first time they are needed and then kept for the rest of the
// process. Returns when all are done; an exception thrown by a task
// (std::bad_alloc) is rethrown here. The threads take one call at a time: a
// call made while another thread's is running, or from within a task, runs
// its tasks on the calling thread, one after another.
void runTasks(unsigned tasks, const std::function<void(unsigned, unsigned)>& task,
              unsigned threads = 0);

// The same, for tasks that need not know their thread.
void runTasks(unsigned tasks, const std::function<void(unsigned)>& task);

// Starts the threads that runTasks(tasks, ...) uses, without waiting for
// them to be ready: called before work of the caller's own that their start
// can overlap. Later calls start only what is missing.
void prepareWorkers(unsigned tasks);

// Tells the threads that the run has no more parallel work for now: each
// sleeps at once when it has nothing to do, instead of watching for the
// next call for a while (and taking CPU time the caller's own work, and the
// system's on its behalf, could have). The next call wakes them as ever.
void restWorkers();

// Runs work(k) for every k in [0, count) on up to `threads` threads (0: as
// many as the process may run on), the caller's among them, each taking the
// next k no thread has taken yet; and deliver(k) on the calling thread in
// order of k, as soon as work(k) is done and every earlier k delivered. For
// jobs of their own (files): the threads are this call's, not runTasks's,
// and a work(k) that calls runTasks while another's runs works its tasks
// itself (see runTasks). An exception
// thrown by work(k) is rethrown when k's turn to be delivered comes, after
// the other threads stopped taking work.
//
// `light`, when given, is asked of every k first, on the caller: it tells
// the jobs that are mostly the system's work on files (a small file's).
// Only two threads take those, since the system does much of that work one
// at a time anyway and more threads would only wait for each other; every
// thread takes the others.
void runInOrder(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& deliver,
                const std::function<bool(size_t)>& light = {});

// How many chunks forChunks splits a loop for `workers` workers into:
// several for each, so a worker on a core the machine slows down (a virtual
// CPU whose host core is busy with another guest, or a CPU that takes a
// disk's interrupts while the system writes files back) takes fewer of them
// and the others take the rest, instead of every worker waiting for it.
// Eight a worker keep the share a slowed core holds up small while each
// chunk stays large enough to stream through memory.
constexpr unsigned ChunksPerWorker = 8;
constexpr unsigned chunkCount(unsigned workers) {
    return workers <= 1 ? 1 : workers * ChunksPerWorker;
}

// Calls fn(thread, chunk, begin, end) for chunkCount(workers) contiguous
// chunks of [0, count), in order of index, on `workers` threads; `thread` as
// for runTasks. An empty chunk is not called.
template <class F> void forChunksOnThreads(unsigned workers, size_t count, F&& fn) {
    if (workers <= 1) {
        fn(0u, 0u, size_t{0}, count);
        return;
    }
    const unsigned chunks = chunkCount(workers);
    runTasks(
        chunks,
        [&](unsigned k, unsigned thread) {
            const size_t from = count * k / chunks, to = count * (k + 1) / chunks;
            if (from < to)
                fn(thread, k, from, to);
        },
        workers);
}

// Calls fn(chunk, begin, end) for the chunks of [0, count), as above.
template <class F> void forChunks(unsigned workers, size_t count, F&& fn) {
    forChunksOnThreads(workers, count,
                       [&](unsigned, unsigned k, size_t from, size_t to) { fn(k, from, to); });
}

} // namespace obsnip
