#include "module/convert.hpp"

#include "geometry/drivers.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace pnm::bind {
namespace {

template <class Array>
void require_host_memory(const Array& a) {
  if (a.device_type() != nb::device::cpu::value)
    throw std::runtime_error("ndarray_to_vector: array is on an incompatible device for this build");
}

template <class Scalar, class Array>
void require_dtype(const Array& a) {
  if (a.dtype() != nb::dtype<Scalar>())
    throw std::runtime_error(std::string("ndarray_to_vector") +
                             ": array dtype does not match the expected scalar");
}

template <class Scalar, class Array>
std::vector<Scalar> copy_block(const Array& a, std::int64_t n) {
  if (n < 0 || std::uint64_t(n) > std::vector<Scalar>().max_size())
    throw std::length_error("cannot create std::vector larger than max_size()");
  require_host_memory(a);
  std::vector<Scalar> out(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(out.data(), a.data(), std::size_t(n) * sizeof(Scalar));
  return out;
}

std::int64_t element_count(const std::array<int, 3>& dims) {
  return std::int64_t(dims[0]) * dims[1] * dims[2];
}

}  // namespace

HostSdf ndarray_to_vector(const SdfArray& sdf) {
  if (sdf.ndim() != 3) throw std::runtime_error("SDF array must be 3D (Nz,Ny,Nx)");
  for (std::size_t d = 0; d < 3; ++d)
    if (sdf.shape(d) > std::size_t(std::numeric_limits<int>::max()))
      throw std::runtime_error("SDF extent exceeds 2147483647 voxels along one axis");
  HostSdf out;
  out.dims = {int(sdf.shape(2)), int(sdf.shape(1)), int(sdf.shape(0))};
  require_dtype<float>(sdf);
  out.values = copy_block<float>(sdf, out.size());
  for (const float v : out.values)
    if (std::isnan(v)) throw std::runtime_error("SDF contains NaN; every voxel needs a number");
  return out;
}

std::vector<double> ndarray_to_vector(const FieldArray& field, const std::array<int, 3>& dims,
                                      const char* name, int face_axis) {
  std::array<int, 3> expected = dims;
  if (face_axis >= 0) expected[face_axis] += 1;
  if (field.ndim() != 3 || field.shape(0) != std::size_t(expected[2]) ||
      field.shape(1) != std::size_t(expected[1]) || field.shape(2) != std::size_t(expected[0])) {
    if (face_axis < 0)
      throw std::runtime_error(std::string(name) + " must be (Nz,Ny,Nx) matching the SDF");
    const char* shapes[3] = {"(Nz,Ny,Nx+1)", "(Nz,Ny+1,Nx)", "(Nz+1,Ny,Nx)"};
    const char* axes[3] = {"x", "y", "z"};
    throw std::runtime_error(std::string(name) + " must be " + shapes[face_axis] +
                             " matching the SDF: " + axes[face_axis] + " is not periodic");
  }
  require_dtype<double>(field);
  return copy_block<double>(field, element_count(expected));
}

void require_int32_voxel_count(const SdfArray& sdf) {
  // size() is the element count as a 64-bit product: no real array's count overflows it.
  if (sdf.ndim() == 3) requireInt32Voxels(Index(sdf.size()));
}

std::array<double, 3> triple_xyz(const std::vector<double>& zyx, const char* name) {
  if (zyx.size() < 3)
    throw std::runtime_error(std::string(name) + " must have three elements (z, y, x)");
  return {zyx[2], zyx[1], zyx[0]};
}

std::array<float, 3> triple_xyz_f32(const std::vector<double>& zyx, const char* name) {
  const auto xyz = triple_xyz(zyx, name);
  return {float(xyz[0]), float(xyz[1]), float(xyz[2])};
}

namespace {

// True for Python's bool and NumPy's bool scalar; sets *out to its value.
bool read_bool(nb::handle h, bool* out) {
  if (PyBool_Check(h.ptr())) {
    *out = h.ptr() == Py_True;
    return true;
  }
  const nb::handle type = h.type();
  const std::string module = nb::cast<std::string>(nb::getattr(type, "__module__", nb::str("")));
  const std::string name = nb::cast<std::string>(nb::getattr(type, "__name__", nb::str("")));
  if (module != "numpy" || (name != "bool_" && name != "bool")) return false;
  const int truth = PyObject_IsTrue(h.ptr());
  if (truth < 0) throw nb::python_error();
  *out = truth != 0;
  return true;
}

}  // namespace

std::array<bool, 3> periodic_xyz(const PeriodicArg& arg, const char* name) {
  const auto refuse = [&]() -> std::array<bool, 3> {
    throw nb::type_error((std::string(name) + " must be a bool or three bools (z, y, x)").c_str());
  };
  const nb::handle h = arg.value;
  bool all = true;
  if (read_bool(h, &all)) return {all, all, all};
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
    return refuse();
  if (PySequence_Size(h.ptr()) != 3) {
    PyErr_Clear();
    return refuse();
  }
  std::array<bool, 3> zyx{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    const nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!read_bool(item, &zyx[std::size_t(i)])) return refuse();
  }
  return {zyx[2], zyx[1], zyx[0]};
}

namespace {

template <class T, class Result>
Result wrap_vector(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owned->data();
  nb::capsule owner = owner_of(std::move(owned));
  return Result(data, shape, owner);
}

}  // namespace

IntResult vector_to_ndarray(std::vector<int>&& labels, const std::array<int, 3>& dims) {
  if (std::int64_t(labels.size()) != element_count(dims))
    throw std::runtime_error("internal: segmentation size does not match the grid");
  return wrap_vector<int, IntResult>(
      std::move(labels), {std::size_t(dims[2]), std::size_t(dims[1]), std::size_t(dims[0])});
}

IntResult vector_to_ndarray(std::vector<int>&& pairs) {
  const std::size_t m = pairs.size() / 2;
  return wrap_vector<int, IntResult>(std::move(pairs), {m, 2});
}

IntResult vector_to_ndarray(std::vector<int>&& values, std::size_t columns) {
  const std::size_t rows = values.size() / columns;
  return wrap_vector<int, IntResult>(std::move(values), {rows, columns});
}

LongResult vector_to_ndarray(std::vector<std::int64_t>&& counts) {
  const std::size_t n = counts.size();
  return wrap_vector<std::int64_t, LongResult>(std::move(counts), {n});
}

BoolResult vector_to_ndarray(std::vector<std::uint8_t>&& flags, std::size_t columns) {
  static_assert(sizeof(bool) == 1, "NumPy's bool is one byte");
  const std::size_t rows = flags.size() / columns;
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(flags));
  // Bytes of 0 and 1 are the object representations of false and true.
  bool* data = reinterpret_cast<bool*>(owned->data());
  nb::capsule owner = owner_of(std::move(owned));
  return BoolResult(data, {rows, columns}, owner);
}

DoubleResult vector_to_ndarray(std::vector<double>&& values) {
  const std::size_t n = values.size();
  return wrap_vector<double, DoubleResult>(std::move(values), {n});
}

DoubleResult vector_to_ndarray(std::vector<double>&& values, std::size_t columns) {
  const std::size_t rows = values.size() / columns;
  return wrap_vector<double, DoubleResult>(std::move(values), {rows, columns});
}

}  // namespace pnm::bind
