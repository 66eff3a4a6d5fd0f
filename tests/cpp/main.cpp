// Test runner of the C++ unit tests. The tests here exercise plain host code (cgroup sizing,
// grid arithmetic, the driver thread) and do not start the Kokkos runtime; a test that launches kernels would
// initialise it here, around doctest's run, with a Kokkos::ScopeGuard.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
