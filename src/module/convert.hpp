#pragma once
// Conversions shared by every binding: NumPy arrays and Python sequences in, host vectors
// and NumPy arrays out. Arrays come in by copy (one block each) and go out without a copy:
// a returned array owns the driver's vector through a capsule, so it stays valid after the
// Kokkos runtime is gone.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pnm::bind {

namespace nb = nanobind;

using SdfArray = nb::ndarray<float, nb::c_contig>;
using FieldArray = nb::ndarray<double, nb::c_contig>;
using LabelArray = nb::ndarray<const std::int32_t, nb::c_contig>;
using IntResult = nb::ndarray<nb::numpy, std::int32_t>;
using DoubleResult = nb::ndarray<nb::numpy, double>;
using LongResult = nb::ndarray<nb::numpy, std::int64_t>;
using BoolResult = nb::ndarray<nb::numpy, bool>;

struct HostSdf {
  std::vector<float> values;
  std::array<int, 3> dims;  // {Nx, Ny, Nz}
  std::int64_t size() const { return std::int64_t(dims[0]) * dims[1] * dims[2]; }
};

// SDF form: the (Nz, Ny, Nx) float32 array as a flat x-fastest vector and its extents.
// Refuses an SDF holding NaN: a NaN voxel would otherwise pass the peak and walk tests.
HostSdf ndarray_to_vector(const SdfArray& sdf);

// Field form: a float64 array that must have the SDF's shape, or one face more along
// face_axis (0 = x, 1 = y, 2 = z) when that is not -1: the velocity or openness of a
// non-periodic axis.
std::vector<double> ndarray_to_vector(const FieldArray& field, const std::array<int, 3>& dims,
                                      const char* name, int face_axis = -1);

// Refuses an (Nz, Ny, Nx) SDF of more than 2,147,483,647 voxels before anything is copied:
// the segmentation stores flat voxel indices as int32. A no-op for other dimensionalities,
// which the SDF conversion then refuses with its own message.
void require_int32_voxel_count(const SdfArray& sdf);

// The first three elements of a z-y-x triple, reversed into x-y-z order. A sequence with
// fewer than three elements is refused with a RuntimeError naming the parameter.
std::array<double, 3> triple_xyz(const std::vector<double>& zyx, const char* name);
std::array<float, 3> triple_xyz_f32(const std::vector<double>& zyx, const char* name);

// The periodic_zyx argument exactly as the caller gave it; periodic_xyz() validates it. The
// binding library accepts any object for it, so a wrong value is refused with a message
// that says what is expected rather than with a generic signature mismatch.
struct PeriodicArg {
  nb::object value;
};

// One bool for all three axes, or three (z, y, x), returned in x, y, z order. Python bools
// and NumPy bools are accepted; anything else raises TypeError naming the parameter.
std::array<bool, 3> periodic_xyz(const PeriodicArg& arg, const char* name = "periodic_zyx");

// Moves a heap-owned object into a capsule that deletes it.
template <class T>
nb::capsule owner_of(std::unique_ptr<T> object) {
  nb::capsule owner(object.get(), [](void* p) noexcept { std::unique_ptr<T>(static_cast<T*>(p)); });
  object.release();
  return owner;
}

// Labels form: int32 (Nz, Ny, Nx) over the vector, which must hold Nx*Ny*Nz elements.
IntResult vector_to_ndarray(std::vector<int>&& labels, const std::array<int, 3>& dims);
// Pairs form: int32 (M, 2), M = half the vector's length.
IntResult vector_to_ndarray(std::vector<int>&& pairs);
// Integer table form: int32 (N / columns, columns).
IntResult vector_to_ndarray(std::vector<int>&& values, std::size_t columns);
// Counts form: int64 (N,).
LongResult vector_to_ndarray(std::vector<std::int64_t>&& counts);
// Flag table form: bool (N / columns, columns) over bytes that hold 0 or 1.
BoolResult vector_to_ndarray(std::vector<std::uint8_t>&& flags, std::size_t columns);
// Values form: float64 (N,).
DoubleResult vector_to_ndarray(std::vector<double>&& values);
// Table form: float64 (N / columns, columns).
DoubleResult vector_to_ndarray(std::vector<double>&& values, std::size_t columns);

}  // namespace pnm::bind

namespace nanobind::detail {

template <>
struct type_caster<pnm::bind::PeriodicArg> {
  NB_TYPE_CASTER(pnm::bind::PeriodicArg, const_name("bool | collections.abc.Sequence[bool]"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    value.value = borrow(src);
    return true;
  }

  static handle from_cpp(const pnm::bind::PeriodicArg& arg, rv_policy, cleanup_list*) noexcept {
    return arg.value.inc_ref();
  }
};

}  // namespace nanobind::detail
