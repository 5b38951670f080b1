/*
 * write_queue.cpp - the run's writer thread (see write_queue.h).
 */
#include "write_queue.h"

#include <omp.h>

#include <utility>

namespace quindor {

// thread_ is the last member declared, so the mutex, queue and flags exist before work() starts
// using them.
WriteQueue::WriteQueue() : thread_([this] { work(); }) {}

WriteQueue::~WriteQueue() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set under the mutex so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteQueue::post(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The stored failure is not cleared, so each later post, check or finish throws it again.
    if (failure_) std::rethrow_exception(failure_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void WriteQueue::check() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void WriteQueue::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough: a job leaves jobs_ before it runs, and running_ covers that gap.
  changed_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
}

void WriteQueue::work() {
  // Must be called on this thread, as the OpenMP setting belongs to the calling thread.
  omp_set_num_threads(1);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    run_next(lock);
  }
}

void WriteQueue::run_next(std::unique_lock<std::mutex> &lock) {
  std::function<void()> job = std::move(jobs_.front());
  jobs_.pop_front();
  if (failure_) {  // dropped behind a failed one
    changed_.notify_all();
    return;
  }
  ++running_;
  // Released while the job runs, so callers can post and check meanwhile.
  lock.unlock();
  std::exception_ptr failed;
  try {
    job();
  } catch (...) {
    failed = std::current_exception();
  }
  job = nullptr;  // what it held goes with it, before anyone is told
  lock.lock();
  --running_;
  if (failed && !failure_) failure_ = failed;
  changed_.notify_all();
}

}  // namespace quindor
