// The driver thread without the Kokkos runtime: jobs run on a thread of their own, one at a
// time, and hand back their exceptions; a stop request ends a job at its next interruption
// point, or before it starts; a job aside runs at once on a thread started for it; a forked
// child starts a driver thread of its own.
#include <doctest/doctest.h>

#include "module/driver_thread.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

using pnm::Interrupted;
using pnm::interruptionPoint;
namespace driver = pnm::driver;

TEST_CASE("a job runs on the driver thread and hands back its exception") {
  std::thread::id ranOn;
  driver::run([&] { ranOn = std::this_thread::get_id(); });
  CHECK(ranOn != std::thread::id());
  CHECK(ranOn != std::this_thread::get_id());

  std::thread::id again;
  driver::run([&] { again = std::this_thread::get_id(); });
  CHECK(again == ranOn);

  CHECK_THROWS_WITH_AS(driver::run([] { throw std::invalid_argument("bad"); }), "bad",
                       std::invalid_argument);
}

TEST_CASE("interruption points do nothing outside a stopped job") {
  CHECK_NOTHROW(interruptionPoint());
  CHECK_NOTHROW(driver::run([] { interruptionPoint(); }));
}

TEST_CASE("a stop request ends the job at its next interruption point") {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> points{0};
  const auto job = [&] {
    for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      interruptionPoint();
      ++points;
    }
  };
  // Asked for once the job runs: a stop asked for before it starts keeps it from starting
  // (the next test case), which is not what this one checks.
  const auto stop = [&] { return points.load() > 0; };
  CHECK_THROWS_WITH_AS(driver::run(job, stop, std::chrono::milliseconds(1)), "interrupted",
                       Interrupted);
  CHECK(points.load() > 0);

  // The driver thread goes on with the next job as usual.
  int ran = 0;
  driver::run([&] { ++ran; });
  CHECK(ran == 1);
}

TEST_CASE("a job stopped while it waits for another one does not start") {
  std::atomic<bool> started{false}, release{false};
  std::thread first([&] {
    driver::run([&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!started) std::this_thread::yield();
  // The stop is asked for about 1 ms after submitting, well before the first job ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  bool ran = false;
  CHECK_THROWS_AS(driver::run([&] { ran = true; }, [] { return true; },
                              std::chrono::milliseconds(1)),
                  Interrupted);
  CHECK_FALSE(ran);
  releaser.join();
  first.join();
}

TEST_CASE("a job aside runs beside the driver thread's job and stops like one") {
  using Clock = std::chrono::steady_clock;
  std::thread::id driverThread;
  std::atomic<bool> driverBusy{false}, release{false};
  std::thread busy([&] {
    driver::run([&] {
      driverThread = std::this_thread::get_id();
      driverBusy = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!driverBusy) std::this_thread::yield();

  // It does not wait for the driver thread's job, and runs on a thread of its own.
  std::thread::id ranOn;
  driver::runAside([&] { ranOn = std::this_thread::get_id(); });
  CHECK(ranOn != std::thread::id());
  CHECK(ranOn != std::this_thread::get_id());
  CHECK(ranOn != driverThread);
  release = true;
  busy.join();

  CHECK_THROWS_WITH_AS(driver::runAside([] { throw std::invalid_argument("bad"); }), "bad",
                       std::invalid_argument);
  std::atomic<int> points{0};
  const auto job = [&] {
    for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      interruptionPoint();
      ++points;
    }
  };
  CHECK_THROWS_WITH_AS(
      driver::runAside(job, [&] { return points.load() > 0; }, std::chrono::milliseconds(1)),
      "interrupted", Interrupted);
}

TEST_CASE("a forked child starts a driver thread of its own") {
  std::thread::id parentDriver;
  driver::run([&] { parentDriver = std::this_thread::get_id(); });

  driver::holdForFork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    driver::releaseAfterFork();
    ::alarm(20);  // a hang ends the child with SIGALRM instead of hanging the test
    bool ranOnDriver = false;
    driver::run([&] { ranOnDriver = std::this_thread::get_id() != std::thread::id(); });
    ::_exit(ranOnDriver ? 0 : 1);
  }
  driver::releaseAfterFork();
  REQUIRE(pid > 0);
  int status = 0;
  REQUIRE(::waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 0);

  std::thread::id after;
  driver::run([&] { after = std::this_thread::get_id(); });
  CHECK(after == parentDriver);
}
