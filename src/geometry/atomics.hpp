#pragma once
// Lock-free helpers shared by the union-find and relabelling kernels.

#include <Kokkos_Core.hpp>

namespace pnm {

// Lowers *slot to value unless it already holds something smaller: a compare-and-swap loop
// that retries with whatever value a competing thread left. Entries only ever decrease,
// so the loop ends after at most as many retries as there are competing writers.
template <class T>
KOKKOS_INLINE_FUNCTION void atomicLower(T* slot, T value) {
  T seen = Kokkos::atomic_load(slot);
  while (value <= seen) {
    const T found = Kokkos::atomic_compare_exchange(slot, seen, value);
    if (found == seen) return;
    seen = found;
  }
}

// Follows parent links until an entry points to itself. Entries are read with relaxed
// atomic loads because other threads lower them concurrently; a stale read only yields an
// ancestor that is still on the path to the current root.
template <class View>
KOKKOS_INLINE_FUNCTION typename View::value_type findRoot(const View& parent,
                                                          typename View::value_type v) {
  for (;;) {
    const auto p = Kokkos::atomic_load(&parent(v));
    if (p == v) return v;
    v = p;
  }
}

}  // namespace pnm
