#pragma once
// The watershed segmentation and the network geometry of one chunk of a large grid, in the
// passes of a chunked extraction (porenet.chunked drives them; its module docstring has the
// whole design). Every pass runs the grid's own kernels on the chunk's block (ChunkFrame)
// and reports what crosses the chunk's faces, in grid flat indices (64-bit):
//
// - chunkWalks: where the steepest-ascent walk of every pore voxel on the chunk's border
//   ends inside the chunk (at a peak, at a halo voxel it leaves through, or cut at the move
//   limit), how many moves it makes, the most moves any walk of the chunk makes before
//   leaving through each halo voxel, and the deep-solid marker components that reach the
//   border with the halo markers they touch.
// - chunkSegment: with the walks resolved across chunks (WalkTables), the components'
//   roots (RootTable) and the flood as far as the neighbours have it (FloodHalo), floods
//   the chunk's solid, and reports the basins and grains its voxels belong to (with their
//   first voxels, the numbering's input) and its border's flood values; with the ids of
//   every basin and grain (IdTables) it also writes the labels and adds the throats and
//   the pores whose peaks lie in the chunk.

#include <array>
#include <cstdint>
#include <vector>

#include "chunks/chunk_frame.hpp"
#include "flow/interface_shape.hpp"
#include "flow/throat_sets.hpp"
#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

// How the walk from a border voxel ends inside its chunk.
enum class WalkEnd : std::int8_t { peak = 0, leaves = 1, cut = 2 };

struct WalkRecords {
  // Every pore voxel on the border: where its walk ends in the chunk, after how many moves.
  std::vector<Index> voxel, end;
  std::vector<std::int32_t> moves;
  std::vector<std::int8_t> kind;  // WalkEnd
  std::vector<std::int8_t> solid;  // 1 for a solid voxel's walk (solidToo)
  // Every halo voxel some walk of the chunk leaves through, and the most moves made first.
  std::vector<Index> exit;
  std::vector<std::int32_t> exitMoves;
  // Likewise for the solid voxels' walks (solidToo).
  std::vector<Index> solidExit;
  std::vector<std::int32_t> solidExitMoves;
  // Every marker on the border and its component's root in the chunk (smallest voxel).
  std::vector<Index> marker, markerRoot;
  // Component roots in the chunk and the halo markers their markers touch, each pair once,
  // sorted by halo marker.
  std::vector<Index> linkRoot, linkVoxel;
};

// With solidToo the solid voxels ascend as well (the flow labels' walks), and their walks
// are reported too; the exits are those of the pore voxels' walks either way.
WalkRecords chunkWalks(const SdfView& sdf, const ChunkFrame& frame, std::array<float, 3> spacing,
                       bool solidToo = false);

// Walks longer than the move limit, which are cut where they stop. For the halo voxels
// `exits` (sorted) with the moves `left` to their peaks: every (exit, moves made before
// leaving through it) of the chunk's walks that is cut on the way (made + left > limit),
// sorted and distinct.
struct CutWalks {
  std::vector<Index> exit;
  std::vector<std::int32_t> made;
};
// With solidToo, those of the solid voxels' walks instead.
CutWalks chunkCutWalks(const SdfView& sdf, const ChunkFrame& frame, const Index* exits,
                       const std::int32_t* left, std::size_t count, bool solidToo = false);

// Where the walks from inner voxels `start` are after `moves` moves (each within the chunk:
// no more than the walk makes before it leaves), and the pores refined there.
struct WalkPositions {
  std::vector<Index> voxel;
  std::vector<Pore> pores;
};
WalkPositions chunkWalkPositions(const SdfView& sdf, const ChunkFrame& frame,
                                 std::array<float, 3> origin, std::array<float, 3> spacing,
                                 const Index* start, const std::int32_t* moves, std::size_t count);

// Per halo voxel (ChunkFrame::haloRank), for the pore voxels: the peak its walk reaches
// when nothing cuts it (`peak`), after how many moves (`moves`, saturated above the
// limit), and where its own walk ends (`end`, the peak unless cut). Walks that leave
// through a halo voxel with more moves left than the rest of its walk needs are cut on
// the way: `cuts` lists their ends by (halo rank * 1024 + moves made before leaving), sorted.
struct WalkTables {
  const Index* peak;
  const std::int32_t* moves;
  const Index* end;
  const Index* cutKey;
  const Index* cutEnd;
  std::size_t cuts;
};

// Marker components of the chunk whose root (smallest voxel) is not their grain's root:
// sorted chunk roots and the grain roots they map to.
struct RootTable {
  const Index* from;
  const Index* to;
  std::size_t size;
};

// Per halo voxel: the flood's distance and grain root there as far as known (-1: not yet).
struct FloodHalo {
  const std::int32_t* distance;
  const Index* root;
};

// The ids of every basin (by key voxel) and grain (by root), each table sorted by key, and
// the key voxel of every basin by id (keyOfId[k] for basin k + 1).
struct IdTables {
  const Index* basinKey;
  const std::int32_t* basinId;
  std::size_t basins;
  const Index* keyOfId;
  const Index* grainRoot;
  const std::int32_t* grainId;
  std::size_t grains;
};

// Labels of voxels that solid voxels' walks end on beyond their chunk (the flow labels'):
// voxel, sorted, and its label; and for the walks cut at the move limit beyond the chunk,
// by halo rank * 1024 + moves made before leaving (sorted), the label of the voxel where
// they stop.
struct EndLabels {
  const Index* voxel = nullptr;
  const std::int32_t* label = nullptr;
  std::size_t size = 0;
  const Index* cutKey = nullptr;
  const std::int32_t* cutLabel = nullptr;
  std::size_t cuts = 0;
};

struct ChunkSegmentResult {
  // Basins met by inner voxels: key voxel, first voxel, pore voxel count, box faces touched
  // (six flags each, -z, +z, -y, +y, -x, +x), and the sums of the voxels' offsets in cells
  // from the key voxel (three each, x, y, z: BasinExtent::offsets).
  std::vector<Index> basinKey, basinFirst, basinVoxels, basinOffsets;
  std::vector<std::uint8_t> basinFaces;
  // Grains met by inner voxels: root and first voxel.
  std::vector<Index> grainRoot, grainFirst;
  // The flood on the border: voxel, distance, grain root.
  std::vector<Index> floodVoxel, floodRoot;
  std::vector<std::int32_t> floodDistance;
  // With ids: the throats of the faces from the inner voxels (pairs of basin ids), the
  // surface sums of the basins the inner voxels' faces on solid add to (id, and three sums
  // each), and the pores whose key voxel is an inner voxel, with their keys.
  std::vector<ThroatEntry> throats;
  std::vector<std::int32_t> surfaceId;
  std::vector<std::int64_t> surface;
  std::vector<Index> poreKey;
  std::vector<Pore> pores;
};

// The chunk's block with a halo wide enough for the network geometry's SDF differences
// (GeometryHalo voxels), and its frame: the same chunk as the segmentation's block.
inline constexpr int GeometryHalo = SlopeReach + 1;
struct WideBlock {
  SdfView sdf;
  ChunkFrame frame;
};

// labels: the inner box's labels (x fastest), written when ids is not null; the geometry
// then needs `wide`. With flowLabels as well (and the walks of the chunk walks' solidToo),
// the inner box's flow labels but for the closed solid (see solidWalkLabels), given the
// labels of the ends beyond the chunk. With floodOnly only the flood on the border is reported, and the walks
// are not followed.
ChunkSegmentResult chunkSegment(const SdfView& sdf, const ChunkFrame& frame,
                                std::array<float, 3> origin, std::array<float, 3> spacing,
                                const WalkTables& walks, const RootTable& roots,
                                const FloodHalo& flood, const IdTables* ids, std::int32_t* labels,
                                const WideBlock* wide = nullptr, bool floodOnly = false,
                                std::int32_t* flowLabels = nullptr,
                                const EndLabels& endLabels = {});

}  // namespace pnm
