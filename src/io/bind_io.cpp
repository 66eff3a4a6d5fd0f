// SDFReader: the VTI reader's Python surface. The returned SDF array is created over the
// reader's own buffer and owns the whole record through a capsule, so nothing is copied and
// the array does not depend on the Kokkos runtime.

#include "io/vti_reader.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace pnm::bind {

namespace {

// Holds read_vti only; never instantiated.
struct SDFReader {};

constexpr const char* kClassDoc =
    "VTI (VTK ImageData) reader for a signed-distance-field volume. Stateless: the class "
    "exists only to hold read_vti as a static method, not to be instantiated — call "
    "SDFReader.read_vti(filename) directly.";

constexpr const char* kReadVtiDoc =
    "Reads a VTI (VTK ImageData) SDF volume. Returns the tuple (sdf, origin_zyx, "
    "spacing_zyx), in that order: sdf a float32 (Nz,Ny,Nx) C-order array over the reader's "
    "buffer (no copy), origin_zyx and spacing_zyx the z-y-x lists of the grid origin and "
    "cell size (float64).";

nb::list zyx_list(const std::array<float, 3>& xyz) {
  nb::list out;
  for (int axis = 2; axis >= 0; --axis) out.append(double(xyz[axis]));
  return out;
}

nb::tuple read_vti(const std::string& path) {
  auto volume = std::make_unique<VtiVolume>(readVti(path));
  const std::size_t shape[3] = {std::size_t(volume->nz), std::size_t(volume->ny),
                                std::size_t(volume->nx)};
  nb::list origin = zyx_list(volume->origin);
  nb::list spacing = zyx_list(volume->spacing);
  float* data = volume->data.data();
  // From here the capsule owns the record; should creating the array fail, releasing the
  // capsule deletes it.
  nb::capsule owner = owner_of(std::move(volume));
  nb::ndarray<nb::numpy, float> sdf(data, 3, shape, owner);
  return nb::make_tuple(sdf, origin, spacing);
}

}  // namespace

void bind_io(nb::module_& m) {
  nb::class_<SDFReader>(m, "SDFReader", kClassDoc)
      .def_static("read_vti", &read_vti, kReadVtiDoc);
}

}  // namespace pnm::bind
