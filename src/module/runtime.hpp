#pragma once
// Start, sizing and teardown of the Kokkos runtime that every kernel of the module runs on.
//
// The runtime is started once per process, at import. Unless the user chose a thread count
// through KOKKOS_NUM_THREADS or OMP_NUM_THREADS, the count is capped by the tightest cgroup
// CPU quota of the process, so a container limited to 2 CPUs on a 64-core host does not start
// 64 OpenMP threads that then fight over two CPUs.

#include <optional>
#include <string>

namespace pnm::runtime {

// The cgroup path of this process for a controller key ("" selects the version 2 line whose
// controller field is empty; any other key matches a field containing it), or "".
std::string cgroup_path(const std::string& membership_file, const std::string& key);

// The smallest positive CPU count that a quota file on the process's cgroup paths allows,
// over every level of both hierarchies (version 2 first), or 0 when no quota applies.
int cgroup_cpu_limit(const std::string& root, const std::string& membership_file);

// The rule that turns the affinity count, the cgroup limit and a second affinity query into
// the thread count: set only when a quota is tighter than the affinity mask.
// A negative affinity stands for a failed query.
std::optional<int> choose_num_threads(int affinity, int cgroup_limit, int second_affinity);

// The thread count to start the runtime with, or nothing to keep the runtime's default.
std::optional<int> default_num_threads();

// True when KOKKOS_NUM_THREADS or OMP_NUM_THREADS is set to a non-empty string.
bool thread_count_set_by_environment();

// Starts the runtime, on the driver thread, unless something in the process already did.
void start();

// Finalises the runtime once, on the driver thread, after asking running and waiting calls
// to stop; later calls do nothing. Never throws.
void teardown() noexcept;

// Throws std::runtime_error when the runtime has been torn down: kernels must not run then.
void require_running();

}  // namespace pnm::runtime
