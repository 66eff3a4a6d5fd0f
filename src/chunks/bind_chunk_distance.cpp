// Python bindings of the distance transform's block passes, for the chunked transform of
// the porenet package (porenet.chunked). Blocks come in as C-contiguous arrays; every pass
// returns a new array and leaves its input as it is, so a task can be run again.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunks/bind_chunks.hpp"
#include "chunks/chunk_distance.hpp"
#include "module/call_guard.hpp"
#include "module/runtime.hpp"

namespace pnm::bind {
namespace {

using namespace nb::literals;
using Block = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;

// Builds the whole grid's plan from zyx arguments, which Python passes in numpy axis order. The
// shape is reversed into (x, y, z) here, while spacing and periodicity go through triple_xyz and
// periodic_xyz. Any list not of length three is rejected before distancePlan sees it.
DistancePlan plan_of(const std::vector<int>& shape_zyx, const std::vector<double>& spacing_zyx,
                     const PeriodicArg& periodic_zyx) {
  if (shape_zyx.size() != 3 || spacing_zyx.size() != 3)
    throw std::invalid_argument("shape_zyx and spacing_zyx must be three values (z, y, x)");
  return distancePlan({shape_zyx[2], shape_zyx[1], shape_zyx[0]},
                      triple_xyz(spacing_zyx, "spacing_zyx"), periodic_xyz(periodic_zyx));
}

// Returns the block's extents in (x, y, z) order. A C-contiguous block of numpy shape (4, 5, 6)
// gives {6, 5, 4}.
std::array<int, 3> block_dims(const Block& block) {
  // Checking the rank first keeps the shape(2) read below within the block's dimensions.
  if (block.ndim() != 3) throw std::invalid_argument("a block must be 3-D (z, y, x)");
  return {int(block.shape(2)), int(block.shape(1)), int(block.shape(0))};
}

// Multiplies in size_t so that large blocks do not overflow int. For example, 2048 cubed is about
// 8.6e9 voxels, which exceeds INT_MAX.
std::size_t voxels(const std::array<int, 3>& dims) {
  return std::size_t(dims[0]) * std::size_t(dims[1]) * std::size_t(dims[2]);
}

// Wraps a heap array in a numpy array that owns it, with the shape reversed back to (z, y, x).
template <class T>
nb::ndarray<nb::numpy, T> owned(std::unique_ptr<T[]> data, const std::array<int, 3>& dims) {
  T* raw = data.get();
  // The capsule's deleter rebuilds a temporary unique_ptr<T[]> from the raw pointer, so the buffer
  // is freed with delete[] when Python drops the array.
  nb::capsule owner(raw, [](void* p) noexcept { std::unique_ptr<T[]>(static_cast<T*>(p)); });
  // Ownership is released only after the capsule exists. If building the capsule throws, `data`
  // still frees the buffer; after this line the capsule is the only owner.
  data.release();
  return nb::ndarray<nb::numpy, T>(raw, {std::size_t(dims[2]), std::size_t(dims[1]),
                                         std::size_t(dims[0])}, owner);
}

// The squared distances of a block, in the plan's number type, as a new array.
template <class Fill>
nb::object squared_array(const DistancePlan& plan, const std::array<int, 3>& dims, Fill&& fill) {
  // The plan decides the number type: int32 when plan.whole is set, float64 otherwise.
  // require_squared checks the same flag, so this pass's output is accepted by the later passes.
  if (plan.whole) {
    // The buffer is left uninitialised, so `fill` must write every voxel.
    auto data = std::make_unique_for_overwrite<std::int32_t[]>(voxels(dims));
    // `fill` takes the buffer as void* so one lambda serves both element types; the pass itself
    // writes in the type the plan chose.
    run_driver([&] { fill(static_cast<void*>(data.get())); });
    return nb::cast(owned(std::move(data), dims));
  }
  auto data = std::make_unique_for_overwrite<double[]>(voxels(dims));
  run_driver([&] { fill(static_cast<void*>(data.get())); });
  return nb::cast(owned(std::move(data), dims));
}

// Rejects a squared block whose dtype differs from the one squared_array would have produced for
// this plan. For example, a float64 block is refused when the plan is whole.
void require_squared(const Block& block, const DistancePlan& plan) {
  const bool ok = plan.whole ? block.dtype() == nb::dtype<std::int32_t>()
                             : block.dtype() == nb::dtype<double>();
  if (!ok)
    throw std::invalid_argument(std::string("squared distances of this grid are ") +
                                (plan.whole ? "int32" : "float64"));
}

// The first pass: squared distances along x of an image block, returned in the plan's number type.
nb::object chunk_distance_x(const Block& image, const std::vector<int>& shape_zyx,
                            const std::vector<double>& spacing_zyx,
                            const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const DistancePlan plan = plan_of(shape_zyx, spacing_zyx, periodic_zyx);
  const std::array<int, 3> dims = block_dims(image);
  const nb::dlpack::dtype type = image.dtype();
  // Only integer, unsigned and bool dtypes pass. A float image is rejected with a TypeError rather
  // than ValueError.
  if (type.code != std::uint8_t(nb::dlpack::dtype_code::Int) &&
      type.code != std::uint8_t(nb::dlpack::dtype_code::UInt) &&
      type.code != std::uint8_t(nb::dlpack::dtype_code::Bool))
    throw nb::type_error("an image block must hold integers or bools");
  // Strides are in elements, for the C-contiguous (z, y, x) layout: x steps by 1, y by a row, z by
  // a plane. With dims {6, 5, 4}, row is 6 and plane is 30.
  const Index row = dims[0], plane = Index(dims[0]) * dims[1];
  // The element size is given in bytes, so a uint16 image has width 2 and a bool image width 1.
  const ImageRef ref{image.data(), int(type.bits / 8), dims, {1, row, plane}};
  return squared_array(plan, dims, [&](void* out) { squaredAlongX(ref, plan, out); });
}

// The plan of a pass over squared distances, checked against the block's number type.
DistancePlan squared_plan(const Block& squared, const std::vector<int>& shape_zyx,
                          const std::vector<double>& spacing_zyx, const PeriodicArg& periodic_zyx) {
  // The runtime check, the plan and the dtype check all happen before any buffer is allocated, so
  // a bad call allocates nothing.
  runtime::require_running();
  const DistancePlan plan = plan_of(shape_zyx, spacing_zyx, periodic_zyx);
  require_squared(squared, plan);
  return plan;
}

// Second pass: the z pass over squared distances. The result is a new array, and the input block
// is left unchanged.
nb::object chunk_distance_z(const Block& squared, const std::vector<int>& shape_zyx,
                            const std::vector<double>& spacing_zyx,
                            const PeriodicArg& periodic_zyx) {
  const DistancePlan plan = squared_plan(squared, shape_zyx, spacing_zyx, periodic_zyx);
  const std::array<int, 3> dims = block_dims(squared);
  return squared_array(plan, dims, [&](void* out) {
    // Copies the input into the new buffer and runs the z pass in place on the copy. The byte
    // count matches the allocation because require_squared has already matched the dtype to the
    // buffer's element type.
    std::memcpy(out, squared.data(), squared.nbytes());
    squaredAlongZ(out, dims, plan);
  });
}

// Last pass: the y pass over squared distances. It writes a float32 field whatever the squared
// type.
nb::ndarray<nb::numpy, float> chunk_distance_y(const Block& squared,
                                               const std::vector<int>& shape_zyx,
                                               const std::vector<double>& spacing_zyx,
                                               const PeriodicArg& periodic_zyx) {
  const DistancePlan plan = squared_plan(squared, shape_zyx, spacing_zyx, periodic_zyx);
  const std::array<int, 3> dims = block_dims(squared);
  auto field = std::make_unique_for_overwrite<float[]>(voxels(dims));
  run_driver([&] { fieldAlongY(squared.data(), dims, plan, field.get()); });
  return owned(std::move(field), dims);
}

// One docstring is shared by all three passes.
constexpr const char* pass_doc =
    "One pass of the distance transform over a block of whole lines, for chunked transforms "
    "(porenet.sdf_from_image on a Dask or Zarr array). shape_zyx, spacing_zyx and "
    "periodic_zyx describe the whole grid. chunk_distance_x takes an image block of whole x "
    "lines and returns its squared distances (int32 or float64, as the whole grid needs); "
    "chunk_distance_z takes such a block of whole z lines and returns it after the z pass; "
    "chunk_distance_y takes a block of whole y lines and returns the float32 field.";

}  // namespace

// The signatures as type checkers read them: a block of any dtype in, an array out.
static std::string pass_signature(const char* name, const char* block, const char* result) {
  // Builds a Python `def` line for nb::sig, in which every argument takes a sequence or a bool in
  // place of nanobind's inferred types.
  return std::string("def ") + name + "(" + block +
         ": numpy.typing.NDArray[typing.Any], shape_zyx: collections.abc.Sequence[int], "
         "spacing_zyx: collections.abc.Sequence[float], "
         "periodic_zyx: bool | collections.abc.Sequence[bool]) -> " + result;
}

void bind_chunk_distance(nb::module_& m) {
  // Static: the module keeps pointers to the signatures for its lifetime.
  static const std::string any = "numpy.typing.NDArray[typing.Any]";
  // x and z accept and return arrays of any dtype, since their types follow the plan, while y
  // always returns float32.
  static const std::string x = pass_signature("chunk_distance_x", "image", any.c_str());
  static const std::string z = pass_signature("chunk_distance_z", "squared", any.c_str());
  static const std::string y =
      pass_signature("chunk_distance_y", "squared", "numpy.typing.NDArray[numpy.float32]");
  m.def("chunk_distance_x", &chunk_distance_x, "image"_a, "shape_zyx"_a, "spacing_zyx"_a,
        "periodic_zyx"_a, nb::sig(x.c_str()), pass_doc);
  m.def("chunk_distance_z", &chunk_distance_z, "squared"_a, "shape_zyx"_a, "spacing_zyx"_a,
        "periodic_zyx"_a, nb::sig(z.c_str()), pass_doc);
  m.def("chunk_distance_y", &chunk_distance_y, "squared"_a, "shape_zyx"_a, "spacing_zyx"_a,
        "periodic_zyx"_a, nb::sig(y.c_str()), pass_doc);
}

}  // namespace pnm::bind
