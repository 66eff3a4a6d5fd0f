// Python binding of the distance transform: sdf_from_image.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geometry/distance_transform.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/runtime.hpp"

namespace pnm::bind {

// The image argument as the caller gave it: any array-like, checked by sdf_from_image so
// that a float image or a wrong shape is refused with a message about the image rather than
// with a generic signature mismatch.
struct ImageArg {
  static constexpr auto signature = nb::detail::const_name("numpy.typing.ArrayLike");
  nb::object value;
};

namespace {

using namespace nb::literals;
using ImageArray = nb::ndarray<nb::ro, nb::device::cpu>;
using FloatResult = nb::ndarray<nb::numpy, float>;

constexpr const char* sdf_from_image_doc = R"doc(Signed-distance field of a binary or label image, by an exact Euclidean distance transform.

In a pore voxel the value is the distance from its centre to the nearest solid voxel centre
minus h/2; in a solid voxel, minus (the distance to the nearest pore voxel centre minus h/2);
h is the smallest cell size. The zero level thus lies midway between a pore and a solid
voxel centre, and the result is an SDF that extract_pores, segment_volume and the other
functions take as it is.

Parameters
----------
image : array_like of int or bool, shape (Nz, Ny, Nx)
    A nonzero voxel is pore, a zero voxel is solid. Any integer or bool dtype and any
    memory layout; read in place, not copied.
spacing_zyx : sequence of 3 floats, default [1, 1, 1]
    The voxel size (z, y, x), finite and positive; distances are in its unit.
periodic_zyx : bool or sequence of 3 bools, default True
    Along a periodic axis the grid wraps around and distances take the nearest periodic
    image.

Returns
-------
ndarray of float32, shape (Nz, Ny, Nx)
    The signed distances.

Raises
------
TypeError
    For a float or complex image (a floating-point field is taken as an SDF already and
    needs no transform), or any other data that is not integers or bools.
ValueError
    For an image that is not 3-D, has no pore voxel or no solid voxel, or is longer than
    1073741823 voxels along an axis; for a spacing that is not finite and positive.
RuntimeError
    For more than 2147483647 voxels.

Examples
--------
>>> import numpy as np, _pnm
>>> image = np.zeros((1, 1, 8), dtype=bool)
>>> image[..., 2:6] = True
>>> _pnm.sdf_from_image(image, periodic_zyx=False).ravel().tolist()
[-1.5, -0.5, 0.5, 1.5, 1.5, 0.5, -0.5, -1.5])doc";

// The image as a NumPy array of native byte order, without a copy where NumPy allows one:
// a byte-swapped array is viewed with the native order of the same word size, which keeps
// every word's zero or nonzero state.
nb::object image_as_numpy(const nb::object& image) {
  const nb::module_ np = nb::module_::import_("numpy");
  nb::object array = np.attr("asarray")(image);
  const nb::object dtype = array.attr("dtype");
  const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  if (kind == "f" || kind == "c")
    throw nb::type_error(("sdf_from_image takes a binary or label image of integers or bools, "
                          "got " + nb::cast<std::string>(nb::str(dtype)) +
                          "; a floating-point field is already an SDF and needs no transform")
                             .c_str());
  if (kind != "b" && kind != "i" && kind != "u")
    throw nb::type_error(("image must hold integers or bools, got dtype " +
                          nb::cast<std::string>(nb::str(dtype)))
                             .c_str());
  if (!nb::cast<bool>(dtype.attr("isnative")))
    array = array.attr("view")(dtype.attr("newbyteorder")("="));
  return array;
}

std::string shape_text(const nb::object& array) {
  const nb::object shape = array.attr("shape");
  return nb::cast<std::string>(nb::str(shape));
}

// The array read in place, or, where its strides are not whole words (a field of a
// structured array), read from a compact copy kept alive in `keep`.
ImageArray image_view(const nb::object& array, nb::object& keep) {
  ImageArray view;
  if (nb::try_cast(array, view, false)) return view;
  keep = nb::module_::import_("numpy").attr("ascontiguousarray")(array);
  if (nb::try_cast(keep, view, false)) return view;
  throw nb::type_error("image cannot be read as an array of integers or bools");
}

std::array<double, 3> validated_spacing(const std::vector<double>& spacing_zyx) {
  const auto spacing = triple_xyz(spacing_zyx, "spacing_zyx");
  for (const double s : spacing)
    if (!std::isfinite(s) || s <= 0.0)
      throw std::invalid_argument("spacing_zyx must be finite and positive in all three axes");
  return spacing;
}

FloatResult sdf_from_image(const ImageArg& image_arg, const std::vector<double>& spacing_zyx,
                           const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const nb::object array = image_as_numpy(image_arg.value);
  if (nb::cast<int>(array.attr("ndim")) != 3)
    throw std::invalid_argument("image must be 3-D (Nz, Ny, Nx), got shape " + shape_text(array));
  // The element count as a 64-bit product: no array that exists, broadcast or not, overflows it.
  const auto voxels = nb::cast<std::int64_t>(array.attr("size"));
  if (voxels == 0) throw std::invalid_argument("image has no voxel, got shape " + shape_text(array));
  if (voxels > std::numeric_limits<int>::max())
    throw std::runtime_error(
        "image has more than 2147483647 voxels; the module's grids index voxels with 32-bit "
        "integers");
  const auto spacing = validated_spacing(spacing_zyx);
  const auto periodic = periodic_xyz(periodic_zyx);

  nb::object copy;
  const ImageArray view = image_view(array, copy);
  const ImageRef image{view.data(),
                       int(view.dtype().bits / 8),
                       {int(view.shape(2)), int(view.shape(1)), int(view.shape(0))},
                       {view.stride(2), view.stride(1), view.stride(0)}};
  std::unique_ptr<float[]> field =
      run_driver([&] { return signedDistanceFromImage(image, spacing, periodic); });
  float* data = field.get();
  nb::capsule owner(data, [](void* p) noexcept { std::unique_ptr<float[]>(static_cast<float*>(p)); });
  field.release();
  return FloatResult(data, {view.shape(0), view.shape(1), view.shape(2)}, owner);
}

}  // namespace

void bind_distance(nb::module_& m) {
  m.def("sdf_from_image", &sdf_from_image, "image"_a,
        "spacing_zyx"_a = std::vector<double>{1.0, 1.0, 1.0}, nb::kw_only(),
        "periodic_zyx"_a = PeriodicArg{nb::bool_(true)}, sdf_from_image_doc);
}

}  // namespace pnm::bind
