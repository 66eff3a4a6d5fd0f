#pragma once
// The driver thread: the one thread of the process on which every Kokkos call runs (start,
// kernels, teardown), one job at a time in the order they were submitted.
//
// Why a thread of its own: an OpenMP thread pool belongs to the thread that started it. A
// child made by fork() inherits the pool's bookkeeping but not its threads, so a parallel
// region started there by the forking thread waits forever for threads that do not exist.
// Here no thread that a child inherits ever owns a pool: the child drops the parent's driver
// thread (it does not exist in the child) and starts one of its own at its first job, whose
// first parallel region builds a new pool.
//
// A job can be asked to stop; it then throws Interrupted at its next interruption point.
// The drivers pass one after every fence, so a stop takes effect between kernel launches and
// in every iterative loop, and the Views of the driver are released as the exception unwinds.

#include <chrono>
#include <functional>
#include <stdexcept>

namespace pnm {

// Thrown at an interruption point of a job that was asked to stop; the message says why.
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws Interrupted when the job running on this thread has been asked to stop. Does
// nothing on any other thread, so the drivers also run as plain functions (unit tests).
void interruptionPoint();

namespace driver {

// Runs `job` on the driver thread and returns once it has finished, rethrowing whatever it
// threw. While waiting, the calling thread calls `poll` every `interval` (outside any lock
// of this module); when `poll` returns true, the job is asked to stop and `poll` is not
// called again. `poll` must not throw. Must not be called from a job.
void run(const std::function<void()>& job, const std::function<bool()>& poll = {},
         std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// The same for a job that needs no runtime (the file reader): it runs on a thread started
// for it, at once and beside the driver thread's jobs, and can be stopped the same way.
// stopAll() and shutdown() do not concern it. Must not be called from a job.
void runAside(const std::function<void()>& job, const std::function<bool()>& poll = {},
              std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Asks the running job and every waiting one to stop; they throw Interrupted(reason).
void stopAll(const char* reason);

// Lets the jobs submitted so far finish, then ends and joins the driver thread; a later
// run() throws std::runtime_error(reason). Does nothing when no job ever ran.
void shutdown(const char* reason);

// Around a fork() made by Python: holdForFork waits until no job runs and keeps the next one
// from starting, so that the child inherits no lock held in the middle of a kernel;
// releaseAfterFork lets jobs run again. Both do nothing when no job ever ran.
void holdForFork();
void releaseAfterFork();

}  // namespace driver
}  // namespace pnm
