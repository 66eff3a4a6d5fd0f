#pragma once
// Network-flow extraction: per-basin pores, pressures and boundary residuals, and per-throat
// flow rates, open areas and pressure drops, from a staggered (MAC) flow field on the SDF
// grid. u, v, w sit on the -x, -y, -z faces of each cell; p and the SDF at the cell's sample
// point, origin + (x, y, z) * spacing. Along a non-periodic axis the velocity and openness
// of that axis hold one face more, the last cell's + face (see flow/mac_faces.hpp); every
// other field keeps the cell grid's shape.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "flow/network_geometry.hpp"
#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

struct NetworkFlowResult {
  std::vector<Pore> pores;             // pores[k] is basin k+1
  std::vector<double> pore_pressure;   // p interpolated at each pore centre
  std::vector<double> pore_residual;   // net outward flux of each basin, box faces included
  // Outward flux of each basin through the box faces, six per basin (-z, +z, -y, +y, -x,
  // +x); empty when every axis is periodic.
  std::vector<double> pore_boundary_flow;
  std::vector<int> throats;            // (first, second) per throat, flattened, first < second
  std::vector<double> throat_flow;     // positive from first to second
  std::vector<double> throat_area;     // openness-weighted face area
  std::vector<double> throat_dp;       // pressure drop including the macroscopic gradient

  // Only with the geometry asked for (the segmentation labels go straight into the View
  // given for them); empty otherwise.
  std::vector<int> throat_image;             // z, y, x per throat: the copy of second reached
  std::vector<double> throat_radius;         // largest face-centre SDF per throat
  // The basins and the throats between them as the geometry extraction measures them: one
  // throat per pair of basins and image, faces in the solid left out (its pores unused).
  NetworkGeometryResult geometry;
};

using ConstDoubleView = Kokkos::View<const double*, Kokkos::HostSpace>;

// The MAC fields, read in place. ox, oy, oz are all empty when the grid is fully open. u and
// ox hold (Nx+1)*Ny*Nz values when x is not periodic, v, oy and w, oz likewise along y and
// z; p has the cell grid's shape.
struct FlowFields {
  ConstDoubleView u, v, w, p, ox, oy, oz;
};

// grad must be 0 along a non-periodic axis, where p holds the whole pressure. With a
// voxel-sized `segmentation` View the geometry is asked for: the segmentation labels are
// written into that View (memory the caller hands on as its result) and the geometry
// members are filled. Runs synchronously; every View is released when it returns.
NetworkFlowResult extractNetworkFlow(const SdfView& sdf, std::array<int, 3> dims,
                                     std::array<float, 3> origin, std::array<float, 3> spacing,
                                     const FlowFields& fields, std::array<double, 3> grad,
                                     Periodic periodic, const IntView& segmentation = {});

// The flow labels the extraction above measures on, into `labels` (voxel-sized): every pore
// voxel and every solid voxel with an open face ascends the SDF, and takes the segmentation
// label of the voxel where its walk ends; a solid voxel whose six faces are all closed
// takes closedSolidLabel (flow/face_kernels.hpp). Only the openness of `openness` is read
// (all three empty: every face open). The chunked extraction is checked against it.
void flowLabels(const SdfView& sdf, std::array<int, 3> dims, std::array<float, 3> spacing,
                Periodic periodic, const FlowFields& openness, const IntView& labels);

}  // namespace pnm
