#pragma once
// Conversions shared by every binding: NumPy arrays and Python sequences in, host arrays
// and vectors for the drivers, NumPy arrays out. An argument array is read in place when it
// already has the dtype and layout the drivers read, and converted once otherwise; result
// arrays go out without a copy: a returned array owns the driver's vector through a
// capsule, so it stays valid after the Kokkos runtime is gone.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pnm::bind {

namespace nb = nanobind;

// An array argument as the caller gave it: a NumPy array of any numeric dtype, memory
// layout, byte order and writability (memmaps and broadcast views included), or anything
// else NumPy reads as one without copying (a memoryview, a DLPack tensor). Other objects
// (lists, strings, numbers) and arrays that do not hold numbers (complex, object, text) are
// refused by the binding library with its signature TypeError. The conversions below check
// the dtype and convert. Scalar is the element type the array becomes; the signature shows it.
template <class Scalar>
struct ArrayArg {
  nb::object array;  // a numpy.ndarray
};

// The argument as a NumPy array holding bools, integers or floats, or an invalid object when
// it is none (the caster's test; never raises).
nb::object numeric_array(nb::handle src) noexcept;

using SdfArray = ArrayArg<float>;
using FieldArray = ArrayArg<double>;
using LabelArray = ArrayArg<std::int32_t>;
using IntResult = nb::ndarray<nb::numpy, std::int32_t>;
using DoubleResult = nb::ndarray<nb::numpy, double>;
using LongResult = nb::ndarray<nb::numpy, std::int64_t>;
using BoolResult = nb::ndarray<nb::numpy, bool>;

// A read-only, C-contiguous array in host memory, from which the drivers' Views are filled:
// the caller's own array when it already is one (nothing is copied), otherwise the one
// converted copy, which this record keeps alive. A copy that cannot be allocated raises
// MemoryError.
template <class Scalar>
using HostArray = nb::ndarray<const Scalar, nb::c_contig, nb::device::cpu>;

struct HostSdf {
  HostArray<float> array;
  std::array<int, 3> dims;  // {Nx, Ny, Nz}
  const float* data() const { return array.data(); }
  std::int64_t size() const { return std::int64_t(dims[0]) * dims[1] * dims[2]; }
};

// The shape of an array argument, before any conversion.
struct ArrayShape {
  std::vector<std::int64_t> extents;
  std::size_t ndim() const { return extents.size(); }
  std::int64_t shape(std::size_t axis) const { return extents[axis]; }
  std::int64_t size() const;
};
ArrayShape shape_of(const nb::object& array);

// "(3, 4, 5)", "(24,)", "()": a shape or triple written as Python writes a tuple.
std::string shape_text(const std::vector<std::int64_t>& extents);

// SDF form: the (Nz, Ny, Nx) SDF as float32 and its extents. Floating-point SDFs of other
// dtypes, layouts and byte orders are converted; a bool or integer array (a binary image,
// not distances) is refused with TypeError. A grid of more than 2,147,483,647 voxels is
// refused before anything is converted, and an SDF holding NaN after the conversion: a NaN
// voxel would otherwise pass the peak and walk tests.
HostSdf host_sdf(const SdfArray& sdf);

// Field form: an array that must have the SDF's shape, or one face more along face_axis
// (0 = x, 1 = y, 2 = z) when that is not -1 (the velocity or openness of a non-periodic
// axis), as float64: in place when it already is C-contiguous float64, converted otherwise.
HostArray<double> host_field(const FieldArray& field, const std::array<int, 3>& dims,
                             const char* name, int face_axis = -1);
// host_field's shape check alone, on the extents (z, y, x) of an array given by its shape.
void require_field_shape(const std::vector<std::int64_t>& extents, const std::array<int, 3>& dims,
                         const char* name, int face_axis = -1);

// Label form, in two steps so that shape checks can run in between. Labels must be integers
// (floats and bools are refused with TypeError naming the parameter); integer_labels then
// checks that every value fits int32 (ValueError otherwise) and converts.
void require_integer_labels(const LabelArray& labels, const char* name);
HostArray<std::int32_t> integer_labels(const LabelArray& labels, const char* name);

// The first three elements of a z-y-x triple, reversed into x-y-z order. A sequence with
// fewer than three elements is refused with a RuntimeError naming the parameter.
std::array<double, 3> triple_xyz(const std::vector<double>& zyx, const char* name);
std::array<float, 3> triple_xyz_f32(const std::vector<double>& zyx, const char* name);

// The same, checked: origin_zyx must be finite and spacing_zyx finite and positive once
// narrowed to float32 (so 1e-50 and 1e300 are refused too); finite_xyz checks a double
// triple such as grad_p_zyx. Refusals are ValueError naming the parameter.
std::array<float, 3> origin_xyz(const std::vector<double>& origin_zyx);
std::array<float, 3> spacing_xyz(const std::vector<double>& spacing_zyx);
std::array<double, 3> finite_xyz(const std::vector<double>& zyx, const char* name);

// The periodic_zyx argument exactly as the caller gave it; periodic_xyz() validates it. The
// binding library accepts any object for it, so a wrong value is refused with a message
// that says what is expected rather than with a generic signature mismatch.
struct PeriodicArg {
  static constexpr auto signature = nb::detail::const_name("bool | collections.abc.Sequence[bool]");
  nb::object value;
};

// An argument the binding library passes through as the caller gave it, for the function to
// check itself: a record with an object `value` and the `signature` text the stubs show. A
// record may also have a static `accepts(handle)` test; the binding library then refuses
// what it rejects, with its signature TypeError.
template <class Arg>
concept PassThroughArg = requires(Arg arg) {
  { arg.value } -> std::same_as<nb::object&>;
  Arg::signature;
};

// A bool argument: Python's bool or NumPy's bool scalar (numpy.bool_), as an element of a
// boolean array gives it. Anything else is refused by the binding library with its
// signature TypeError, as a Python bool argument would be.
struct BoolArg {
  static constexpr auto signature = nb::detail::const_name("bool");
  static bool accepts(nb::handle src) noexcept;
  nb::object value;
  bool get() const;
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
// Room for `count` labels that a driver writes in full: no zero fill, which would touch
// every page on one thread before the kernels do.
std::unique_ptr<int[]> label_buffer(std::int64_t count);
// The same form over such a buffer, which the array then owns; an empty array when the
// buffer is null (a grid without voxels).
IntResult labels_to_ndarray(std::unique_ptr<int[]> labels, const std::array<int, 3>& dims);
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

template <class Scalar>
struct type_caster<pnm::bind::ArrayArg<Scalar>> {
  static constexpr auto dtype_name = const_name<std::is_same_v<Scalar, float>>(
      const_name("float32"),
      const_name<std::is_same_v<Scalar, double>>(const_name("float64"), const_name("int32")));
  NB_TYPE_CASTER(pnm::bind::ArrayArg<Scalar>,
                 const_name("numpy.ndarray[dtype=") + dtype_name + const_name("]"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    value.array = pnm::bind::numeric_array(src);
    return value.array.is_valid();
  }

  static handle from_cpp(const pnm::bind::ArrayArg<Scalar>& arg, rv_policy,
                         cleanup_list*) noexcept {
    return arg.array.inc_ref();
  }
};

template <pnm::bind::PassThroughArg Arg>
struct type_caster<Arg> {
  NB_TYPE_CASTER(Arg, Arg::signature)

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if constexpr (requires { Arg::accepts(src); })
      if (!Arg::accepts(src)) return false;
    value.value = borrow(src);
    return true;
  }

  static handle from_cpp(const Arg& arg, rv_policy, cleanup_list*) noexcept {
    return arg.value.inc_ref();
  }
};

}  // namespace nanobind::detail
