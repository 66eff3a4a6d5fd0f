// SDFReader: the VTI reader's Python surface. The returned SDF array is created over the
// reader's own buffer and owns the whole record through a capsule, so nothing is copied and
// the array does not depend on the Kokkos runtime.

#include "io/vti_reader.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/driver_thread.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace pnm::bind {

// A file-system path as the caller gave it: a str or an os.PathLike (bytes are not taken).
struct PathArg {
  static constexpr auto signature = nb::detail::const_name("str | os.PathLike");
  static bool accepts(nb::handle src) noexcept {
    return PyUnicode_Check(src.ptr()) || nb::hasattr(src.type(), "__fspath__");
  }
  nb::object value;
};

namespace {

// Holds read_vti only; never instantiated.
struct SDFReader {};

constexpr const char* kClassDoc = R"doc(Reader of signed-distance fields stored as VTK ImageData (.vti) files.

The class only holds the static method read_vti; it is not meant to be instantiated:
call SDFReader.read_vti(path).)doc";

constexpr const char* kReadVtiDoc = R"doc(Read an SDF from a VTK ImageData (.vti) file.

The values may be stored inline, as ASCII text or base64 (format "binary"), or in the
appended section, raw or base64; binary data may be uncompressed or zlib-compressed, with
UInt32 or UInt64 size headers, in little- or big-endian byte order. Float32 and Float64
arrays are read; Float64 values are rounded to float32.

Parameters
----------
path : str or os.PathLike
    The file.
array : str, optional
    The name of the point array to read. Without it, the array that the PointData's Scalars
    attribute names; without that, the only point array.

Returns
-------
sdf : ndarray of float32, shape (Nz, Ny, Nx)
    The values in C order, over the reader's own buffer (not copied).
origin_zyx, spacing_zyx : list of 3 floats
    The grid's origin and cell size, z, y, x.

Raises
------
FileNotFoundError, IsADirectoryError
    When path is missing or a folder.
ValueError
    When path contains a NUL byte.
RuntimeError
    Saying what was found, for any other file it does not take: several point arrays and
    nothing to choose between them, cell data, integer or vector arrays, other compressors,
    several pieces, a Direction other than the identity, sizes that do not match
    WholeExtent, files shorter than their contents declare, an Origin or Spacing that is
    not three finite numbers, and any other number that is not wholly a number.

Examples
--------
>>> import os, tempfile, _pnm
>>> path = os.path.join(tempfile.mkdtemp(), "one.vti")
>>> with open(path, "w") as f:
...     _ = f.write('<VTKFile type="ImageData" version="1.0"><ImageData WholeExtent="0 1 0 0 0 0" '
...                 'Origin="0 0 0" Spacing="0.5 1 1"><Piece Extent="0 1 0 0 0 0"><PointData>'
...                 '<DataArray type="Float32" Name="sdf" format="ascii">1.5 -2</DataArray>'
...                 '</PointData></Piece></ImageData></VTKFile>')
>>> sdf, origin_zyx, spacing_zyx = _pnm.SDFReader.read_vti(path)
>>> sdf.tolist(), spacing_zyx
([[[1.5, -2.0]]], [1.0, 1.0, 0.5]))doc";

nb::list zyx_list(const std::array<float, 3>& xyz) {
  nb::list out;
  for (int axis = 2; axis >= 0; --axis) out.append(double(xyz[axis]));
  return out;
}

// The reader's message as a RuntimeError. The message repeats the path as the file system
// got it, which need not be UTF-8; decoded the way os.fsdecode does, it shows the path as
// the caller wrote it.
[[noreturn]] void raise_runtime_error(const char* message) {
  nb::object text = nb::steal(
      PyUnicode_DecodeUTF8(message, Py_ssize_t(std::strlen(message)), "surrogateescape"));
  if (!text.is_valid()) throw nb::python_error();
  PyErr_SetObject(PyExc_RuntimeError, text.ptr());
  throw nb::python_error();
}

// OSError(errno, strerror, path) is built as the subclass for that errno:
// FileNotFoundError, IsADirectoryError, PermissionError, ... Its filename is the path as the
// caller gave it, as open() reports it.
[[noreturn]] void raise_os_error(int error_number, const nb::object& path) {
  nb::object error = nb::handle(PyExc_OSError)(
      error_number, std::generic_category().message(error_number), path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

nb::tuple read_vti(const PathArg& path_arg, const std::optional<std::string>& array) {
  nb::module_ os = nb::module_::import_("os");
  nb::object fs_path = os.attr("fspath")(path_arg.value);  // str or bytes
  nb::bytes encoded(os.attr("fsencode")(fs_path));
  const std::string path(encoded.c_str(), encoded.size());
  if (path.find('\0') != std::string::npos)
    throw nb::value_error("read_vti: the path contains a NUL byte");

  std::unique_ptr<VtiVolume> volume;
  try {
    // Read without the interpreter lock, on a thread of its own; Ctrl-C stops the read
    // within one chunk and raises KeyboardInterrupt.
    volume = run_aside([&] { return std::make_unique<VtiVolume>(readVti(path, array)); });
  } catch (const VtiOpenError& error) {
    raise_os_error(error.error_number, path_arg.value);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& error) {
    raise_runtime_error(error.what());
  }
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
      .def_static("read_vti", &read_vti, nb::arg(), nb::arg("array") = nb::none(),
                  nb::sig("def read_vti(path: str | os.PathLike[str], /, "
                          "array: str | None = None) -> "
                          "tuple[numpy.ndarray[dtype=float32], list[float], list[float]]"),
                  kReadVtiDoc);
}

}  // namespace pnm::bind
