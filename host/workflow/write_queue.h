/*
 * write_queue.h - a run's files written on a thread of their own while the
 * stages go on.
 *
 * A stage's result is final once the stage has finished, so its picture and
 * map file can be encoded and compressed beside the next stage instead of
 * before it.  Jobs run one at a time, in the order they were handed over,
 * so the files appear in the same order as when they were written in line;
 * after a job has failed the ones behind it are dropped, as a run written
 * in line would have stopped there, and the failure is thrown again on the
 * caller's thread by the next check.  The thread's OpenMP team is one
 * thread, so a write never competes with a stage's team for the cores.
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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quindor

#endif
