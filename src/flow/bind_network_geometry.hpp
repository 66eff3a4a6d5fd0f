#pragma once
// The network geometry's arrays as Python values, shared by the in-memory extraction's
// binding and the chunked one's.

#include <nanobind/nanobind.h>

#include "flow/network_geometry.hpp"

namespace pnm::bind {

// Moves the throat arrays, pore centroids and surface areas of `r` into `out` under the
// keys of extract_network_geometry's result.
void put_network_geometry(nanobind::dict& out, NetworkGeometryResult& r);

}  // namespace pnm::bind
