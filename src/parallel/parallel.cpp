#include "parallel/parallel.h"

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace obsnip {

namespace {

// Which thread takes which task, and whether the caller takes some, depends
// on the machine's timing; the fuzzers steer by the code their inputs reach,
// so that code is left out of what they count.
#if defined(__clang__)
#define OBSNIP_TIMING_DEPENDENT __attribute__((no_sanitize("coverage")))
#else
#define OBSNIP_TIMING_DEPENDENT
#endif

// The passes stream through memory: past eight workers the memory and the
// rest of the machine, not the cores, set the pace, and each worker more is
// one more to wait for when the system takes a CPU for its own work (writing
// files back, a device's interrupts) or the host for another guest.
constexpr unsigned MaxWorkers = 8;

// What one more worker costs a loop, in nanoseconds: waking it and handing
// it its part takes about 12 us on the virtual machines of build servers
// (15 workers: 180 us), starting its thread the first time about 40 us, and
// its first touches of its part's cache lines some more.
constexpr double WorkerCost = 25'000;

// How long a thread with nothing to do keeps watching for the next run
// before it sleeps: about as long as the gaps between the parallel phases
// of a run, so that its phases wake no thread. While it watches it gives
// its CPU to any other thread that wants it.
constexpr std::chrono::microseconds WatchTime(500);

// Threads kept between the phases of a run: starting threads costs more than
// a phase on a large object takes, and each start takes the address-space
// lock that the other threads' page faults wait for.
class WorkerPool {
  public:
    void prepare(unsigned tasks) { startThreads(tasks); }

    void rest() { resting_.store(true, std::memory_order_relaxed); }

    OBSNIP_TIMING_DEPENDENT void
    run(unsigned tasks, const std::function<void(unsigned, unsigned)>& task, unsigned threads) {
        if (tasks == 0)
            return;
        threads = std::max(1u, std::min(threads == 0 ? tasks : threads, tasks));
        std::vector<std::exception_ptr> errors(tasks);
        // The pool takes one run at a time. A run asked for while another
        // thread's is on (two files worked side by side, each with loops of
        // its own), or from within a task, runs its tasks here, one after
        // another: the other CPUs are busy with the run that has them.
        bool idle = false;
        if (!busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
            for (unsigned k = 0; k < tasks; ++k) {
                try {
                    task(k, 0);
                } catch (...) {
                    errors[k] = std::current_exception();
                }
            }
            for (const std::exception_ptr& e : errors)
                if (e)
                    std::rethrow_exception(e);
            return;
        }
        struct Release {
            std::atomic<bool>& busy;
            ~Release() { busy.store(false, std::memory_order_release); }
        } release{busy_};
        startThreads(threads);
        resting_.store(false, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            task_ = &task;
            errors_ = &errors;
            tasks_ = tasks;
            next_ = 1;
            running_ = tasks - 1;
            joined_ = 1; // the caller
            threadLimit_ = threads;
            ++generation_;
        }
        wake_.notify_all();
        runOne(0, 0);
        std::unique_lock lock(mutex_);
        // Parts no worker has taken yet are run here: on a busy machine a
        // woken thread may wait milliseconds for a core, and the run would
        // wait for it even when the other parts left it nothing to do.
        while (next_ < tasks_) {
            const unsigned k = next_++;
            lock.unlock();
            runOne(k, 0);
            lock.lock();
            running_.fetch_sub(1, std::memory_order_acq_rel);
        }
        lock.unlock();
        if (!watch([this] { return running_.load(std::memory_order_acquire) == 0; })) {
            lock.lock();
            finished_.wait(lock, [this] { return running_.load() == 0; });
            lock.unlock();
        }
        for (const std::exception_ptr& e : errors)
            if (e)
                std::rethrow_exception(e);
    }

  private:
    // Enough threads for `tasks` tasks, with the caller's. Starting a thread
    // takes tens of microseconds, so the caller starts one and each new
    // thread the next, while the caller goes on with its own work (and with
    // the tasks no thread has taken yet).
    OBSNIP_TIMING_DEPENDENT void startThreads(unsigned tasks) {
        unsigned wanted = wanted_.load();
        while (wanted + 1 < tasks && !wanted_.compare_exchange_weak(wanted, tasks - 1)) {
        }
        startOne();
    }

    // One more thread, if fewer are started than wanted.
    OBSNIP_TIMING_DEPENDENT void startOne() {
        unsigned started = started_.load();
        do {
            if (started >= wanted_.load())
                return;
        } while (!started_.compare_exchange_weak(started, started + 1));
        // Workers take no interrupting signal: it must reach the thread
        // that knows whether a temporary file exists. They are never
        // joined: at exit the system ends them with the process.
        // A thread the system refuses leaves its tasks to the caller.
        platform::startThreadsQuietly([this] {
            try {
                std::thread([this] {
                    startOne();
                    warmUp();
                    work();
                }).detach();
            } catch (const std::system_error&) {
                started_.fetch_sub(1);
            }
        });
    }

    // A thread's first allocation sets up its own heap, and its first
    // touches of that heap fault it in: done once here, at the start,
    // while the caller may still be busy with work of its own.
    static void warmUp() {
        constexpr size_t Bytes = 64 * 1024;
        if (void* p = std::malloc(Bytes)) {
            std::memset(p, 0, Bytes);
            std::free(p);
        }
    }

    // Whether done() comes true within WatchTime, asked again and again. A
    // thread that sleeps must be woken, and the system may then put it on
    // the CPU of the thread that woke it, where it waits for a core while
    // others stand idle: on virtual machines, whose idle CPUs may look busy,
    // for up to a scheduler tick (4 ms), longer than most runs take. Each
    // time round the thread yields, so a thread that shares its CPU (one
    // doing the work this one waits for) runs at once.
    template <class Done> OBSNIP_TIMING_DEPENDENT static bool watch(Done&& done) {
        const auto until = std::chrono::steady_clock::now() + WatchTime;
        for (;;) {
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    void runOne(unsigned k, unsigned thread) {
        try {
            (*task_)(k, thread);
        } catch (...) {
            (*errors_)[k] = std::current_exception();
        }
    }

    // A thread joins each run it is let in on (no more threads than the run
    // asked for), and takes its tasks one after another until none is left.
    OBSNIP_TIMING_DEPENDENT void work() {
        uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        auto joinable = [&] {
            return generation_.load() != seen && next_ < tasks_ && joined_ < threadLimit_;
        };
        for (;;) {
            if (!joinable()) {
                // A run this thread may not join is passed over; the next
                // one is watched for, then slept for.
                seen = generation_.load();
                lock.unlock();
                if (!resting_.load(std::memory_order_relaxed))
                    watch([&] {
                        return generation_.load() != seen ||
                               resting_.load(std::memory_order_relaxed);
                    });
                const bool moved = generation_.load() != seen;
                lock.lock();
                if (!moved)
                    wake_.wait(lock, joinable);
                if (!joinable())
                    continue;
            }
            seen = generation_.load();
            const unsigned thread = joined_++;
            while (next_ < tasks_) {
                const unsigned k = next_++;
                lock.unlock();
                runOne(k, thread);
                lock.lock();
                if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    finished_.notify_one();
            }
        }
    }

    std::atomic<bool> busy_{false};    // a run is on
    std::atomic<bool> resting_{false}; // no run is coming soon: sleep, do not watch
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::atomic<unsigned> wanted_{0}, started_{0}; // worker threads
    const std::function<void(unsigned, unsigned)>* task_ = nullptr;
    std::vector<std::exception_ptr>* errors_ = nullptr;
    // Changed under mutex_; generation_ (a run begins) and running_ (its
    // tasks not done yet) are also watched without it.
    unsigned tasks_ = 0, next_ = 0;
    std::atomic<unsigned> running_{0};
    unsigned joined_ = 0, threadLimit_ = 0; // threads in the current run, and how many may be
    std::atomic<uint64_t> generation_{0};
};

} // namespace

unsigned workersFor(unsigned threads, size_t count, ItemCost cost) {
    if (threads == 1)
        return 1; // a member of a library, say: many small runs at once
    const unsigned limit = std::min(threads == 0 ? platform::availableCpus() : threads, MaxWorkers);
    const double work = static_cast<double>(count) * std::max(cost.nanoseconds, 0.0);
    const double best = std::floor(std::sqrt(work / WorkerCost));
    return best < 2 ? 1u : static_cast<unsigned>(std::min<double>(limit, best));
}

unsigned workersFor(unsigned threads, size_t count, size_t grain) {
    const unsigned limit = std::min(threads == 0 ? platform::availableCpus() : threads, MaxWorkers);
    const size_t byWork = grain == 0 ? count : count / grain;
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(limit, byWork)));
}

namespace {

WorkerPool& pool() {
    // Never destroyed: its threads may wait for work until the process ends.
    static WorkerPool& pool = *new WorkerPool;
    return pool;
}

} // namespace

void prepareWorkers(unsigned tasks) {
    pool().prepare(tasks);
}

void restWorkers() {
    pool().rest();
}

void runTasks(unsigned tasks, const std::function<void(unsigned, unsigned)>& task,
              unsigned threads) {
    pool().run(tasks, task, threads);
}

void runTasks(unsigned tasks, const std::function<void(unsigned)>& task) {
    pool().run(
        tasks, [&task](unsigned k, unsigned) { task(k); }, tasks);
}

namespace {

// Threads that take light jobs. A light job (a file of a few kilobytes) is
// mostly the system's work on its files (the inode made, the folder entry
// added), which a file system does one at a time for a folder and its
// journal: past two threads such jobs only wait for each other. On a 15-CPU
// virtual machine 10,000 objects of a few kilobytes took 0.6 s on two
// threads and 1.3 s on fifteen.
constexpr unsigned LightJobThreads = 2;

} // namespace

void runInOrder(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& deliver,
                const std::function<bool(size_t)>& light) {
    if (threads == 0)
        threads = platform::availableCpus();
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, count)));
    if (threads <= 1) {
        for (size_t k = 0; k < count; ++k) {
            work(k);
            deliver(k);
        }
        return;
    }
    // Two queues, each in order of k: the light jobs, taken by the first
    // LightJobThreads threads (the caller's among them), and the others,
    // taken by every thread. Without `light` every job is in the second.
    std::vector<size_t> queue[2];
    for (size_t k = 0; k < count; ++k)
        queue[threads > LightJobThreads && light && light(k) ? 0 : 1].push_back(k);
    std::atomic<size_t> next[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(count);
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[count]);
    for (size_t k = 0; k < count; ++k)
        done[k].store(false, std::memory_order_relaxed);
    std::mutex mutex;
    std::condition_variable finished;
    // Takes one job, light ones first when `takesLight`, and works it;
    // false when none is left.
    auto takeOne = [&](bool takesLight) {
        if (stop.load(std::memory_order_relaxed))
            return false;
        size_t k = count;
        for (int q = takesLight ? 0 : 1; q < 2 && k == count; ++q)
            if (const size_t at = next[q].fetch_add(1, std::memory_order_relaxed);
                at < queue[q].size())
                k = queue[q][at];
        if (k == count)
            return false;
        try {
            work(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            done[k].store(true, std::memory_order_release);
        }
        finished.notify_all();
        return true;
    };
    std::vector<std::thread> helpers;
    struct Joiner {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop.store(true);
            for (std::thread& t : threads)
                t.join();
        }
    } joiner{helpers, stop};
    platform::startThreadsQuietly([&] {
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([&takeOne, takesLight = t < LightJobThreads] {
                    while (takeOne(takesLight)) {
                    }
                });
            } catch (const std::system_error&) {
                break; // the threads started take the rest, with the caller
            }
        }
    });
    for (size_t k = 0; k < count; ++k) {
        // The caller works too until k is done, then waits only for k.
        while (!done[k].load(std::memory_order_acquire) && takeOne(true)) {
        }
        if (!done[k].load(std::memory_order_acquire)) {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return done[k].load(std::memory_order_acquire); });
        }
        if (errors[k]) {
            stop.store(true);
            std::rethrow_exception(errors[k]);
        }
        deliver(k);
    }
}

} // namespace obsnip
