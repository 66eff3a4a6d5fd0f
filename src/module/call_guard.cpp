#include "module/call_guard.hpp"

#include <nanobind/nanobind.h>

#include "module/driver_thread.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {

void run_released(const std::function<void()>& driver, const std::function<void()>& on_poll) {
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
      driver::run(
          [&] {
            runtime::require_running();
            driver();
          },
          poll);
    } catch (const Interrupted&) {
      if (!raised) throw;
    }
  }
  // A driver that finished before it reached an interruption point is still interrupted:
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
