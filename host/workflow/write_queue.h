/*
 * write_queue.h - a run's files written on a thread of their own while the
 * stages go on.
 *
 * A stage's result is final once the stage has finished, so its picture and
 * map file can be encoded and compressed beside the next stage instead of
 * before it.  Jobs run in the order they were handed over, one at a time,
 * each after the one before it has ended: a job posted after one that
 * fails is then never started, so a failed run leaves just the files a run
 * written in line would have left (running the last jobs side by side at
 * the end saved a few milliseconds and let a later file be written after
 * an earlier one had failed).  The failure is thrown again on the caller's
 * thread by the next check.
 * The writer thread's OpenMP team is one thread, so a write never competes
 * with a stage's team for the cores.
 */
#ifndef QUINDOR_WORKFLOW_WRITE_QUEUE_H
#define QUINDOR_WORKFLOW_WRITE_QUEUE_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quindor {

class WriteQueue {
 public:
  WriteQueue();
  // Waits for the jobs handed over; a failure then is dropped (the caller
  // is already on its way out with an error of its own, or has checked).
  ~WriteQueue();
  WriteQueue(const WriteQueue &) = delete;
  WriteQueue &operator=(const WriteQueue &) = delete;

  // Throws the first failure if there was one; otherwise `job` runs after
  // every job posted before it.  What the job reads must stay as it is
  // until it has run: give it copies of what the caller changes later.
  void post(std::function<void()> job);
  // Throws the first failure of a job, if any.
  void check();
  // Waits until every job has run, then check().
  void finish();

 private:
  void work();
  // Runs the first job waiting (dropping it after a failure).  `lock`
  // holds mutex_ before and after.
  void run_next(std::unique_lock<std::mutex> &lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quindor

#endif
