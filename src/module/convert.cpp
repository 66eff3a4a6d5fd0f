/*
 * Turns Python arguments into what the drivers read and driver results back into NumPy arrays.
 * Each argument check runs on the array as given (dtype kind, shape, extents, label range), before
 * `numpy.asarray` makes any copy. A refused array is therefore never copied, and the one
 * conversion happens last. The NaN scan is the one check that runs after the conversion. Results
 * move the driver's vector or buffer onto the heap under a capsule, and the returned array keeps
 * that capsule alive.
 */
#include "module/convert.hpp"

#include "geometry/drivers.hpp"

#include <nanobind/stl/string.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pnm::bind {

using namespace nb::literals;

namespace {

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// NumPy's one-letter dtype kind: "b" bool, "i" signed, "u" unsigned, "f" floating; other kinds
// such as complex or object fall outside every check here.
std::string kind_of(const nb::object& array) {
  return nb::cast<std::string>(array.attr("dtype").attr("kind"));
}

std::string dtype_text(const nb::object& array) {
  const nb::object dtype = array.attr("dtype");
  return nb::str(dtype).c_str();
}

// NumPy's conversion to a C-contiguous array of the native dtype: the array itself when it
// already is one, one copy otherwise. NumPy raises MemoryError when the copy cannot be made.
template <class Scalar>
HostArray<Scalar> as_host_array(const nb::object& array, const char* dtype) {
  const nb::object converted =
      numpy().attr("asarray")(array, "dtype"_a = dtype, "order"_a = "C");
  HostArray<Scalar> out;
  // The cast is made without implicit conversion, so the caster never makes a second copy of what
  // `asarray` has already produced; a refusal surfaces as TypeError.
  if (!nb::try_cast(converted, out, false))
    throw nb::type_error((std::string("cannot read a ") + dtype + " array in host memory").c_str());
  return out;
}

std::string numbers_text(const std::vector<double>& values) {
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buffer[32];
    // With no format given, `to_chars` writes the shortest text that reads back to the same
    // double, so {0.5, 3} becomes "(0.5, 3)"; 32 bytes hold any such text.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, values[i]).ptr;
    text += (i ? ", " : "") + std::string(buffer, end);
  }
  return text + ")";
}

// The first three elements of a triple as given, z-y-x, for messages.
std::string given_text(const std::vector<double>& zyx) {
  // Callers reach this only after `triple_xyz` has accepted the vector, so at least three elements
  // exist.
  return numbers_text({zyx.begin(), zyx.begin() + 3});
}

std::int64_t element_count(const std::array<int, 3>& dims) {
  // The product is taken in 64 bits: 2000 × 2000 × 2000 = 8e9 would overflow int.
  return std::int64_t(dims[0]) * dims[1] * dims[2];
}

bool fits_int32(const nb::object& value) {
  // `PyNumber_Index` turns a NumPy integer scalar (from `min()`/`max()`) into a Python int. Values
  // beyond long long set `overflow` instead of raising, so uint64 2^63 gives false.
  const nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  return overflow == 0 && v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// The caster's test. Any exception is swallowed and the Python error cleared, so a refused object
// leads to the binding library's signature TypeError rather than a stray exception.
nb::object numeric_array(nb::handle src) noexcept {
  try {
    const nb::module_ np = numpy();
    nb::object array;
    if (PyObject_IsInstance(src.ptr(), np.attr("ndarray").ptr()) == 1)
      array = nb::borrow(src);
    else if (nb::ndarray_check(src))
      array = np.attr("asarray")(src);
    const std::string kind = array.is_valid() ? kind_of(array) : "";
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return array;
  } catch (...) {
  }
  PyErr_Clear();
  return {};
}

std::int64_t ArrayShape::size() const {
  // A 0-d shape gives 1 and any zero extent gives 0.
  std::int64_t n = 1;
  for (const std::int64_t e : extents) n *= e;
  return n;
}

ArrayShape shape_of(const nb::object& array) {
  ArrayShape out;
  for (const nb::handle e : nb::cast<nb::tuple>(array.attr("shape")))
    out.extents.push_back(nb::cast<std::int64_t>(e));
  return out;
}

std::string shape_text(const std::vector<std::int64_t>& extents) {
  std::string text = "(";
  for (std::size_t i = 0; i < extents.size(); ++i)
    text += (i ? ", " : "") + std::to_string(extents[i]);
  // A single extent gets Python's trailing comma: {24} gives "(24,)", and {} gives "()".
  return text + (extents.size() == 1 ? ",)" : ")");
}

HostSdf host_sdf(const SdfArray& sdf) {
  if (kind_of(sdf.array) != "f")
    throw nb::type_error(("sdf must hold floating-point signed distances, got dtype " +
                          dtype_text(sdf.array) +
                          "; to make an SDF from a binary image, call "
                          "sdf_from_image(image, spacing_zyx) first")
                             .c_str());
  const ArrayShape shape = shape_of(sdf.array);
  if (shape.ndim() != 3)
    throw std::runtime_error("SDF array must be 3D (Nz,Ny,Nx): got shape " +
                             shape_text(shape.extents));
  // Each extent must fit int before the `int(...)` casts below; the total voxel count is checked
  // next, all before any copy.
  for (std::size_t d = 0; d < 3; ++d)
    if (shape.shape(d) > std::numeric_limits<int>::max())
      throw std::runtime_error("SDF extent exceeds 2147483647 voxels along one axis");
  requireInt32Voxels(shape.size());

  // Shape (Nz, Ny, Nx) is reversed into dims {Nx, Ny, Nz}: shape (10, 20, 30) gives {30, 20, 10}.
  HostSdf out{as_host_array<float>(sdf.array, "float32"),
              {int(shape.shape(2)), int(shape.shape(1)), int(shape.shape(0))}};
  const float* values = out.data();
  // This scan walks every voxel after conversion; infinities pass and only NaN is refused.
  for (std::int64_t i = 0; i < out.size(); ++i)
    if (std::isnan(values[i]))
      throw std::runtime_error("SDF contains NaN; every voxel needs a number");
  return out;
}

void require_field_shape(const std::vector<std::int64_t>& extents, const std::array<int, 3>& dims,
                         const char* name, int face_axis) {
  // `expected` is built in z, y, x order from dims {Nx, Ny, Nz}, so face axis a (0 = x) is index 2
  // − a. With dims {30, 20, 10} and face_axis 0, it expects (10, 20, 31).
  std::vector<std::int64_t> expected{dims[2], dims[1], dims[0]};
  if (face_axis >= 0) expected[std::size_t(2 - face_axis)] += 1;
  if (extents != expected) {
    const std::string got = "got " + shape_text(extents) + ", expected " + shape_text(expected);
    if (face_axis < 0)
      throw std::runtime_error(std::string(name) + " must be (Nz,Ny,Nx) matching the SDF: " + got);
    // Both tables are indexed by `face_axis`, so it must be -1, 0, 1 or 2.
    const char* shapes[3] = {"(Nz,Ny,Nx+1)", "(Nz,Ny+1,Nx)", "(Nz+1,Ny,Nx)"};
    const char* axes[3] = {"x", "y", "z"};
    throw std::runtime_error(std::string(name) + " must be " + shapes[face_axis] +
                             " matching the SDF: " + axes[face_axis] + " is not periodic; " + got);
  }
}

HostArray<double> host_field(const FieldArray& field, const std::array<int, 3>& dims,
                             const char* name, int face_axis) {
  // The shape is checked on the unconverted array, so a wrongly shaped field is refused before any
  // float64 copy.
  require_field_shape(shape_of(field.array).extents, dims, name, face_axis);
  return as_host_array<double>(field.array, "float64");
}

void require_integer_labels(const LabelArray& labels, const char* name) {
  const std::string kind = kind_of(labels.array);
  if (kind != "i" && kind != "u")
    throw nb::type_error((std::string(name) +
                          " must hold integer labels (segment_volume returns int32), got dtype " +
                          dtype_text(labels.array))
                             .c_str());
}

HostArray<std::int32_t> integer_labels(const LabelArray& labels, const char* name) {
  require_integer_labels(labels, name);
  const nb::object& array = labels.array;
  const int itemsize = nb::cast<int>(array.attr("dtype").attr("itemsize"));
  // Only int64, uint64 and uint32 can hold values outside int32; narrower types and int32 skip the
  // min/max scan. Empty arrays skip it too, since they have no minimum.
  const bool wider = itemsize > 4 || (itemsize == 4 && kind_of(array) == "u");
  if (wider && nb::cast<std::int64_t>(array.attr("size")) > 0) {
    const nb::object lo = array.attr("min")(), hi = array.attr("max")();
    if (!fits_int32(lo) || !fits_int32(hi))
      throw std::invalid_argument(std::string(name) +
                                  " labels must fit in int32 (-2147483648 to 2147483647): got "
                                  "values from " +
                                  nb::str(lo).c_str() + " to " + nb::str(hi).c_str());
  }
  return as_host_array<std::int32_t>(array, "int32");
}

std::array<double, 3> triple_xyz(const std::vector<double>& zyx, const char* name) {
  if (zyx.size() < 3)
    throw std::runtime_error(std::string(name) + " must have three elements (z, y, x)");
  // Elements past the third are ignored; (1, 2, 3) as z, y, x gives {3, 2, 1}.
  return {zyx[2], zyx[1], zyx[0]};
}

std::array<float, 3> triple_xyz_f32(const std::vector<double>& zyx, const char* name) {
  const auto xyz = triple_xyz(zyx, name);
  return {float(xyz[0]), float(xyz[1]), float(xyz[2])};
}

std::array<float, 3> origin_xyz(const std::vector<double>& origin_zyx) {
  // Finiteness is tested after narrowing, so a double that overflows float32 is caught here.
  const auto xyz = triple_xyz_f32(origin_zyx, "origin_zyx");
  for (const float v : xyz)
    if (!std::isfinite(v))
      throw std::invalid_argument(
          "origin_zyx must be finite on every axis (z, y, x, as float32): got " +
          given_text(origin_zyx));
  return xyz;
}

std::array<float, 3> spacing_xyz(const std::vector<double>& spacing_zyx) {
  const auto xyz = triple_xyz_f32(spacing_zyx, "spacing_zyx");
  for (const float v : xyz)
    if (!std::isfinite(v) || !(v > 0.0f))
      throw std::invalid_argument(
          "spacing_zyx must be finite and positive on every axis (z, y, x, as float32): got " +
          given_text(spacing_zyx));
  return xyz;
}

std::array<double, 3> finite_xyz(const std::vector<double>& zyx, const char* name) {
  const auto xyz = triple_xyz(zyx, name);
  for (const double v : xyz)
    if (!std::isfinite(v))
      throw std::invalid_argument(std::string(name) +
                                  " must be finite on every axis (z, y, x): got " +
                                  given_text(zyx));
  return xyz;
}

namespace {

// True for Python's bool and NumPy's bool scalar; sets *out to its value.
bool read_bool(nb::handle h, bool* out) {
  if (PyBool_Check(h.ptr())) {
    *out = h.ptr() == Py_True;
    return true;
  }
  const nb::handle type = h.type();
  // The type is matched by module and name, so NumPy need not be imported, and both NumPy bool
  // type names are accepted.
  const std::string module = nb::cast<std::string>(nb::getattr(type, "__module__", nb::str("")));
  const std::string name = nb::cast<std::string>(nb::getattr(type, "__name__", nb::str("")));
  if (module != "numpy" || (name != "bool_" && name != "bool")) return false;
  const int truth = PyObject_IsTrue(h.ptr());
  if (truth < 0) throw nb::python_error();
  *out = truth != 0;
  return true;
}

}  // namespace

// Any failure during the test, such as an attribute error, is cleared and becomes a plain
// rejection.
bool BoolArg::accepts(nb::handle src) noexcept {
  try {
    bool unused = false;
    return read_bool(src, &unused);
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

bool BoolArg::get() const {
  bool out = false;
  if (!read_bool(value, &out)) throw nb::type_error("expected a bool");
  return out;
}

std::array<bool, 3> periodic_xyz(const PeriodicArg& arg, const char* name) {
  // It is typed to return the array so that each refusal reads `return refuse();`.
  const auto refuse = [&]() -> std::array<bool, 3> {
    throw nb::type_error((std::string(name) + " must be a bool or three bools (z, y, x)").c_str());
  };
  const nb::handle h = arg.value;
  bool all = true;
  if (read_bool(h, &all)) return {all, all, all};
  // Text and bytes are sequences too; they are refused here before their items are read.
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
    return refuse();
  // `PySequence_Size` returns -1 with an error set for sequences without a length; that error is
  // cleared so only the TypeError below reaches the caller.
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
  // Read in z, y, x and returned in x, y, z: (True, False, False) gives {False, False, True}.
  return {zyx[2], zyx[1], zyx[0]};
}

namespace {

template <class T, class Result>
Result wrap_vector(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  // The vector moves to the heap so that its data pointer stays fixed; it is read before ownership
  // passes to the capsule.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owned->data();
  nb::capsule owner = owner_of(std::move(owned));
  return Result(data, shape, owner);
}

}  // namespace

IntResult vector_to_ndarray(std::vector<int>&& labels, const std::array<int, 3>& dims) {
  // This guards the shape against the buffer: a larger shape would describe memory past the
  // vector's end.
  if (std::int64_t(labels.size()) != element_count(dims))
    throw std::runtime_error("internal: segmentation size does not match the grid");
  return wrap_vector<int, IntResult>(
      std::move(labels), {std::size_t(dims[2]), std::size_t(dims[1]), std::size_t(dims[0])});
}

std::unique_ptr<int[]> label_buffer(std::int64_t count) {
  return std::make_unique_for_overwrite<int[]>(std::size_t(count));
}

IntResult labels_to_ndarray(std::unique_ptr<int[]> labels, const std::array<int, 3>& dims) {
  // The empty vector passes the size check only when some extent of dims is zero.
  if (!labels) return vector_to_ndarray(std::vector<int>{}, dims);
  int* data = labels.get();
  nb::capsule owner(data, [](void* p) noexcept { std::unique_ptr<int[]>(static_cast<int*>(p)); });
  // Ownership is released only once the capsule exists, so if building the capsule throws, the
  // unique_ptr still frees the buffer.
  labels.release();
  return IntResult(data, {std::size_t(dims[2]), std::size_t(dims[1]), std::size_t(dims[0])}, owner);
}

IntResult vector_to_ndarray(std::vector<int>&& pairs) {
  // An odd length drops its last element from the shape.
  const std::size_t m = pairs.size() / 2;
  return wrap_vector<int, IntResult>(std::move(pairs), {m, 2});
}

IntResult vector_to_ndarray(std::vector<int>&& values, std::size_t columns) {
  // `columns` must be nonzero; a remainder of fewer than `columns` elements lies outside the
  // shape.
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
