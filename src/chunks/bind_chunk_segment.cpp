// Python bindings of the chunk passes of the segmentation and network geometry, for the
// chunk engine of the porenet package (porenet.chunked). A chunk's block comes with its
// frame, a tuple (coordinates z, coordinates y, coordinates x, inner box, wrapping axes,
// grid shape, grid periodicity): the grid coordinate of every block coordinate along each
// axis (int64 arrays), the inner box (z0, z1, y0, y1, x0, x1) in block coordinates, whether
// the block wraps around along z, y, x, and the whole grid's (Nz, Ny, Nx) and periodicity.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "chunks/bind_chunks.hpp"
#include "chunks/chunk_flow.hpp"
#include "chunks/chunk_segment.hpp"
#include "flow/bind_network_geometry.hpp"
#include "flow/network_geometry.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/host_views.hpp"
#include "module/runtime.hpp"

namespace pnm::bind {
namespace {

using namespace nb::literals;
// Results keyed by name, of several array types.
using Keyed = nb::typed<nb::dict, nb::str, nb::any>;
template <class T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Coordinates = Column<std::int64_t>;
using FrameArg = std::tuple<Coordinates, Coordinates, Coordinates, std::vector<int>,
                            std::vector<bool>, std::vector<std::int64_t>, std::vector<bool>>;
using IdArg = std::tuple<Column<std::int64_t>, Column<std::int32_t>, Column<std::int64_t>,
                         Column<std::int32_t>, Column<std::int64_t>>;

// Checks a chunk frame against its block and converts its zyx fields to the (x, y, z) order
// makeFrame takes.
ChunkFrame frame_of(const FrameArg& arg, const HostSdf& block) {
  const auto& [cz, cy, cx, inner, wraps, shape, periodic] = arg;
  if (inner.size() != 6 || wraps.size() != 3 || shape.size() != 3 || periodic.size() != 3)
    throw std::invalid_argument("a chunk frame is (z, y, x coordinates, 6 bounds, 3 wraps, "
                                "3 extents, 3 periodicities)");
  // Ordered x, y, z so that index `a` lines up with block.dims[a].
  const Coordinates* coords[3] = {&cx, &cy, &cz};
  for (int a = 0; a < 3; ++a) {
    // `inner` is (z0, z1, y0, y1, x0, x1). Axis 0 (x) reads entries 4 and 5, and axis 2 (z) reads
    // entries 0 and 1.
    const int lo = inner[std::size_t(4 - 2 * a)], hi = inner[std::size_t(5 - 2 * a)];
    // Each coordinate array must have one entry per block voxel along its axis, and the inner box
    // must satisfy 0 <= lo < hi <= extent. With an x extent of 10, (2, 8) passes, while (8, 8) and
    // (2, 11) fail.
    if (std::int64_t(coords[a]->shape(0)) != block.dims[std::size_t(a)] || lo < 0 || hi <= lo ||
        hi > block.dims[std::size_t(a)])
      throw std::invalid_argument("a chunk frame does not match its block");
  }
  // Every triple is reversed here, and the bounds are split into their lows and highs.
  return makeFrame(block.dims, {wraps[2], wraps[1], wraps[0]}, {inner[4], inner[2], inner[0]},
                   {inner[5], inner[3], inner[1]}, {cx.data(), cy.data(), cz.data()},
                   {shape[2], shape[1], shape[0]}, {periodic[2], periodic[1], periodic[0]});
}

// Moves the vector onto the heap so its buffer stays in place after return, and hands ownership to
// the returned array through owner_of. An empty vector yields a length-0 array.
template <class T>
nb::ndarray<nb::numpy, T> column(std::vector<T>&& values) {
  auto owner = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owner->data();
  const std::size_t size = owner->size();
  return nb::ndarray<nb::numpy, T>(data, {size}, owner_of(std::move(owner)));
}

// Throat entries as columns: pair (int64), image (int32), faces and perimeter (three int64
// each), wall distance (two int64), radius (float64) and widest (int64).
std::vector<std::pair<const char*, nb::object>> throat_columns(const std::vector<ThroatEntry>& entries) {
  // Flattens the entries column by column: faces and perimeter take three values per entry, and
  // wall distance takes two. Entry i's faces are therefore at 3i to 3i+2, the layout chunk_network
  // checks and reads back.
  std::vector<std::int64_t> pair, faces, perimeter, wallDistance, widest;
  std::vector<std::int32_t> image;
  std::vector<double> radius;
  for (const ThroatEntry& e : entries) {
    // The pair is stored as int64 here. chunk_network converts it back to uint64, so its bit
    // pattern survives the round trip.
    pair.push_back(std::int64_t(e.pair));
    image.push_back(e.image);
    faces.insert(faces.end(), {e.faces[0], e.faces[1], e.faces[2]});
    perimeter.insert(perimeter.end(), {e.perimeter[0], e.perimeter[1], e.perimeter[2]});
    wallDistance.insert(wallDistance.end(), {e.wallDistance[0], e.wallDistance[1]});
    radius.push_back(e.radius);
    widest.push_back(e.widest);
  }
  return {{"throat_pair", nb::cast(column(std::move(pair)))},
          {"throat_image", nb::cast(column(std::move(image)))},
          {"throat_faces", nb::cast(column(std::move(faces)))},
          {"throat_perimeter", nb::cast(column(std::move(perimeter)))},
          {"throat_wall_distance", nb::cast(column(std::move(wallDistance)))},
          {"throat_radius", nb::cast(column(std::move(radius)))},
          {"throat_widest", nb::cast(column(std::move(widest)))}};
}

// First segmentation pass over one chunk. The frame is checked against the block before the walks
// run, and each record field becomes one named column.
Keyed chunk_walks(const SdfArray& sdf_array, const FrameArg& frame_arg,
                     const std::vector<double>& spacing_zyx, bool solid_too) {
  runtime::require_running();
  const HostSdf block = host_sdf(sdf_array);
  const ChunkFrame frame = frame_of(frame_arg, block);
  const auto spacing = spacing_xyz(spacing_zyx);
  WalkRecords r =
      run_driver([&] { return chunkWalks(borrow(block), frame, spacing, solid_too); });
  nb::dict out;
  out["voxel"] = column(std::move(r.voxel));
  out["end"] = column(std::move(r.end));
  out["moves"] = column(std::move(r.moves));
  out["kind"] = column(std::move(r.kind));
  out["solid"] = column(std::move(r.solid));
  out["exit"] = column(std::move(r.exit));
  out["exit_moves"] = column(std::move(r.exitMoves));
  out["solid_exit"] = column(std::move(r.solidExit));
  out["solid_exit_moves"] = column(std::move(r.solidExitMoves));
  out["marker"] = column(std::move(r.marker));
  out["marker_root"] = column(std::move(r.markerRoot));
  out["link_root"] = column(std::move(r.linkRoot));
  out["link_voxel"] = column(std::move(r.linkVoxel));
  return out;
}

// Per-halo tables must have exactly one entry per halo voxel of the frame.
template <class T>
void require_length(const Column<T>& c, std::int64_t n, const char* name) {
  if (std::int64_t(c.shape(0)) != n)
    throw std::invalid_argument(std::string(name) + " must have one entry per halo voxel");
}

Keyed chunk_segment(const SdfArray& sdf_array, const FrameArg& frame_arg,
                       const std::vector<double>& origin_zyx,
                       const std::vector<double>& spacing_zyx, const Column<std::int64_t>& walk_peak,
                       const Column<std::int32_t>& walk_moves, const Column<std::int64_t>& walk_end,
                       const Column<std::int64_t>& cut_key, const Column<std::int64_t>& cut_end,
                       const Column<std::int64_t>& root_from, const Column<std::int64_t>& root_to,
                       const Column<std::int32_t>& flood_distance,
                       const Column<std::int64_t>& flood_root, const std::optional<IdArg>& ids,
                       const std::optional<SdfArray>& wide_sdf,
                       const std::optional<FrameArg>& wide_frame, bool flood_only,
                       bool flow_labels, const std::optional<Column<std::int64_t>>& end_voxel,
                       const std::optional<Column<std::int32_t>>& end_label,
                       const std::optional<Column<std::int64_t>>& cut_end_key,
                       const std::optional<Column<std::int32_t>>& cut_end_label) {
  runtime::require_running();
  const HostSdf block = host_sdf(sdf_array);
  const ChunkFrame frame = frame_of(frame_arg, block);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  // The halo count comes from the frame, so all five per-halo columns are checked against the same
  // block.
  const std::int64_t halo = frame.haloCount();
  require_length(walk_peak, halo, "walk_peak");
  require_length(walk_moves, halo, "walk_moves");
  require_length(walk_end, halo, "walk_end");
  require_length(flood_distance, halo, "flood_distance");
  require_length(flood_root, halo, "flood_root");
  // The cut and root tables are key/value pairs whose lengths are free but must agree pairwise.
  if (cut_key.shape(0) != cut_end.shape(0) || root_from.shape(0) != root_to.shape(0))
    throw std::invalid_argument("cut and root tables need keys and values of one length");
  // The cut table's length is taken from cut_key, which cut_end has just been checked to match.
  const WalkTables walks{walk_peak.data(), walk_moves.data(), walk_end.data(),
                         cut_key.data(), cut_end.data(), cut_key.shape(0)};
  const RootTable roots{root_from.data(), root_to.data(), root_from.shape(0)};
  const FloodHalo flood{flood_distance.data(), flood_root.data()};
  std::optional<IdTables> idTables;
  std::optional<HostSdf> wideBlock;
  std::optional<WideBlock> wide;
  // Passing ids switches on labelling, which also needs the wide block and its frame.
  if (ids) {
    const auto& [bk, bi, gr, gi, kid] = *ids;
    // The basin keys, basin ids and basin keys by id must share one length, and the grain roots
    // and grain ids must share another.
    if (bk.shape(0) != bi.shape(0) || gr.shape(0) != gi.shape(0) || kid.shape(0) != bk.shape(0))
      throw std::invalid_argument("id tables need keys and ids of one length");
    idTables = IdTables{bk.data(), bi.data(), bk.shape(0), kid.data(), gr.data(), gi.data(),
                        gr.shape(0)};
    if (!wide_sdf || !wide_frame)
      throw std::invalid_argument("labels with ids need the wide block and its frame");
    // wideBlock is declared outside this branch so that it outlives `wide`, which is built from
    // borrow(*wideBlock) and used in the driver call below.
    wideBlock = host_sdf(*wide_sdf);
    wide = WideBlock{borrow(*wideBlock), frame_of(*wide_frame, *wideBlock)};
  }
  // The number of inner voxels. For example, lo {2, 2, 2} and hi {10, 10, 10} give 512.
  const std::size_t inner = std::size_t(frame.hi[0] - frame.lo[0]) *
                            std::size_t(frame.hi[1] - frame.lo[1]) *
                            std::size_t(frame.hi[2] - frame.lo[2]);
  std::unique_ptr<int[]> labels, flowLabels;
  // Label buffers are allocated only when they will be filled; otherwise chunkSegment receives
  // null pointers through .get().
  if (ids) labels = label_buffer(std::int64_t(inner));
  // Flow labels are refused without ids, even though plain labels are already allocated by then.
  if (flow_labels && !ids) throw std::invalid_argument("flow labels need the id tables");
  if (flow_labels) flowLabels = label_buffer(std::int64_t(inner));
  EndLabels endLabels;
  // End labels are attached only when both the voxels and the labels are given; with just one of
  // them, EndLabels keeps its defaults. The cut-end pair below follows the same rule.
  if (end_voxel && end_label) {
    if (end_voxel->shape(0) != end_label->shape(0))
      throw std::invalid_argument("end_voxel and end_label need one entry each");
    endLabels.voxel = end_voxel->data();
    endLabels.label = end_label->data();
    endLabels.size = end_voxel->shape(0);
  }
  if (cut_end_key && cut_end_label) {
    if (cut_end_key->shape(0) != cut_end_label->shape(0))
      throw std::invalid_argument("cut_end_key and cut_end_label need one entry each");
    endLabels.cutKey = cut_end_key->data();
    endLabels.cutLabel = cut_end_label->data();
    endLabels.cuts = cut_end_key->shape(0);
  }
  // Absent optional tables reach chunkSegment as null pointers.
  ChunkSegmentResult r = run_driver([&] {
    return chunkSegment(borrow(block), frame, origin, spacing, walks, roots, flood,
                        idTables ? &*idTables : nullptr, labels.get(), wide ? &*wide : nullptr,
                        flood_only, flowLabels.get(), endLabels);
  });

  nb::dict out;
  out["basin_key"] = column(std::move(r.basinKey));
  out["basin_first"] = column(std::move(r.basinFirst));
  out["basin_voxels"] = column(std::move(r.basinVoxels));
  out["basin_offsets"] = column(std::move(r.basinOffsets));
  out["basin_faces"] = column(std::move(r.basinFaces));
  out["grain_root"] = column(std::move(r.grainRoot));
  out["grain_first"] = column(std::move(r.grainFirst));
  out["flood_voxel"] = column(std::move(r.floodVoxel));
  out["flood_distance"] = column(std::move(r.floodDistance));
  out["flood_root"] = column(std::move(r.floodRoot));
  // Without ids, only the basin, grain and flood columns are returned.
  if (!ids) return out;
  // The inner box's extents in (x, y, z), which labels_to_ndarray uses for the label arrays'
  // shape.
  const std::array<int, 3> innerDims{frame.hi[0] - frame.lo[0], frame.hi[1] - frame.lo[1],
                                     frame.hi[2] - frame.lo[2]};
  out["labels"] = labels_to_ndarray(std::move(labels), innerDims);
  if (flowLabels) out["flow_labels"] = labels_to_ndarray(std::move(flowLabels), innerDims);
  // Splices in the seven throat columns produced by throat_columns.
  for (auto& [key, values] : throat_columns(r.throats)) out[key] = std::move(values);
  out["surface_id"] = column(std::move(r.surfaceId));
  out["surface"] = column(std::move(r.surface));
  std::vector<float> pores;
  // Pores are flattened to float rows of (x, y, z, radius), so `pores` holds four values per pore
  // key.
  for (const Pore& p : r.pores) pores.insert(pores.end(), {p.x, p.y, p.z, p.radius});
  out["pore_key"] = column(std::move(r.poreKey));
  out["pores"] = column(std::move(pores));
  return out;
}

// Cut-walk pass: `exits` and `left` are parallel columns, one entry per exit.
Keyed chunk_cut_walks(const SdfArray& sdf_array, const FrameArg& frame_arg,
                         const Column<std::int64_t>& exits, const Column<std::int32_t>& left,
                         bool solid) {
  runtime::require_running();
  const HostSdf block = host_sdf(sdf_array);
  const ChunkFrame frame = frame_of(frame_arg, block);
  if (exits.shape(0) != left.shape(0))
    throw std::invalid_argument("exits and left need one entry each");
  CutWalks r = run_driver(
      [&] { return chunkCutWalks(borrow(block), frame, exits.data(), left.data(), exits.shape(0),
                                 solid); });
  nb::dict out;
  out["exit"] = column(std::move(r.exit));
  out["made"] = column(std::move(r.made));
  return out;
}

// Positions of walks after a given number of moves: `start` and `moves` are parallel columns.
Keyed chunk_walk_positions(const SdfArray& sdf_array, const FrameArg& frame_arg,
                              const std::vector<double>& origin_zyx,
                              const std::vector<double>& spacing_zyx,
                              const Column<std::int64_t>& start, const Column<std::int32_t>& moves) {
  runtime::require_running();
  const HostSdf block = host_sdf(sdf_array);
  const ChunkFrame frame = frame_of(frame_arg, block);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  if (start.shape(0) != moves.shape(0))
    throw std::invalid_argument("start and moves need one entry each");
  WalkPositions r = run_driver([&] {
    return chunkWalkPositions(borrow(block), frame, origin, spacing, start.data(), moves.data(),
                              start.shape(0));
  });
  // Same row layout as the pores of chunk_segment: four floats per pore.
  std::vector<float> pores;
  for (const Pore& p : r.pores) pores.insert(pores.end(), {p.x, p.y, p.z, p.radius});
  nb::dict out;
  out["voxel"] = column(std::move(r.voxel));
  out["pores"] = column(std::move(pores));
  return out;
}

// Rebuilds the throat entries from the flattened columns made by throat_columns, merges them, and
// adds basin shapes from the per-basin sums.
Keyed chunk_network(const Column<std::int64_t>& pair, const Column<std::int32_t>& image,
                       const Column<std::int64_t>& faces, const Column<std::int64_t>& perimeter,
                       const Column<std::int64_t>& wall_distance, const Column<double>& radius, const Column<std::int64_t>& widest,
                       const Column<std::int64_t>& key_of_id, const Column<std::int64_t>& voxels,
                       const Column<std::int64_t>& offsets, const Column<std::int64_t>& surface,
                       const std::vector<std::int64_t>& shape_zyx,
                       const std::vector<bool>& periodic_zyx,
                       const std::vector<double>& origin_zyx,
                       const std::vector<double>& spacing_zyx) {
  runtime::require_running();
  const std::size_t entries = pair.shape(0), basins = key_of_id.shape(0);
  // With 4 throat entries, faces and perimeter must each hold 12 values and wall distance 8. Every
  // other throat column must hold 4.
  if (image.shape(0) != entries || faces.shape(0) != 3 * entries ||
      perimeter.shape(0) != 3 * entries || wall_distance.shape(0) != 2 * entries ||
      radius.shape(0) != entries ||
      widest.shape(0) != entries)
    throw std::invalid_argument("throat columns need one entry (faces, perimeter: three; "
                                "wall distance: two) per throat entry");
  // Each basin, indexed by id, has one voxel count and three values each for offsets and surface.
  if (voxels.shape(0) != basins || offsets.shape(0) != 3 * basins ||
      surface.shape(0) != 3 * basins)
    throw std::invalid_argument("basin columns need one entry (offsets, surface: three) per "
                                "basin");
  if (shape_zyx.size() != 3 || periodic_zyx.size() != 3)
    throw std::invalid_argument("shape_zyx and periodic_zyx take three values");
  // Shape and periodicity are reversed into (x, y, z) order.
  const std::array<Index, 3> dims{shape_zyx[2], shape_zyx[1], shape_zyx[0]};
  const Periodic periodic{periodic_zyx[2], periodic_zyx[1], periodic_zyx[0]};
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  NetworkGeometryResult r;
  // The table rebuild, merge and geometry all run inside the driver call; r is filled there and
  // read after it.
  run_driver([&] {
    std::vector<ThroatEntry> all(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      ThroatEntry& e = all[i];
      e.pair = std::uint64_t(pair(i));
      e.image = image(i);
      for (int a = 0; a < 3; ++a) {
        e.faces[a] = faces(3 * i + std::size_t(a));
        e.perimeter[a] = perimeter(3 * i + std::size_t(a));
      }
      for (int k = 0; k < 2; ++k) e.wallDistance[k] = wall_distance(2 * i + std::size_t(k));
      e.radius = radius(i);
      e.widest = widest(i);
    }
    const Anchors anchors = keyAnchors(key_of_id.data(), basins, dims, origin, spacing);
    // Entries are merged per pair and image before the throats are added.
    addThroats(mergedThroats(std::move(all)), dims, periodic, anchors, origin, spacing, r);
    // Copies the voxel counts into a vector of the basin count. Offsets and surface are passed as
    // raw pointers.
    addBasinShapes(anchors, std::vector<std::int64_t>(voxels.data(), voxels.data() + basins),
                   offsets.data(), surface.data(), spacing, r);
  });
  nb::dict out;
  put_network_geometry(out, r);
  return out;
}

using Field = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using Labels = nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>;

// The fluxes' units, from the largest |velocity * openness| along z, y, x (check_flow).
FluxScales scales_of(const std::vector<double>& largest_zyx, std::array<float, 3> spacing) {
  // Reverses largest_zyx into (x, y, z) before fluxScales, which also takes the spacing.
  if (largest_zyx.size() != 3) throw std::invalid_argument("largest_zyx takes three values");
  return fluxScales({largest_zyx[2], largest_zyx[1], largest_zyx[0]}, spacing);
}

// Flow pass over one chunk's wide block, reading the flow labels and the MAC face fields in the
// block's layout.
Keyed chunk_flow(const SdfArray& sdf_array, const Labels& labels, const FrameArg& frame_arg,
                 const Field& u, const Field& v, const Field& w,
                 const std::vector<double>& spacing_zyx, const std::vector<double>& largest_zyx,
                 const Column<std::int64_t>& key_of_id, const std::optional<Field>& ox,
                 const std::optional<Field>& oy, const std::optional<Field>& oz) {
  runtime::require_running();
  const HostSdf block = host_sdf(sdf_array);
  const ChunkFrame frame = frame_of(frame_arg, block);
  const auto spacing = spacing_xyz(spacing_zyx);
  const FluxScales scales = scales_of(largest_zyx, spacing);
  // There must be one label per block voxel, counting the halo, not just the inner box.
  if (labels.size() != std::size_t(frame.grid.size()))
    throw std::invalid_argument("labels must hold one label per block voxel");
  // Openness fields come all together or not at all. Passing only ox and oy gives a count of 2 and
  // is rejected.
  const int given = int(ox.has_value()) + int(oy.has_value()) + int(oz.has_value());
  if (given != 0 && given != 3) throw std::invalid_argument("pass ox, oy, oz or none");
  // Checks a face field's size against macFieldDims for its axis: 0 for u and ox, 1 for v and oy,
  // 2 for w and oz.
  const auto view = [&](const Field& a, int axis) {
    const std::array<int, 3> d = macFieldDims(frame.grid, axis);
    if (a.size() != std::size_t(d[0]) * std::size_t(d[1]) * std::size_t(d[2]))
      throw std::invalid_argument("a face field does not match the block");
    return ConstDoubleView(a.data(), a.size());
  };
  // When no openness fields are given, they stay as empty views.
  FlowFields fields{view(u, 0), view(v, 1), view(w, 2), ConstDoubleView(), {}, {}, {}};
  if (given == 3) {
    fields.ox = view(*ox, 0);
    fields.oy = view(*oy, 1);
    fields.oz = view(*oz, 2);
  }
  const IntView labelView(const_cast<int*>(labels.data()), labels.size());
  ChunkFlowResult r = run_driver([&] {
    return chunkFlow(frame, borrow(block), labelView, fields, spacing, scales, key_of_id.data(),
                     key_of_id.shape(0));
  });
  nb::dict out;
  out["node_first"] = column(std::move(r.nodeFirst));
  out["node_pair"] = column(std::move(r.nodePair));
  out["node_film"] = column(std::move(r.nodeFilm));
  out["node_sums"] = column(std::move(r.nodeSums));
  out["node_radius"] = column(std::move(r.nodeRadius));
  out["link_face"] = column(std::move(r.linkFace));
  out["link_node"] = column(std::move(r.linkNode));
  out["reach_film"] = column(std::move(r.reachFilm));
  out["reach_core"] = column(std::move(r.reachCore));
  out["basin_id"] = column(std::move(r.basinId));
  out["basin_residual"] = column(std::move(r.basinResidual));
  out["basin_boundary"] = column(std::move(r.basinBoundary));
  return out;
}

// Merges every chunk's chunk_flow sums into throat and pore results for the whole network.
Keyed chunk_flow_network(const Column<std::int64_t>& node_slot,
                         const Column<std::int64_t>& node_sums, const Column<double>& node_radius,
                         const Column<std::int32_t>& throats, const Column<std::int32_t>& basin_id,
                         const Column<std::int64_t>& basin_residual,
                         const Column<std::int64_t>& basin_boundary,
                         const Column<std::int64_t>& key_of_id, const std::vector<Pore>& pores,
                         const Column<double>& pore_pressure,
                         const std::vector<std::int64_t>& shape_zyx,
                         const std::vector<bool>& periodic_zyx,
                         const std::vector<double>& origin_zyx,
                         const std::vector<double>& spacing_zyx,
                         const std::vector<double>& grad_p_zyx,
                         const std::vector<double>& largest_zyx) {
  runtime::require_running();
  const std::size_t nodes = node_slot.shape(0), entries = basin_id.shape(0);
  // Each node carries ten sums and one radius, so three nodes need 30 sums.
  if (node_sums.shape(0) != 10 * nodes || node_radius.shape(0) != nodes)
    throw std::invalid_argument("node columns need ten sums and one radius per node");
  if (shape_zyx.size() != 3 || periodic_zyx.size() != 3 || grad_p_zyx.size() != 3)
    throw std::invalid_argument("shape_zyx, periodic_zyx and grad_p_zyx take three values");
  // Box faces, and so a boundary table, where an axis is not periodic.
  const bool boxes = !(periodic_zyx[0] && periodic_zyx[1] && periodic_zyx[2]);
  // Each basin entry carries two residual halves, plus twelve boundary values when any axis is not
  // periodic; with no box faces, basin_boundary must be empty. For example, periodicity (true,
  // true, false) with 5 entries needs 60 boundary values.
  if (basin_residual.shape(0) != 2 * entries ||
      basin_boundary.shape(0) != (boxes ? 12 * entries : 0))
    throw std::invalid_argument("basin columns need two halves per entry, and twelve more "
                                "for the box faces where an axis is not periodic");
  // key_of_id and pore_pressure must each have one entry per pore.
  if (key_of_id.shape(0) != pores.size() || pore_pressure.shape(0) != pores.size())
    throw std::invalid_argument("key_of_id and pore_pressure need one entry per pore");
  const auto spacing = spacing_xyz(spacing_zyx);
  // The throat slots and pressures are copied into vectors; the other columns go in as raw
  // pointers.
  const std::vector<int> pairs(throats.data(), throats.data() + throats.shape(0));
  const std::vector<double> pressure(pore_pressure.data(),
                                     pore_pressure.data() + pore_pressure.shape(0));
  // Gathers every input, with the zyx triples reversed into (x, y, z), for a single mergeChunkFlow
  // call.
  const ChunkFlowMerge in{node_slot.data(), node_sums.data(), node_radius.data(), nodes, pairs,
                          basin_id.data(), basin_residual.data(),
                          boxes, basin_boundary.data(), entries, key_of_id.data(),
                          pores, pressure, {shape_zyx[2], shape_zyx[1], shape_zyx[0]},
                          {periodic_zyx[2], periodic_zyx[1], periodic_zyx[0]},
                          origin_xyz(origin_zyx), spacing,
                          {grad_p_zyx[2], grad_p_zyx[1], grad_p_zyx[0]},
                          scales_of(largest_zyx, spacing)};
  NetworkFlowResult r = run_driver([&] { return mergeChunkFlow(in); });
  nb::dict out;
  out["pore_residual"] = column(std::move(r.pore_residual));
  // The pore boundary flow is returned only when box faces exist.
  if (boxes) out["pore_boundary_flow"] = column(std::move(r.pore_boundary_flow));
  out["throat_flow"] = column(std::move(r.throat_flow));
  out["throat_area"] = column(std::move(r.throat_area));
  out["throat_dp"] = column(std::move(r.throat_dp));
  out["throat_image"] = column(std::move(r.throat_image));
  out["throat_radius"] = column(std::move(r.throat_radius));
  return out;
}

// Docstring of chunk_walks, stating its kind codes and its solid_too outputs.
constexpr const char* chunk_walks_doc =
    "The first pass of a chunked segmentation over one chunk's block (see porenet.chunked): "
    "the walks of the pore voxels on the chunk's border (voxel, end, moves, kind: 0 at a "
    "peak, 1 leaving the chunk, 2 cut at the move limit), the halo voxels walks leave "
    "through with the most moves made first, and the deep-solid markers on the border with "
    "their components' roots in the chunk and the halo markers they touch. Voxels are flat "
    "indices in the whole grid. With solid_too the solid voxels ascend as well (the flow "
    "labels' walks), the border's solid voxels are reported too (solid: 1), and the halo "
    "voxels the solid voxels' walks leave through (solid_exit, solid_exit_moves).";

// Docstring of chunk_segment, covering which optional arguments go together and the cut_end_key
// encoding.
constexpr const char* chunk_segment_doc =
    "A labelling pass of a chunked segmentation over one chunk's block (see "
    "porenet.chunked), given per halo voxel the walk tables and the flood as known, the cut "
    "walks' ends, and the chunk's component roots that are not grain roots. Returns the "
    "basins (key voxel, first voxel, pore voxels, box faces) and grains (root, first voxel) "
    "of the inner voxels and the flood on the border; with ids, also the inner labels, the "
    "throat entries of the inner voxels' faces, the surface sums of the basins they touch "
    "and the pores keyed inside the chunk; ids are (basin keys, their ids, grain roots, "
    "their ids, basin keys by id), and the geometry reads the SDF of the wide block, the "
    "chunk with a halo of four voxels. With flood_only, only the flood on the border. With "
    "flow_labels (and ids, and the walk tables of chunk_walks' solid_too), also the inner "
    "flow labels: a pore voxel's label, a solid voxel's the label of its walk's end, closed "
    "solid not told apart; a solid voxel's walk that leaves the chunk takes the label of "
    "its end from end_voxel (sorted) and end_label, or when it is cut at the move limit "
    "beyond the chunk from cut_end_key (halo rank * 1024 + moves made, sorted) and "
    "cut_end_label.";

}  // namespace

// Registers the chunk passes. Optional tables default to None, and flags default to false.
void bind_chunk_segment(nb::module_& m) {
  m.def("chunk_walks", &chunk_walks, "sdf"_a, "frame"_a, "spacing_zyx"_a,
        "solid_too"_a = false, chunk_walks_doc);
  m.def("chunk_flow", &chunk_flow, "sdf"_a, "labels"_a, "frame"_a, "u"_a, "v"_a, "w"_a,
        "spacing_zyx"_a, "largest_zyx"_a, "key_of_id"_a, "ox"_a = nb::none(),
        "oy"_a = nb::none(), "oz"_a = nb::none(),
        "The flow pass of a chunked network extraction over one chunk's wide block (its SDF, "
        "flow labels and MAC fields in the block's layout): the throat patches of the faces "
        "the chunk owns as nodes (smallest owned face, pair, film or core, fixed-point sums "
        "as 64-bit halves, widest face), the faces another chunk can meet and their nodes, "
        "the core nodes each film node reaches, and the basins' residual and box-face sums. "
        "largest_zyx sets the units (check_flow); key_of_id holds every basin's key voxel.");
  m.def("chunk_flow_network", &chunk_flow_network, "node_slot"_a, "node_sums"_a,
        "node_radius"_a, "throats"_a, "basin_id"_a, "basin_residual"_a, "basin_boundary"_a,
        "key_of_id"_a, "pores"_a, "pore_pressure"_a, "shape_zyx"_a, "periodic_zyx"_a,
        "origin_zyx"_a, "spacing_zyx"_a, "grad_p_zyx"_a, "largest_zyx"_a,
        "The throats' flows, areas, pressure drops, images and radii and the pores' residuals "
        "and box-face flows from every chunk's chunk_flow sums, with each node's throat slot "
        "(throats: first, second per slot, in the in-memory order).");
  m.def("chunk_cut_walks", &chunk_cut_walks, "sdf"_a, "frame"_a, "exits"_a, "left"_a,
        "solid"_a = false,
        "For walks longer than the move limit: the distinct (exit, moves made) of the chunk's "
        "walks that leave through the halo voxels `exits` (sorted) and are cut on the way, "
        "given the moves `left` from each exit to its peak; the pore voxels' walks, or with "
        "solid the solid voxels'.");
  m.def("chunk_walk_positions", &chunk_walk_positions, "sdf"_a, "frame"_a, "origin_zyx"_a,
        "spacing_zyx"_a, "start"_a, "moves"_a,
        "Where the walks from the chunk's voxels `start` are after `moves` moves, within the "
        "chunk, and the pores refined there (x, y, z, radius per row).");
  m.def("chunk_network", &chunk_network, "throat_pair"_a, "throat_image"_a, "throat_faces"_a,
        "throat_perimeter"_a, "throat_wall_distance"_a, "throat_radius"_a, "throat_widest"_a, "key_of_id"_a, "voxels"_a,
        "offsets"_a, "surface"_a, "shape_zyx"_a, "periodic_zyx"_a, "origin_zyx"_a,
        "spacing_zyx"_a,
        "The network geometry of a chunked extraction from its chunks' parts: the throat "
        "entries of every chunk (merged per pair and image as extract_network_geometry merges "
        "its tables), and per basin by id its key voxel, voxel count, offset sums and surface "
        "sums. Returns extract_network_geometry's throat keys, pore_centroid and "
        "pore_surface_area, computed as it computes them.");
  // Argument names follow chunk_segment's parameter order, from sdf to cut_end_label.
  m.def("chunk_segment", &chunk_segment, "sdf"_a, "frame"_a, "origin_zyx"_a, "spacing_zyx"_a,
        "walk_peak"_a, "walk_moves"_a, "walk_end"_a, "cut_key"_a, "cut_end"_a, "root_from"_a,
        "root_to"_a, "flood_distance"_a, "flood_root"_a, "ids"_a = nb::none(),
        "wide_sdf"_a = nb::none(), "wide_frame"_a = nb::none(), "flood_only"_a = false,
        "flow_labels"_a = false, "end_voxel"_a = nb::none(), "end_label"_a = nb::none(),
        "cut_end_key"_a = nb::none(), "cut_end_label"_a = nb::none(), chunk_segment_doc);
}

}  // namespace pnm::bind
