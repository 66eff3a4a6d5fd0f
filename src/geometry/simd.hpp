#pragma once
// Explicit SIMD for the kernels, which are built at -O2: the compiler leaves plain loops
// scalar there, so kernels that gain from SIMD spell their lanes out as GCC vectors.

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace pnm {

// A group of values, one per lane, as a GCC vector of 32 bytes (one AVX2 register, two
// SSE2 ones): its operators work lane by lane and compile to SIMD instructions of the
// target. Helpers take them by reference and return none: the ABI of passing one by value
// differs between the two targets that a PNM_SIMD_CLONES function is compiled for.
template <class T>
struct LanesOf {
  typedef T type __attribute__((vector_size(32)));
};
template <class T>
using Lanes = typename LanesOf<T>::type;
template <class T>
inline constexpr int laneCount = int(32 / sizeof(T));

// Four values of T as one GCC vector: the 32-bit values that go with the four lanes of
// Lanes<std::int64_t>.
template <class T>
struct QuadOf {
  typedef T type __attribute__((vector_size(4 * sizeof(T))));
};
template <class T>
using Quad = typename QuadOf<T>::type;

#if defined(__x86_64__) && defined(__GNUC__)
// A second copy for processors with AVX2, twice the lanes per instruction, picked when the
// module is loaded. Integer and IEEE results are the same in both (no contraction).
#define PNM_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PNM_SIMD_CLONES
#endif

}  // namespace pnm
