#include "module/runtime.hpp"

#include <Kokkos_Core.hpp>

#include "module/driver_thread.hpp"

#include <sched.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pnm::runtime {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Decimal with leading-number semantics: "250000\n" -> 250000, "-1" -> -1, "max" -> 0.
std::int64_t leading_number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

int cpus_for_quota(std::int64_t quota, std::int64_t period) {
  return static_cast<int>((quota + period - 1) / period);
}

void lower_limit(int& limit, int n) {
  if (n > 0 && (limit == 0 || n < limit)) limit = n;
}

void cut_last_component(std::string& dir) {
  const auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

int cgroup_v2_cpus(const std::string& root, const std::string& dir) {
  std::istringstream line(first_line(root + dir + "/cpu.max"));
  std::string word;
  std::int64_t period = 0;
  if (!(line >> word >> period) || word == "max" || period <= 0) return 0;
  const std::int64_t quota = leading_number(word);
  return quota > 0 ? cpus_for_quota(quota, period) : 0;
}

int cgroup_v1_cpus(const std::string& root, const std::string& dir) {
  const std::string base = root + "/cpu" + dir;
  const std::int64_t quota = leading_number(first_line(base + "/cpu.cfs_quota_us"));
  const std::int64_t period = leading_number(first_line(base + "/cpu.cfs_period_us"));
  return quota > 0 && period > 0 ? cpus_for_quota(quota, period) : 0;
}

int affinity_cpu_count() {
  cpu_set_t set;  // 128 bytes: room for 1,024 CPUs
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  return CPU_COUNT(&set);
}

bool env_non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

constexpr const char* finalized_message =
    "the Kokkos runtime has been finalized (finalize() or interpreter exit); "
    "_pnm cannot run kernels again in this process";

// Kokkos prints a four-line note at its start when OMP_PROC_BIND is unset. With neither
// OMP_PROC_BIND nor OMP_PLACES set, the OpenMP runtime leaves its threads unbound, its
// default and a sound one for a library inside someone else's process, so Kokkos is told
// exactly that for the duration of its start. The OpenMP runtime read its environment when
// it was loaded, before this module ran, so nothing but the note changes; the variable is
// removed again afterwards and every other warning of Kokkos still shows.
void initialize_quietly(const Kokkos::InitializationSettings& settings) {
  const bool unbound =
      std::getenv("OMP_PROC_BIND") == nullptr && std::getenv("OMP_PLACES") == nullptr;
  if (unbound) ::setenv("OMP_PROC_BIND", "false", 0);
  try {
    Kokkos::initialize(settings);
  } catch (...) {
    if (unbound) ::unsetenv("OMP_PROC_BIND");
    throw;
  }
  if (unbound) ::unsetenv("OMP_PROC_BIND");
}

}  // namespace

std::string cgroup_path(const std::string& membership_file, const std::string& key) {
  std::ifstream in(membership_file);
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = key.empty() ? controllers.empty()
                                   : controllers.find(key) != std::string::npos;
    if (match) return line.substr(second + 1);
  }
  return {};
}

int cgroup_cpu_limit(const std::string& root, const std::string& membership_file) {
  int limit = 0;
  for (std::string dir = cgroup_path(membership_file, "");; cut_last_component(dir)) {
    lower_limit(limit, cgroup_v2_cpus(root, dir));
    if (dir.empty()) break;
  }
  for (std::string dir = cgroup_path(membership_file, "cpu");; cut_last_component(dir)) {
    lower_limit(limit, cgroup_v1_cpus(root, dir));
    if (dir.empty()) break;
  }
  return limit;
}

std::optional<int> choose_num_threads(int affinity, int cgroup_limit, int second_affinity) {
  int n = cgroup_limit;
  if (affinity > 0 && (n < 1 || n >= affinity)) n = affinity;
  if (second_affinity < 0) return std::nullopt;
  if (n < 1) n = 1;
  if (n < second_affinity) return n;
  return std::nullopt;
}

std::optional<int> default_num_threads() {
  const int affinity = affinity_cpu_count();
  const int limit = cgroup_cpu_limit("/sys/fs/cgroup", "/proc/self/cgroup");
  return choose_num_threads(affinity < 0 ? 0 : affinity, limit, affinity_cpu_count());
}

bool thread_count_set_by_environment() {
  return env_non_empty("KOKKOS_NUM_THREADS") || env_non_empty("OMP_NUM_THREADS");
}

void start() {
  if (Kokkos::is_initialized()) return;
  // An empty KOKKOS_NUM_THREADS means "not set" here, but the library would refuse it as
  // a malformed number and abort the process; drop it so the library sees it as unset too.
  if (const char* value = std::getenv("KOKKOS_NUM_THREADS"); value != nullptr && value[0] == '\0')
    ::unsetenv("KOKKOS_NUM_THREADS");
  Kokkos::InitializationSettings settings;
  if (!thread_count_set_by_environment()) {
    if (const auto n = default_num_threads()) settings.set_num_threads(*n);
  }
  driver::run([&] { initialize_quietly(settings); });
}

void teardown() noexcept {
  if (!Kokkos::is_initialized() || Kokkos::is_finalized()) return;
  try {
    driver::stopAll(finalized_message);
    driver::run([] {
      if (Kokkos::is_initialized() && !Kokkos::is_finalized()) Kokkos::finalize();
    });
    driver::shutdown(finalized_message);
  } catch (...) {
    // Teardown runs at interpreter exit and must not throw; a runtime that cannot be
    // finalised is left to the end of the process.
  }
}

void require_running() {
  if (!Kokkos::is_initialized() || Kokkos::is_finalized())
    throw std::runtime_error(finalized_message);
}

}  // namespace pnm::runtime
