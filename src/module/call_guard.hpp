#pragma once
// How a bound function runs its driver: on the driver thread (module/driver_thread.hpp),
// after the arguments have been converted and before the results are built, with the
// interpreter lock released so that other Python threads run meanwhile. Calls from several
// threads are serialised by the driver thread and give the results of serial calls.
//
// While it waits, the calling thread checks Python's pending signals about every 50 ms. When
// a signal handler raises (Ctrl-C raises KeyboardInterrupt), the driver is asked to stop; it
// ends at its next interruption point, and the Python exception is raised once it has.
//
// The driver runs without the interpreter lock: it must not touch any Python object. It may
// read the memory of argument arrays, which the caller's references keep alive.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace pnm::bind {

// Where a job runs: on the driver thread, once the runtime is checked to be running (every
// kernel), or on a thread of its own beside it (work that needs no runtime: the file
// reader, which also runs after finalize()).
enum class RunOn { driverThread, ownThread };

// `on_poll`, when given, is called on the waiting thread with the interpreter lock held at
// every poll (to report progress, say); a Python exception it raises stops the job as a
// signal handler's does and is raised once the job has stopped.
void run_released(const std::function<void()>& job, RunOn where = RunOn::driverThread,
                  const std::function<void()>& on_poll = {});

template <class Job>
auto run_released_returning(Job&& job, RunOn where, const std::function<void()>& on_poll = {}) {
  using Result = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<Result>) {
    run_released(job, where, on_poll);
  } else {
    std::optional<Result> result;
    run_released([&] { result.emplace(job()); }, where, on_poll);
    return std::move(*result);
  }
}

template <class Driver>
auto run_driver(Driver&& driver, const std::function<void()>& on_poll = {}) {
  return run_released_returning(driver, RunOn::driverThread, on_poll);
}

// The same for a job that needs no runtime, on a thread of its own.
template <class Job>
auto run_aside(Job&& job) {
  return run_released_returning(job, RunOn::ownThread);
}

// Makes a fork() from Python wait until no driver runs (os.register_at_fork), so that the
// child inherits the runtime in a consistent state.
void install_fork_hooks();

}  // namespace pnm::bind
