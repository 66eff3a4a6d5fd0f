#include "chunks/chunk_segment.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geometry/basin_kernels.hpp"
#include "geometry/grain_kernels.hpp"
#include "flow/pore_basins.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {
namespace {

// Moves counted past the limit all mean "more than the limit".
constexpr std::int32_t movesCap = 1 << 20;
// A cut walk's key in WalkTables::cutKey: halo rank * cutKeyStride + moves made.
constexpr Index cutKeyStride = 1024;
static_assert(cutKeyStride > maxWalkMoves);

float markerThreshold(const std::array<float, 3>& spacing) {
  return -1.5f * std::min({spacing[0], spacing[1], spacing[2]});
}

// Calls visit(i, x, y, z) for every halo voxel, in flat order: a shell one voxel thick, a
// small part of the block, walked on the calling thread.
template <class Visit>
void forHalo(const ChunkFrame& f, const Visit& visit) {
  const GridGeo& g = f.grid;
  for (int z = 0; z < g.nz; ++z)
    for (int y = 0; y < g.ny; ++y) {
      const Index base = (Index(z) * g.ny + y) * g.nx;
      const bool ring = f.innerRow(y, z);
      for (int x = 0; x < g.nx; ++x) {
        if (ring && x == f.lo[0]) {
          x = f.hi[0] - 1;
          continue;
        }
        visit(base + x, x, y, z);
      }
    }
}

// Along each axis, the inner coordinates with a halo neighbour.
struct Border {
  std::vector<char> at[3];
  explicit Border(const ChunkFrame& f) {
    const int extent[3] = {f.grid.nx, f.grid.ny, f.grid.nz};
    for (int a = 0; a < 3; ++a) {
      at[a].assign(std::size_t(extent[a]), 0);
      for (int c = f.lo[a]; c < f.hi[a]; ++c) {
        const GridGeo::Span s = GridGeo::span(c, extent[a], f.grid.periodic[a]);
        const bool below = s.lo < 0 && (s.minus < f.lo[a] || s.minus >= f.hi[a]);
        const bool above = s.hi > 0 && (s.plus < f.lo[a] || s.plus >= f.hi[a]);
        at[a][std::size_t(c)] = below || above ? 1 : 0;
      }
    }
  }
  // Calls visit(i, x, y, z) for every border voxel, in flat order.
  template <class Visit>
  void forEach(const ChunkFrame& f, const Visit& visit) const {
    std::vector<int> xs;
    for (int x = f.lo[0]; x < f.hi[0]; ++x)
      if (at[0][std::size_t(x)]) xs.push_back(x);
    for (int z = f.lo[2]; z < f.hi[2]; ++z)
      for (int y = f.lo[1]; y < f.hi[1]; ++y) {
        const Index base = (Index(z) * f.grid.ny + y) * f.grid.nx;
        if (at[2][std::size_t(z)] || at[1][std::size_t(y)]) {
          for (int x = f.lo[0]; x < f.hi[0]; ++x) visit(base + x, x, y, z);
        } else {
          for (const int x : xs) visit(base + x, x, y, z);
        }
      }
  }
};

// Calls visit(q, x, y, z) for every neighbour of (x, y, z) in the block.
template <class Visit>
void forNeighbours(const GridGeo& g, int x, int y, int z, const Visit& visit) {
  const GridGeo::Block b = g.block(x, y, z);
  for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
    for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
      for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const Index q = b.at(dx, dy, dz);
        const auto c = g.coords(q);
        visit(q, c.x, c.y, c.z);
      }
}

// The first move of every voxel, with every halo voxel a fixed point (its own moves need
// voxels beyond the block), and the walks of every pore voxel inside the block: `ends`
// receives where each ends and `moves` how many moves it made.
// With solidToo the solid voxels walk as well.
void blockWalks(const Exec& exec, const ChunkFrame& f, const SdfView& sdf, const IntView& next,
                const IntView& ends, const IntView& moves, bool solidToo) {
  const GridGeo g = f.grid;
  kernels::markersAndSteps(exec, g, sdf, -std::numeric_limits<float>::infinity(), solidToo, ends,
                           next);
  exec.fence();
  forHalo(f, [&](Index i, int, int, int) { next(i) = int(i); });
  if (solidToo) {
    Kokkos::deep_copy(exec.space, ends, 0);  // no voxel is left out of the walks
    exec.fence();
  }
  kernels::followWalks(exec, sdf, next, ends, moves, solidToo);
}

// The block's walks in three fresh voxel-sized Views (blockWalks).
struct WalkedBlock {
  IntView next, ends, moves;
};

WalkedBlock walkedBlock(const Exec& exec, const ChunkFrame& f, const SdfView& sdf,
                        bool solidToo = false) {
  const std::size_t n = std::size_t(f.grid.size());
  WalkedBlock w{uninitialized<int>("chunk::next", n), uninitialized<int>("chunk::ends", n),
                uninitialized<int>("chunk::moves", n)};
  Kokkos::deep_copy(exec.space, w.moves, unlabelledTag);
  exec.fence();
  blockWalks(exec, f, sdf, w.next, w.ends, w.moves, solidToo);
  return w;
}

// Calls visit(i, x, y, z) for every inner voxel, in flat order, on the calling thread.
template <class Visit>
void forInner(const ChunkFrame& f, const Visit& visit) {
  for (int z = f.lo[2]; z < f.hi[2]; ++z)
    for (int y = f.lo[1]; y < f.hi[1]; ++y) {
      const Index base = (Index(z) * f.grid.ny + y) * f.grid.nx;
      for (int x = f.lo[0]; x < f.hi[0]; ++x) visit(base + x, x, y, z);
    }
}

// Every inner marker (SDF below the threshold) labelled by the smallest voxel of its
// 26-connected component among the inner markers; -1 elsewhere.
void innerMarkers(const Exec& exec, const ChunkFrame& frame, const SdfView& sdf, float threshold,
                  const IntView& labels) {
  const ChunkFrame f = frame;
  const GridGeo g = f.grid;
  Kokkos::parallel_for(
      "pnm::chunk_markers", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const int y = int(Index(r) % g.ny), z = int(Index(r) / g.ny);
        const Index base = Index(r) * g.nx;
        const bool row = f.innerRow(y, z);
        for (int x = 0; x < g.nx; ++x) {
          const Index i = base + x;
          labels(i) = row && x >= f.lo[0] && x < f.hi[0] && sdf(i) < threshold ? int(i) : -1;
        }
      });
  exec.fence();
  kernels::cclMergeMarkers(exec, g, labels);
  exec.fence();
  kernels::cclFlatten(exec, labels, labels.extent(0));
  exec.fence();
}

// Lists each (component root, halo marker) link once. A halo marker touches up to nine
// border markers of the chunk, nearly always of one component, and the links as found
// were most of what the driver held when it joined the grains across chunks (5.2 GiB of
// a 700^3 run's peak, against 3.4 GiB in its other passes).
void distinctLinks(WalkRecords& r) {
  std::vector<std::pair<Index, Index>> links(r.linkRoot.size());
  for (std::size_t k = 0; k < links.size(); ++k) links[k] = {r.linkVoxel[k], r.linkRoot[k]};
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  r.linkVoxel.resize(links.size());
  r.linkRoot.resize(links.size());
  for (std::size_t k = 0; k < links.size(); ++k) {
    r.linkVoxel[k] = links[k].first;
    r.linkRoot[k] = links[k].second;
  }
}

WalkEnd endKind(const ChunkFrame& f, const IntView& next, int e) {
  const auto c = f.grid.coords(e);
  if (!f.inner(c.x, c.y, c.z)) return WalkEnd::leaves;
  return next(e) == e ? WalkEnd::peak : WalkEnd::cut;
}

}  // namespace

WalkRecords chunkWalks(const SdfView& sdf, const ChunkFrame& f, std::array<float, 3> spacing,
                       bool solidToo) {
  const Exec exec;
  const GridGeo g = f.grid;
  const auto [next, ends, moves] = walkedBlock(exec, f, sdf, solidToo);

  WalkRecords out;
  const Border border(f);
  border.forEach(f, [&](Index i, int x, int y, int z) {
    if (!solidToo && !(sdf(i) > 0.0f)) return;
    const int e = ends(i);
    out.voxel.push_back(f.globalIndex(x, y, z));
    out.end.push_back(f.globalIndex(e));
    out.moves.push_back(moves(i));
    out.kind.push_back(std::int8_t(endKind(f, next, e)));
    out.solid.push_back(sdf(i) > 0.0f ? 0 : 1);
  });

  // The most moves made before leaving through each halo voxel, by the pore voxels' walks
  // or the solid voxels'; `next` holds, per end voxel, -1 until seen, -2 for an inner end,
  // the most moves for a halo one.
  const auto listExits = [&](bool solid, std::vector<Index>& exit,
                             std::vector<std::int32_t>& exitMoves) {
    Kokkos::deep_copy(exec.space, next, -1);
    exec.fence();
    forInner(f, [&](Index i, int, int, int) {
      if ((sdf(i) > 0.0f) == solid) return;
      const int e = ends(i);
      int& seen = next(e);
      if (seen == -1) {
        const auto c = g.coords(e);
        seen = f.inner(c.x, c.y, c.z) ? -2 : 0;
      }
      if (seen >= 0) seen = std::max(seen, moves(i));
    });
    for (Index h = 0; h < g.size(); ++h) {
      if (next(h) < 0) continue;
      exit.push_back(f.globalIndex(h));
      exitMoves.push_back(next(h));
    }
  };
  listExits(false, out.exit, out.exitMoves);
  if (solidToo) listExits(true, out.solidExit, out.solidExitMoves);

  const float threshold = markerThreshold(spacing);
  innerMarkers(exec, f, sdf, threshold, moves);
  const IntView& labels = moves;
  border.forEach(f, [&](Index i, int x, int y, int z) {
    const int root = labels(i);
    if (root < 0) return;
    const Index rootVoxel = f.globalIndex(root);
    out.marker.push_back(f.globalIndex(x, y, z));
    out.markerRoot.push_back(rootVoxel);
    forNeighbours(g, x, y, z, [&](Index q, int qx, int qy, int qz) {
      if (f.inner(qx, qy, qz) || !(sdf(q) < threshold)) return;
      out.linkRoot.push_back(rootVoxel);
      out.linkVoxel.push_back(f.globalIndex(qx, qy, qz));
    });
  });
  distinctLinks(out);
  return out;
}

namespace {

Index lookup(const Index* keys, std::size_t size, Index key) {
  const Index* at = std::lower_bound(keys, keys + size, key);
  return at != keys + size && *at == key ? Index(at - keys) : -1;
}

// The block voxel at grid flat index `voxel`, which must be an inner voxel.
int innerVoxel(const ChunkFrame& f, Index voxel) {
  const Index gx = voxel % f.dims[0], gy = (voxel / f.dims[0]) % f.dims[1],
              gz = voxel / (f.dims[0] * f.dims[1]);
  const int x = int(gx - f.offset(0)), y = int(gy - f.offset(1)), z = int(gz - f.offset(2));
  if (!f.inner(x, y, z)) throw std::runtime_error("chunk walk: a start is not in the chunk");
  return int((Index(z) * f.grid.ny + y) * f.grid.nx + x);
}

}  // namespace

CutWalks chunkCutWalks(const SdfView& sdf, const ChunkFrame& f, const Index* exits,
                       const std::int32_t* left, std::size_t count, bool solidToo) {
  const Exec exec;
  const GridGeo g = f.grid;
  const auto [next, ends, moves] = walkedBlock(exec, f, sdf, solidToo);
  std::vector<std::pair<Index, std::int32_t>> cut;
  forInner(f, [&](Index i, int, int, int) {
    if ((sdf(i) > 0.0f) == solidToo) return;
    const auto c = g.coords(ends(i));
    if (f.inner(c.x, c.y, c.z)) return;
    const Index exit = f.globalIndex(c.x, c.y, c.z);
    const Index at = lookup(exits, count, exit);
    if (at >= 0 && moves(i) + left[at] > maxWalkMoves) cut.emplace_back(exit, moves(i));
  });
  std::sort(cut.begin(), cut.end());
  cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
  CutWalks out;
  for (const auto& [exit, made] : cut) {
    out.exit.push_back(exit);
    out.made.push_back(made);
  }
  return out;
}

WalkPositions chunkWalkPositions(const SdfView& sdf, const ChunkFrame& f,
                                 std::array<float, 3> origin, std::array<float, 3> spacing,
                                 const Index* start, const std::int32_t* moves, std::size_t count) {
  const Exec exec;
  const GridGeo g = f.grid;
  const std::size_t n = std::size_t(g.size());
  const IntView next = uninitialized<int>("chunk::next", n);
  const IntView scratch = uninitialized<int>("chunk::scratch", n);
  // Solid voxels move too (the flow labels' walks); the pore voxels' moves are the same.
  kernels::markersAndSteps(exec, g, sdf, -std::numeric_limits<float>::infinity(), true, scratch,
                           next);
  exec.fence();
  const std::array<Index, 3> offset{f.offset(0), f.offset(1), f.offset(2)};
  WalkPositions out;
  for (std::size_t q = 0; q < count; ++q) {
    int at = innerVoxel(f, start[q]);
    for (std::int32_t m = 0; m < moves[q]; ++m) at = next(at);
    const auto c = g.coords(at);
    if (!f.inner(c.x, c.y, c.z))
      throw std::runtime_error("chunk walk: a position asked for lies beyond the chunk");
    out.voxel.push_back(f.globalIndex(c.x, c.y, c.z));
    out.pores.push_back(refinedPore(g, sdf, c.x, c.y, c.z, origin, spacing, offset));
  }
  return out;
}

namespace {

// The flow labels of the inner box (x fastest) into `out`: a pore voxel's label, and for a
// solid voxel the label of the voxel where its own walk ends (solid voxels ascend too). A
// walk that leaves the chunk ends where the halo voxel's walk ends (`walks`, which then
// hold the solid voxels' walks as well): at a peak, whose label `ends` holds, or, when the
// moves left run out on the way, where it stops (ends' cut table). Closed solid voxels are
// not told apart here; they need the openness.
void solidWalkLabels(const Exec& exec, const ChunkFrame& f, const SdfView& sdf,
                     const WalkTables& walks, const IntView& labels, const EndLabels& ends,
                     std::int32_t* out) {
  const GridGeo g = f.grid;
  const auto [next, walkEnds, moves] = walkedBlock(exec, f, sdf, true);
  Index written = 0;
  forInner(f, [&](Index i, int, int, int) {
    if (sdf(i) > 0.0f) {
      out[written++] = labels(i);
      return;
    }
    const int e = walkEnds(i);
    const auto c = g.coords(e);
    if (f.inner(c.x, c.y, c.z)) {
      out[written++] = labels(e);
      return;
    }
    const Index o = f.haloRank(c.x, c.y, c.z);
    if (moves(i) + walks.moves[o] > maxWalkMoves) {
      const Index at = lookup(ends.cutKey, ends.cuts, o * cutKeyStride + moves(i));
      if (at < 0) throw std::runtime_error("chunk flow labels: a cut walk's end has no label");
      out[written++] = ends.cutLabel[at];
      return;
    }
    const Index at = lookup(ends.voxel, ends.size, walks.peak[o]);
    if (walks.peak[o] < 0 || at < 0)
      throw std::runtime_error("chunk flow labels: a halo walk's end has no label");
    out[written++] = ends.label[at];
  });
}

// The throats and surface sums of the inner voxels' faces (throatEntries), on the wide block
// with the segmentation block's labels copied in: the pass reads labels one voxel beyond the
// inner box, which the segmentation block holds, and the SDF further. The basins met are
// numbered 1, 2, ... in the order of their ids for the pass, so that the pass's tables and
// sums are as small as the chunk's share of the network and its pairs sort as the ids do.
void blockGeometry(const Exec& exec, const ChunkFrame& f, const IntView& labels,
                   const WideBlock& wide, const IdTables& ids, std::array<float, 3> origin,
                   std::array<float, 3> spacing, ChunkSegmentResult& out) {
  const ChunkFrame& w = wide.frame;
  const GridGeo g = f.grid, wg = w.grid;
  for (int a = 0; a < 3; ++a)
    if (w.global[a][w.lo[a]] != f.global[a][f.lo[a]] ||
        w.hi[a] - w.lo[a] != f.hi[a] - f.lo[a])
      throw std::invalid_argument("chunk geometry: the wide block is not the chunk's");
  std::vector<int> met;
  for (Index i = 0; i < g.size(); ++i)
    if (labels(i) > 0) met.push_back(labels(i));
  std::sort(met.begin(), met.end());
  met.erase(std::unique(met.begin(), met.end()), met.end());
  const auto local = [&](int id) {
    return int(std::lower_bound(met.begin(), met.end(), id) - met.begin()) + 1;
  };
  // The wide block coordinate of every block coordinate, per axis.
  const int extent[3] = {g.nx, g.ny, g.nz}, wideExtent[3] = {wg.nx, wg.ny, wg.nz};
  std::vector<Index> place[3];
  for (int a = 0; a < 3; ++a) {
    const std::int64_t* first = w.global[a];
    const std::int64_t* last = first + wideExtent[a];
    for (int c = 0; c < extent[a]; ++c) {
      const std::int64_t* at = std::lower_bound(first, last, f.global[a][c]);
      if (at == last || *at != f.global[a][c])
        throw std::invalid_argument("chunk geometry: the wide block lacks a halo voxel");
      place[a].push_back(Index(at - first));
    }
  }
  const IntView wideLabels("chunk::wideLabels", std::size_t(wg.size()));
  for (int z = 0; z < g.nz; ++z)
    for (int y = 0; y < g.ny; ++y) {
      const Index base = (Index(z) * g.ny + y) * g.nx;
      const Index wideBase = (place[2][std::size_t(z)] * wg.ny + place[1][std::size_t(y)]) * wg.nx;
      for (int x = 0; x < g.nx; ++x) {
        const int l = labels(base + x);
        wideLabels(wideBase + place[0][std::size_t(x)]) = l > 0 ? local(l) : l;
      }
    }

  const std::size_t count = met.size();
  DoubleView ancX("chunk::ancX", count), ancY("chunk::ancY", count), ancZ("chunk::ancZ", count);
  for (std::size_t k = 0; k < count; ++k) {
    const Index key = ids.keyOfId[met[k] - 1];
    ancX(k) = double(key % f.dims[0]) * double(spacing[0]) + double(origin[0]);
    ancY(k) = double((key / f.dims[0]) % f.dims[1]) * double(spacing[1]) + double(origin[1]);
    ancZ(k) = double(key / (f.dims[0] * f.dims[1])) * double(spacing[2]) + double(origin[2]);
  }
  CellFrame cells{};
  for (int a = 0; a < 3; ++a) {
    cells.lo[a] = w.lo[a];
    cells.hi[a] = w.hi[a];
    cells.offset[a] = w.offset(a);
    cells.dims[a] = w.dims[a];
    cells.periodic[a] = w.periodic[a];
  }
  const SumView surface("chunk::surface", 3 * count);
  out.throats = throatEntries(exec, wg, cells, wideLabels, wide.sdf, ancX, ancY, ancZ, origin,
                              spacing, count, surface);
  for (ThroatEntry& e : out.throats) {
    const std::uint64_t lo = std::uint64_t(met[std::size_t(e.pair >> 32) - 1]);
    const std::uint64_t hi = std::uint64_t(met[std::size_t(e.pair & 0xffffffffu) - 1]);
    e.pair = (lo << 32) | hi;
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (surface(3 * k) == 0 && surface(3 * k + 1) == 0 && surface(3 * k + 2) == 0) continue;
    out.surfaceId.push_back(met[k]);
    out.surface.insert(out.surface.end(), {surface(3 * k), surface(3 * k + 1), surface(3 * k + 2)});
  }
}

}  // namespace

ChunkSegmentResult chunkSegment(const SdfView& sdf, const ChunkFrame& f,
                                std::array<float, 3> origin, std::array<float, 3> spacing,
                                const WalkTables& walks, const RootTable& roots,
                                const FloodHalo& flood, const IdTables* ids,
                                std::int32_t* labelsOut, const WideBlock* wide, bool floodOnly,
                                std::int32_t* flowLabelsOut, const EndLabels& endLabels) {
  const Exec exec;
  const GridGeo g = f.grid;
  const Border border(f);
  const std::size_t n = std::size_t(g.size());
  const IntView next = uninitialized<int>("chunk::next", n);
  const IntView keys = uninitialized<int>("chunk::keys", n);
  const IntView tags = uninitialized<int>("chunk::tags", n);

  // The move map, with the halo's voxels as ends (the flood alone does without it).
  if (!floodOnly) {
    kernels::markersAndSteps(exec, g, sdf, -std::numeric_limits<float>::infinity(), false,
                             keys, next);
    exec.fence();
    forHalo(f, [&](Index i, int, int, int) { next(i) = int(i); });
  }
  // Grains: the inner marker components, labelled by the rank of their grain's root among
  // the grain roots this chunk meets (its own and the halo's), an order-preserving stand-in
  // for the 64-bit roots, so the flood's smallest label is the smallest root.
  const float threshold = markerThreshold(spacing);
  innerMarkers(exec, f, sdf, threshold, keys);

  std::vector<int> localRoots;
  forInner(f, [&](Index i, int, int, int) {
    if (keys(i) == int(i)) localRoots.push_back(int(i));
  });
  std::vector<Index> grainOf(localRoots.size());
  std::vector<Index> rootsMet;
  for (std::size_t j = 0; j < localRoots.size(); ++j) {
    const Index own = f.globalIndex(localRoots[j]);
    const Index at = lookup(roots.from, roots.size, own);
    grainOf[j] = at < 0 ? own : roots.to[at];
    rootsMet.push_back(grainOf[j]);
  }
  const Index halo = f.haloCount();
  std::int32_t farthest = 0;
  for (Index o = 0; o < halo; ++o)
    if (flood.distance[o] >= 0) {
      rootsMet.push_back(flood.root[o]);
      farthest = std::max(farthest, flood.distance[o]);
    }
  std::sort(rootsMet.begin(), rootsMet.end());
  rootsMet.erase(std::unique(rootsMet.begin(), rootsMet.end()), rootsMet.end());
  const auto rankOf = [&](Index root) {
    return int(std::lower_bound(rootsMet.begin(), rootsMet.end(), root) - rootsMet.begin());
  };
  {
    IntView rootRank = uninitialized<int>("chunk::rootRank", localRoots.size());
    const IntView rootVoxel = uploadVector("chunk::rootVoxel", localRoots);
    for (std::size_t j = 0; j < localRoots.size(); ++j) rootRank(j) = rankOf(grainOf[j]);
    const int count = int(localRoots.size());
    Kokkos::parallel_for(
        "pnm::chunk_root_ranks", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
          const int r = keys(i);
          if (r < 0 || !(sdf(i) < threshold)) return;
          int lo = 0, hi = count;
          while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (rootVoxel(mid) < r) lo = mid + 1; else hi = mid;
          }
          keys(i) = rootRank(lo);
        });
    exec.fence();
  }

  // The flood's tags: 0 on the markers, the neighbour's distance on the halo where it is
  // known (with its grain), and the halo's other voxels never take part.
  Kokkos::parallel_for(
      "pnm::chunk_tags", rangePolicy(exec, n),
      KOKKOS_LAMBDA(std::size_t i) { tags(i) = keys(i) >= 0 ? 0 : unlabelledTag; });
  exec.fence();
  std::vector<int> haloRank(std::size_t(halo), -1);
  for (Index o = 0; o < halo; ++o)
    if (flood.distance[o] >= 0) haloRank[std::size_t(o)] = rankOf(flood.root[o]);
  forHalo(f, [&](Index i, int x, int y, int z) {
    const Index o = f.haloRank(x, y, z);
    keys(i) = -1;
    if (sdf(i) > 0.0f) {
      tags(i) = unlabelledTag;
    } else if (flood.distance[o] >= 0) {
      tags(i) = flood.distance[o];
      keys(i) = haloRank[std::size_t(o)];
    } else {
      tags(i) = unlabelledTag - 1;  // neither a source nor ever labelled
    }
  });
  for (int sweep = 1;; ++sweep)
    if (!kernels::floodSweep(exec, g, sdf, keys, tags, sweep) && sweep > farthest) break;

  // The flood on the border, for the neighbours' halos.
  ChunkSegmentResult out;
  border.forEach(f, [&](Index i, int x, int y, int z) {
    if (sdf(i) > 0.0f || keys(i) < 0) return;
    out.floodVoxel.push_back(f.globalIndex(x, y, z));
    out.floodDistance.push_back(tags(i));
    out.floodRoot.push_back(rootsMet[std::size_t(keys(i))]);
  });
  if (floodOnly) return out;

  kernels::followWalks(exec, sdf, next, keys, tags, false);
  // The halo's pore voxels now hold the moves left to their peaks.
  forHalo(f, [&](Index i, int x, int y, int z) {
    if (sdf(i) > 0.0f) tags(i) = walks.moves[f.haloRank(x, y, z)];
  });

  // Basins: one slot per key met, in the order first met; `next` caches the slot of each
  // walk end (2 * slot, plus 1 for a halo voxel, whose key is cut for long walks).
  std::unordered_map<Index, int> slotOfKey;
  std::vector<int> slotVoxel;  // the block voxel of a key inside the chunk, or -1
  std::vector<int> slotPeak;   // the key voxel's grid coordinates x, y, z
  const auto slotFor = [&](Index key, int local) {
    const auto [it, made] = slotOfKey.try_emplace(key, int(out.basinKey.size()));
    if (made) {
      out.basinKey.push_back(key);
      out.basinFirst.push_back(-1);
      out.basinVoxels.push_back(0);
      out.basinOffsets.insert(out.basinOffsets.end(), 3, 0);
      out.basinFaces.insert(out.basinFaces.end(), 6, 0);
      slotVoxel.push_back(-1);
      slotPeak.insert(slotPeak.end(), {int(key % f.dims[0]), int((key / f.dims[0]) % f.dims[1]),
                                       int(key / (f.dims[0] * f.dims[1]))});
    }
    if (local >= 0) slotVoxel[std::size_t(it->second)] = local;
    return it->second;
  };
  const auto cutSlot = [&](int e, int made) {
    const auto c = g.coords(e);
    const Index key = Index(f.haloRank(c.x, c.y, c.z)) * cutKeyStride + made;
    const Index at = lookup(walks.cutKey, walks.cuts, key);
    if (at < 0) throw std::runtime_error("chunk walk: a cut walk's end is missing");
    return slotFor(walks.cutEnd[at], -1);
  };
  Kokkos::deep_copy(exec.space, next, -1);
  exec.fence();
  std::vector<Index> grainFirst(rootsMet.size(), -1);
  const IntView blockLabels =
      ids != nullptr ? IntView("chunk::labels", n) : IntView();
  for (int z = f.lo[2]; z < f.hi[2]; ++z) {
    const Index gz = f.global[2][z];
    for (int y = f.lo[1]; y < f.hi[1]; ++y) {
      const Index gy = f.global[1][y];
      const Index base = (Index(z) * g.ny + y) * g.nx;
      for (int x = f.lo[0]; x < f.hi[0]; ++x) {
        const Index i = base + x;
        const Index gx = f.global[0][x];
        if (!(sdf(i) > 0.0f)) {
          const int r = keys(i);
          if (r >= 0 && grainFirst[std::size_t(r)] < 0)
            grainFirst[std::size_t(r)] = f.globalIndex(x, y, z);
          continue;
        }
        const int e = keys(i), made = tags(i);
        int cached = next(e);
        if (cached < 0) {
          const auto c = g.coords(e);
          const bool inside = f.inner(c.x, c.y, c.z);
          const Index key = inside ? f.globalIndex(c.x, c.y, c.z) : walks.peak[f.haloRank(c.x, c.y, c.z)];
          cached = 2 * slotFor(key, inside ? e : -1) + (inside ? 0 : 1);
          next(e) = cached;
        }
        const int slot = (cached & 1) != 0 && made + tags(e) > maxWalkMoves ? cutSlot(e, made)
                                                                            : cached >> 1;
        const std::size_t s = std::size_t(slot);
        if (out.basinFirst[s] < 0) out.basinFirst[s] = f.globalIndex(x, y, z);
        ++out.basinVoxels[s];
        const int place[3] = {int(gx), int(gy), int(gz)};
        for (int a = 0; a < 3; ++a)
          out.basinOffsets[3 * s + std::size_t(a)] +=
              cellOffset(place[a] - slotPeak[3 * s + std::size_t(a)], int(f.dims[a]), f.periodic[a]);
        std::uint8_t* faces = &out.basinFaces[6 * s];
        if (gz == 0) faces[0] = 1;
        if (gz + 1 == f.dims[2]) faces[1] = 1;
        if (gy == 0) faces[2] = 1;
        if (gy + 1 == f.dims[1]) faces[3] = 1;
        if (gx == 0) faces[4] = 1;
        if (gx + 1 == f.dims[0]) faces[5] = 1;
        if (ids != nullptr) blockLabels(i) = slot;  // the slot for now, the id below
      }
    }
  }
  for (std::size_t r = 0; r < rootsMet.size(); ++r)
    if (grainFirst[r] >= 0) {
      out.grainRoot.push_back(rootsMet[r]);
      out.grainFirst.push_back(grainFirst[r]);
    }

  if (ids == nullptr) return out;
  if (wide == nullptr) throw std::invalid_argument("chunk labels: the geometry needs a wide block");

  // Labels: ids of the slots and grains, on the halo from the neighbours' walks and flood.
  const auto basinId = [&](Index key) {
    const Index at = lookup(ids->basinKey, ids->basins, key);
    if (at < 0) throw std::runtime_error("chunk labels: a basin key has no id");
    return ids->basinId[at];
  };
  const auto grainId = [&](Index root) {
    const Index at = lookup(ids->grainRoot, ids->grains, root);
    if (at < 0) throw std::runtime_error("chunk labels: a grain root has no id");
    return ids->grainId[at];
  };
  std::vector<int> slotId(out.basinKey.size());
  for (std::size_t s = 0; s < slotId.size(); ++s) slotId[s] = basinId(out.basinKey[s]);
  std::vector<int> rankId(rootsMet.size());
  for (std::size_t r = 0; r < rootsMet.size(); ++r) rankId[r] = grainId(rootsMet[r]);
  forInner(f, [&](Index i, int, int, int) {
    const int r = keys(i);
    blockLabels(i) = sdf(i) > 0.0f ? slotId[std::size_t(blockLabels(i))]
                                   : (r >= 0 ? rankId[std::size_t(r)] : 0);
  });
  forHalo(f, [&](Index i, int x, int y, int z) {
    const Index o = f.haloRank(x, y, z);
    blockLabels(i) = sdf(i) > 0.0f ? basinId(walks.end[o])
                                   : (flood.distance[o] >= 0 ? grainId(flood.root[o]) : 0);
  });
  Index written = 0;  // the inner box in flat order
  forInner(f, [&](Index i, int, int, int) { labelsOut[written++] = blockLabels(i); });
  if (flowLabelsOut != nullptr)
    solidWalkLabels(exec, f, sdf, walks, blockLabels, endLabels, flowLabelsOut);

  blockGeometry(exec, f, blockLabels, *wide, *ids, origin, spacing, out);

  const std::array<Index, 3> offset{f.offset(0), f.offset(1), f.offset(2)};
  for (std::size_t s = 0; s < slotVoxel.size(); ++s) {
    if (slotVoxel[s] < 0) continue;
    const auto c = g.coords(slotVoxel[s]);
    out.poreKey.push_back(out.basinKey[s]);
    out.pores.push_back(refinedPore(g, sdf, c.x, c.y, c.z, origin, spacing, offset));
  }
  return out;
}

}  // namespace pnm
