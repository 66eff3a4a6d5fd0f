#include "module/call_guard.hpp"

#include <nanobind/nanobind.h>

#include "module/driver_thread.hpp"
#include "module/runtime.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

// Reaches Python as MemoryError with this message: the binding library maps std::bad_alloc
// and its subclasses there.
struct OutOfMemory : std::bad_alloc {
  explicit OutOfMemory(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// Kokkos reports a View it cannot allocate as a std::runtime_error (a subclass of it in
// newer versions) whose message has this form; nothing else in a driver says so.
std::optional<std::string> allocation_failure(const std::runtime_error& error) {
  constexpr std::string_view prefix = "Kokkos ERROR: ";
  const std::string_view message = error.what();
  if (!message.starts_with(prefix) || message.find("failed to allocate") == std::string_view::npos)
    return std::nullopt;
  return "out of memory: " + std::string(message.substr(prefix.size()));
}

}  // namespace

void run_released(const std::function<void()>& job, RunOn where,
                  const std::function<void()>& on_poll) {
  // Declared before the lock is released, so that it is destroyed with the lock held.
  std::optional<nb::python_error> raised;
  {
    nb::gil_scoped_release released;
    const auto poll = [&]() noexcept {
      nb::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        raised.emplace();  // takes the pending exception
        return true;
      }
      if (!on_poll) return false;
      try {
        on_poll();
      } catch (nb::python_error& error) {
        raised.emplace(std::move(error));
        return true;
      }
      return false;
    };
    try {
      if (where == RunOn::ownThread)
        driver::runAside(job, poll);
      else
        driver::run(
            [&] {
              runtime::require_running();
              job();
            },
            poll);
    } catch (const Interrupted&) {
      if (!raised) throw;
    } catch (const std::runtime_error& error) {
      if (raised) throw;
      if (auto message = allocation_failure(error)) throw OutOfMemory(std::move(*message));
      throw;
    }
  }
  // A job that finished before it reached an interruption point is still interrupted:
  // the handler has run and its exception must reach the caller.
  if (raised) throw std::move(*raised);
}

void install_fork_hooks() {
  nb::module_::import_("os").attr("register_at_fork")(
      "before"_a = nb::cpp_function([] {
        nb::gil_scoped_release released;
        driver::holdForFork();
      }),
      "after_in_parent"_a = nb::cpp_function([] { driver::releaseAfterFork(); }),
      "after_in_child"_a = nb::cpp_function([] { driver::releaseAfterFork(); }));
}

}  // namespace pnm::bind
