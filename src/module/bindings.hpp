#pragma once
// Installers of the module's Python surface, one per subsystem, called by the module entry
// in this order.

#include <nanobind/nanobind.h>

namespace pnm::bind {

void bind_io(nanobind::module_& m);        // SDFReader
void bind_geometry(nanobind::module_& m);  // Pore, extract_pores, segment_volume,
                                           // extract_topology, extract_pore_network
void bind_distance(nanobind::module_& m);  // sdf_from_image
void bind_flow(nanobind::module_& m);      // extract_network_flow
void bind_network_geometry(nanobind::module_& m);  // extract_network_geometry
void bind_stokes(nanobind::module_& m);            // solve_stokes

}  // namespace pnm::bind
