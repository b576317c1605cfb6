#pragma once

// A fixed pool of worker threads that run one procedure over jobs handed to them by one owning thread.
//
// Each worker has its own job queue and its own list of completed jobs, each under its own mutex, and a
// semaphore that wakes it when a job arrives. Jobs are handed to the workers round robin; with work
// stealing an idle worker takes jobs queued for another (from the back, leaving the owner its front), and
// a job handed to a busy worker also wakes one sleeping worker, which would otherwise sleep beside it.
// Completed jobs stay on their worker's list until the owner takes them: the owner never waits for a job.
// A procedure may hand a job back to be tried again: it goes to the front of its worker's queue and the
// worker waits a growing back-off (interrupted by a stop) before it takes a job again.
//
// Every worker adopts the starting thread's logger and owns a temporary storage whose blocks are of the
// configured size; the procedure resets it after each job. Each worker has one data slot for the
// procedure's use (a database connection), set by the owner before the start.
//
// Lifecycle, owner thread only: `create` (workers exist, not running) -> `start` (all threads at once)
// -> `stop` (exit requested, workers woken and joined; a running job finishes first) -> the owner takes
// the completed and the unstarted jobs and frees them -> `destroy`. `stop` and `destroy` are safe at any
// point, also when nothing was created.

#include "definitions/context.h"
#include "definitions/types.h"
#include "engine/platform/semaphore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

enum class WORKER_POOL_STATUS : u8 {
    CONTINUE = 0,     // the job is done: it goes on the completed list
    RETRY_LATER = 1,  // the job goes back to the front of the worker's queue, tried again after a back-off
};

// The first back-off after a job handed back, and the longest; it doubles with every further hand-back
// in a row and starts over after a job is done.
inline constexpr f64 WORKER_POOL_RETRY_FIRST_SECONDS = 0.05;
inline constexpr f64 WORKER_POOL_RETRY_MAX_SECONDS = 1.0;

template <class Job>
class Worker_Pool {
public:
    using Procedure = WORKER_POOL_STATUS (*)(Worker_Pool& pool, s64 worker, Job* job);

    struct Settings {
        s64 worker_count = 0;
        Procedure procedure = nullptr;
        bool work_stealing = true;
        std::size_t temporary_storage_bytes = 16384;
        const char* thread_name = "worker";  // threads are named "<name>_<index from 1>"
    };

    Worker_Pool() = default;
    Worker_Pool(const Worker_Pool&) = delete;
    Worker_Pool& operator=(const Worker_Pool&) = delete;
    ~Worker_Pool() {
        if (abandoned_) return;
        stop();
        destroy();
    }

    void create(const Settings& settings) {
        if (abandoned_) return;
        settings_ = settings;
        workers_.clear();
        for (s64 i = 0; i < settings.worker_count; ++i) workers_.push_back(std::make_unique<Worker>());
        next_worker_ = 0;
        exit_requested_.store(false);
        created_ = true;
    }

    bool created() const { return created_; }
    bool started() const { return started_; }
    s64 worker_count() const { return static_cast<s64>(workers_.size()); }

    // Set before `start`; read by the worker only.
    void set_data(s64 worker, void* data) { workers_[static_cast<std::size_t>(worker)]->data = data; }
    void* data(s64 worker) const { return workers_[static_cast<std::size_t>(worker)]->data; }

    bool exit_requested() const { return exit_requested_.load(std::memory_order_acquire); }
    // For waits of a procedure that a stop should end early.
    const std::atomic<bool>* exit_requested_flag() const { return &exit_requested_; }

    void start() {
        if (!created_ || started_) return;
        const Context_Handover handover = context_handover();
        for (s64 i = 0; i < worker_count(); ++i) {
            Worker& worker = *workers_[static_cast<std::size_t>(i)];
            worker.thread = std::thread([this, i, handover] { run(i, handover); });
            const std::string name = std::string(settings_.thread_name).substr(0, 11) + "_" + std::to_string(i + 1);
            pthread_setname_np(worker.thread.native_handle(), name.c_str());
        }
        started_ = true;
    }

    // Hands the job to the next worker in turn.
    void add(Job* job) {
        Worker& worker = *workers_[static_cast<std::size_t>(next_worker_)];
        next_worker_ = (next_worker_ + 1) % worker_count();
        {
            std::lock_guard lock(worker.queue_mutex);
            worker.queue.push_back(job);
        }
        worker.wake.release();
        if (settings_.work_stealing && !worker.idle.load()) wake_one_idle_worker();
    }

    // Every completed job, worker by worker, each in completion order; the lists are left empty.
    std::vector<Job*> take_completed() {
        std::vector<Job*> taken;
        for (auto& worker : workers_) {
            std::lock_guard lock(worker->completed_mutex);
            taken.insert(taken.end(), worker->completed.begin(), worker->completed.end());
            worker->completed.clear();
        }
        return taken;
    }

    // How many jobs wait on the completed lists.
    s64 completed_count() {
        s64 count = 0;
        for (auto& worker : workers_) {
            std::lock_guard lock(worker->completed_mutex);
            count += static_cast<s64>(worker->completed.size());
        }
        return count;
    }

    // Requests the exit, wakes every worker and waits for each thread, without a time limit.
    void stop() {
        if (!created_) return;
        exit_requested_.store(true, std::memory_order_release);
        if (!started_) return;
        for (auto& worker : workers_) worker->wake.release();
        for (auto& worker : workers_)
            if (worker->thread.joinable()) worker->thread.join();
        started_ = false;
    }

    // As `stop`, but waits at most `limit_seconds` in all. A worker that has not ended by then (a wait that
    // nothing can cut short) is left to itself: its thread detached, and its record, with the pool's
    // settings it reads, kept for it for the rest of the process. Answers the jobs the stuck workers were
    // running (empty when every worker ended); after stuck workers the pool is not created any more, and
    // its queued and completed jobs are left where they are.
    std::vector<Job*> stop_within(f64 limit_seconds) {
        if (!created_) return {};
        exit_requested_.store(true, std::memory_order_release);
        if (!started_) return {};
        for (auto& worker : workers_) worker->wake.release();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<f64>(limit_seconds);
        std::vector<Job*> stuck;
        for (auto& worker : workers_) {
            while (!worker->ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (worker->ended.load(std::memory_order_acquire)) {
                if (worker->thread.joinable()) worker->thread.join();
            } else {
                if (Job* job = worker->running.load(std::memory_order_acquire)) stuck.push_back(job);
            }
        }
        started_ = false;
        bool any_stuck = false;
        for (auto& worker : workers_) any_stuck = any_stuck || worker->thread.joinable();
        if (!any_stuck) return stuck;
        // The stuck threads keep reading `this` pool and their records: both stay as they are for good.
        for (auto& worker : workers_) {
            if (worker->thread.joinable()) worker->thread.detach();
        }
        abandoned_ = true;
        return stuck;
    }

    // Whether `stop_within` left workers running: the pool must then never be created again.
    bool abandoned() const { return abandoned_; }

    // The jobs no worker started (after `stop`), worker by worker in queue order; the queues are left empty.
    std::vector<Job*> take_unstarted() {
        std::vector<Job*> taken;
        for (auto& worker : workers_) {
            std::lock_guard lock(worker->queue_mutex);
            taken.insert(taken.end(), worker->queue.begin(), worker->queue.end());
            worker->queue.clear();
        }
        return taken;
    }

    // Back to the state before `create`. The threads must have been stopped. After an abandoning stop the
    // records stay for the threads that still use them.
    void destroy() {
        if (abandoned_) return;
        workers_.clear();
        settings_ = Settings{};
        next_worker_ = 0;
        exit_requested_.store(false);
        created_ = false;
        started_ = false;
    }

private:
    struct Worker {
        // Set before the worker's last look at the queues and kept while it sleeps: a job added after
        // that look finds the flag set and wakes it, so no job waits on a busy worker beside an idle one.
        std::atomic<bool> idle{false};
        std::mutex queue_mutex;
        std::deque<Job*> queue;
        std::mutex completed_mutex;
        std::vector<Job*> completed;
        Semaphore wake;
        std::thread thread;
        void* data = nullptr;
        // The job the worker runs now (null between jobs), and whether its thread has left its loop.
        std::atomic<Job*> running{nullptr};
        std::atomic<bool> ended{false};
    };

    Job* take_own(Worker& worker) {
        std::lock_guard lock(worker.queue_mutex);
        if (worker.queue.empty()) return nullptr;
        Job* job = worker.queue.front();
        worker.queue.pop_front();
        return job;
    }

    void wake_one_idle_worker() {
        for (auto& other : workers_) {
            if (other->idle.load()) {
                other->wake.release();
                return;
            }
        }
    }

    Job* steal(s64 thief) {
        for (s64 step = 1; step < worker_count(); ++step) {
            Worker& victim = *workers_[static_cast<std::size_t>((thief + step) % worker_count())];
            std::lock_guard lock(victim.queue_mutex);
            if (victim.queue.empty()) continue;
            Job* job = victim.queue.back();
            victim.queue.pop_back();
            return job;
        }
        return nullptr;
    }

    // Sleeps in short slices so that a stop never waits for a whole back-off.
    void back_off(f64 seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<f64>(seconds);
        while (!exit_requested() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void run(s64 index, const Context_Handover& handover) {
        adopt_context(handover);
        context().temporary_storage.set_block_size(settings_.temporary_storage_bytes);
        Worker& worker = *workers_[static_cast<std::size_t>(index)];
        run_jobs(index, worker);
        worker.ended.store(true, std::memory_order_release);
    }

    void run_jobs(s64 index, Worker& worker) {
        f64 retry_delay = WORKER_POOL_RETRY_FIRST_SECONDS;
        while (!exit_requested()) {
            Job* job = take_own(worker);
            if (!job && settings_.work_stealing) job = steal(index);
            if (!job) {
                worker.idle.store(true);
                job = take_own(worker);
                if (!job && settings_.work_stealing) job = steal(index);
                if (!job) {
                    worker.wake.acquire();
                    worker.idle.store(false);
                    continue;
                }
                worker.idle.store(false);
            }
            worker.running.store(job, std::memory_order_release);
            const WORKER_POOL_STATUS status = settings_.procedure(*this, index, job);
            worker.running.store(nullptr, std::memory_order_release);
            if (status == WORKER_POOL_STATUS::RETRY_LATER) {
                {
                    std::lock_guard lock(worker.queue_mutex);
                    worker.queue.push_front(job);
                }
                back_off(retry_delay);
                retry_delay = std::min(retry_delay * 2.0, WORKER_POOL_RETRY_MAX_SECONDS);
                continue;
            }
            retry_delay = WORKER_POOL_RETRY_FIRST_SECONDS;
            std::lock_guard lock(worker.completed_mutex);
            worker.completed.push_back(job);
        }
    }

    Settings settings_;
    std::vector<std::unique_ptr<Worker>> workers_;
    s64 next_worker_ = 0;
    std::atomic<bool> exit_requested_{false};
    bool created_ = false;
    bool started_ = false;
    bool abandoned_ = false;
};
