#include "module/driver_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pnm {
namespace driver {
namespace {

// One submitted job. It lives on the stack of the thread that submitted it, which waits until
// `done` before it returns.
struct Job {
  const std::function<void()>* work = nullptr;
  std::atomic<bool> stop{false};
  std::string reason;  // written once, before stop is set
  bool done = false;   // guarded by the mutex of its waiter (State::mutex on the driver thread)
  std::exception_ptr error;
};

thread_local Job* currentJob = nullptr;

void request(Job& job, const char* reason) {
  if (job.stop.load(std::memory_order_relaxed)) return;
  job.reason = reason;
  job.stop.store(true, std::memory_order_release);
}

// Runs the job as the current job of this thread; what it throws goes into job.error.
void runAsCurrent(Job& job) {
  currentJob = &job;
  try {
    interruptionPoint();  // a job stopped while it waited does not start
    (*job.work)();
  } catch (...) {
    job.error = std::current_exception();
  }
  currentJob = nullptr;
}

// A thread that, like the OpenMP threads it may start, blocks every asynchronous signal, so
// that signals reach the application's own threads (Python handles them in its main
// thread) rather than a thread in the middle of a kernel or a read.
template <class Body>
std::thread startWithoutSignals(Body&& body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::forward<Body>(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The threads it starts inherit the name, so all of them show as the module's.
  pthread_setname_np(thread.native_handle(), "pnm");
  return thread;
}

// Waits, under `lock`, until the job is done, calling `poll` every `interval` with the lock
// released; when it returns true, the job is asked to stop and `stopped` is called (under
// the lock), and poll is not called again.
template <class Stopped>
void waitPolling(std::unique_lock<std::mutex>& lock, std::condition_variable& finished, Job& job,
                 const std::function<bool()>& poll, std::chrono::milliseconds interval,
                 Stopped&& stopped) {
  bool polling = static_cast<bool>(poll);
  const auto isDone = [&] { return job.done; };
  while (!job.done) {
    if (!polling) {
      finished.wait(lock, isDone);
      break;
    }
    if (finished.wait_for(lock, interval, isDone)) break;
    lock.unlock();
    const bool stop = poll();
    lock.lock();
    if (stop) {
      request(job, "interrupted");
      polling = false;
      stopped();
    }
  }
}

// The driver thread and its queue. One per process, never destroyed while the process uses
// it, so that a pointer to it stays valid; shutdown() only ends the thread.
struct State {
  std::mutex mutex;  // guards queue, running, the done flags, quit and closed
  std::condition_variable wake;      // the driver thread waits here for work
  std::condition_variable finished;  // submitters wait here for their job
  std::deque<Job*> queue;
  Job* running = nullptr;
  bool quit = false;
  std::string closed;  // after shutdown(): why no job runs any more
  std::mutex runLock;  // held while a job runs; holdForFork takes it
  std::thread thread;

  State() : thread(startWithoutSignals([this] { loop(); })) {}

  ~State() { end("the driver thread has ended"); }

  // Lets the queued jobs finish, then joins the thread.
  void end(const char* reason) {
    {
      std::lock_guard lock(mutex);
      if (closed.empty()) closed = reason;
      quit = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return quit || !queue.empty(); });
      if (queue.empty()) return;
      Job* job = queue.front();
      queue.pop_front();
      running = job;
      lock.unlock();
      {
        std::lock_guard hold(runLock);
        runAsCurrent(*job);
      }
      lock.lock();
      running = nullptr;
      job->done = true;
      finished.notify_all();
    }
  }
};

// The state of this process. fork() keeps the registry consistent: the handlers below hold
// its mutex across the fork, and the child drops the parent's state.
std::mutex registryMutex;
std::unique_ptr<State> current;
State* heldForFork = nullptr;

void lockRegistry() { registryMutex.lock(); }
void unlockRegistry() { registryMutex.unlock(); }
void dropParentState() {
  // The parent's driver thread does not exist here and its mutexes may be locked. The state
  // is abandoned, not destroyed: destroying it would join a thread that is not there.
  static_cast<void>(current.release());
  heldForFork = nullptr;
  registryMutex.unlock();
}

State& state() {
  static const int registered = pthread_atfork(lockRegistry, unlockRegistry, dropParentState);
  static_cast<void>(registered);
  std::lock_guard lock(registryMutex);
  if (!current) current = std::make_unique<State>();
  return *current;
}

// The state of this process if it has one. The pointer stays valid: a state is never
// destroyed while its process runs.
State* existingState() {
  std::lock_guard lock(registryMutex);
  return current.get();
}

}  // namespace

void run(const std::function<void()>& work, const std::function<bool()>& poll,
         std::chrono::milliseconds interval) {
  if (currentJob != nullptr) throw std::logic_error("driver::run called from a job");
  State& s = state();
  Job job;
  job.work = &work;
  std::unique_lock lock(s.mutex);
  if (!s.closed.empty()) throw std::runtime_error(s.closed);
  s.queue.push_back(&job);
  s.wake.notify_one();
  waitPolling(lock, s.finished, job, poll, interval, [&] {
    // A job still waiting for another one to finish is taken out of the queue: the caller
    // need not wait for a job it will never use.
    if (const auto queued = std::find(s.queue.begin(), s.queue.end(), &job);
        queued != s.queue.end()) {
      s.queue.erase(queued);
      throw Interrupted(job.reason);
    }
  });
  if (job.error) std::rethrow_exception(job.error);
}

void runAside(const std::function<void()>& work, const std::function<bool()>& poll,
              std::chrono::milliseconds interval) {
  if (currentJob != nullptr) throw std::logic_error("driver::runAside called from a job");
  Job job;
  job.work = &work;
  std::mutex mutex;  // guards job.done
  std::condition_variable finished;
  std::thread thread = startWithoutSignals([&] {
    runAsCurrent(job);
    std::lock_guard lock(mutex);
    job.done = true;
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    waitPolling(lock, finished, job, poll, interval, [] {});
  }
  thread.join();
  if (job.error) std::rethrow_exception(job.error);
}

void stopAll(const char* reason) {
  State* s = existingState();
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex);
  if (s->running != nullptr) request(*s->running, reason);
  for (Job* job : s->queue) request(*job, reason);
}

void shutdown(const char* reason) {
  if (State* s = existingState()) s->end(reason);
}

void holdForFork() {
  State* s = existingState();
  if (s == nullptr) return;
  s->runLock.lock();
  std::lock_guard registry(registryMutex);
  heldForFork = s;
}

void releaseAfterFork() {
  std::lock_guard registry(registryMutex);
  State* s = heldForFork;
  heldForFork = nullptr;
  // In the child the held state has been dropped, and heldForFork cleared, already.
  if (s != nullptr) s->runLock.unlock();
}

}  // namespace driver

void interruptionPoint() {
  const driver::Job* job = driver::currentJob;
  if (job != nullptr && job->stop.load(std::memory_order_acquire)) throw Interrupted(job->reason);
}

}  // namespace pnm
