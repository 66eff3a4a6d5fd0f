#pragma once
// The flow pass of a chunked network extraction over one chunk (porenet.chunked drives it):
// the throat patches and flux sums of the faces the chunk owns, and what its patches share
// with the neighbouring chunks.
//
// A face 3 * cell + axis belongs to the chunk that holds its cell. Interface faces (flow/
// face_kernels.hpp) that are near each other, of one kind and pair, form a patch; the pass
// unites every owned interface face with its near faces in the chunk's wide block (the
// chunk and a halo of four cells, which holds every near face and its two cells), so each
// near pair is united by the chunk of at least one of its faces. A component of those unions
// is a node. Nodes of different chunks that hold the same face (one chunk owns it, another
// meets it through its own faces) belong to one patch: the pass lists, per node, the faces
// it has outside the chunk and the owned faces in the chunk's first and last layers, which
// are all the faces another chunk can meet. The driver joins the nodes over those faces.
//
// A film node lists the core nodes its owned faces are near (same pair); the driver lowers
// each film patch to the smallest root of the core patches it reaches. The sums (flux, open
// area, open-area-weighted offsets from the peak of the first basin, the widest face) are
// taken per node over its owned faces, and the residual and box-face sums per basin, all
// in the fixed-point units of the in-memory pass (FluxScales), so the driver's totals are
// its totals, bit for bit.

#include <array>
#include <cstdint>
#include <vector>

#include "chunks/chunk_frame.hpp"
#include "flow/network_flow.hpp"
#include "flow/throat_flux.hpp"
#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

struct ChunkFlowResult {
  // Per node: its smallest owned face (grid face index; -1 for a node without one), its
  // pair key, whether it is a film node, its sums (flow, area, offset x, y, z: units as
  // (high, low) 64-bit halves, ten per node) and its widest face-centre SDF.
  std::vector<Index> nodeFirst;
  std::vector<std::int64_t> nodePair;
  std::vector<std::int8_t> nodeFilm;
  std::vector<std::int64_t> nodeSums;
  std::vector<double> nodeRadius;
  // Faces another chunk can meet, and their nodes.
  std::vector<Index> linkFace;
  std::vector<std::int32_t> linkNode;
  // Film nodes and the core nodes their owned faces are near, each pair once.
  std::vector<std::int32_t> reachFilm, reachCore;
  // Basins with faces in the chunk: id, residual units (high, low), and, when an axis is not
  // periodic, the six box-face sums (-z, +z, -y, +y, -x, +x) in twelve halves.
  std::vector<std::int32_t> basinId;
  std::vector<std::int64_t> basinResidual, basinBoundary;
};

// `frame` is the wide block's (its inner box the chunk), `labels` its flow labels and
// `fields` its fields in the MAC layout of the block's grid (u, v, w, ox, oy, oz; p is not
// read). keyOfId[k] is the key voxel of basin k + 1, of `basins`.
ChunkFlowResult chunkFlow(const ChunkFrame& frame, const SdfView& sdf, const IntView& labels,
                          const FlowFields& fields, std::array<float, 3> spacing,
                          const FluxScales& scales, const Index* keyOfId, std::size_t basins);

// The driver's side: every chunk's nodes and basin sums added up, once the nodes are joined
// into throats (slots in the in-memory order: by pair, then root face).
struct ChunkFlowMerge {
  const std::int64_t* nodeSlot;  // the throat slot of every node
  const std::int64_t* nodeSums;  // ten halves per node (ChunkFlowResult::nodeSums)
  const double* nodeRadius;
  std::size_t nodes;
  const std::vector<int>& throats;  // (first, second) per slot, flattened
  const std::int32_t* basinId;      // every chunk's basin entries, concatenated
  const std::int64_t* basinResidual;
  bool boxes;                         // an axis is not periodic: the box-face sums count
  const std::int64_t* basinBoundary;  // twelve halves per entry with boxes
  std::size_t entries;
  const Index* keyOfId;  // the key voxel of every basin, by id
  const std::vector<Pore>& pores;
  const std::vector<double>& porePressure;
  std::array<Index, 3> dims;
  Periodic periodic;
  std::array<float, 3> origin, spacing;
  std::array<double, 3> grad;
  FluxScales scales;
};

// The flow members of NetworkFlowResult (pore_residual, pore_boundary_flow, throat_flow,
// throat_area, throat_dp, throat_image, throat_radius), as extractNetworkFlow makes them.
NetworkFlowResult mergeChunkFlow(const ChunkFlowMerge& in);

}  // namespace pnm
