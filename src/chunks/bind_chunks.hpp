#pragma once
// Installers of the block kernels that porenet's chunk engine (porenet.chunked) runs, one
// task per chunk of a Dask or Zarr array.

#include <nanobind/nanobind.h>

#include "module/convert.hpp"

namespace pnm::bind {

void bind_chunk_distance(nanobind::module_& m);  // chunk_distance_x, _z, _y
void bind_chunk_segment(nanobind::module_& m);   // chunk_walks, chunk_segment

}  // namespace pnm::bind
