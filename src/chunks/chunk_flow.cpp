/*
 * Runs the flow pass over one chunk's wide block, and merges every chunk's results into throat and
 * pore values. ChunkFaces classifies each face of the block, then joins owned interface faces with
 * their near faces of the same kind and pair in a union-find keyed by face id. It numbers the
 * resulting roots as nodes, and records film-to-core reach, the faces other chunks can meet, and
 * per-node and per-basin fixed-point sums. Sums leave as 128-bit units split into 64-bit halves.
 * mergeChunkFlow adds them back up per throat slot and basin, converts them to doubles and derives
 * throat images and pressure drops. chunkFlow picks 32- or 64-bit face ids from the block's face
 * count.
 */
#include "chunks/chunk_flow.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flow/face_geometry.hpp"
#include "flow/face_kernels.hpp"
#include "flow/fixed_sum.hpp"
#include "flow/mac_faces.hpp"
#include "flow/pore_basins.hpp"
#include "flow/throat_table.hpp"

namespace pnm {
namespace {

// Fixed-point units cross to Python as (high, low) 64-bit halves.
void putUnits(std::vector<std::int64_t>& out, __int128 units) {
  // The high half is an arithmetic shift, and the low half keeps the raw bits. For example, -1
  // becomes (-1, -1).
  out.push_back(std::int64_t(units >> 64));
  out.push_back(std::int64_t(std::uint64_t(units)));
}

__int128 unitsAt(const std::int64_t* halves) {
  // The low half is widened as unsigned so its sign bit does not spread. (-1, -1) therefore
  // rebuilds to -1.
  return (__int128(halves[0]) << 64) | __int128(std::uint64_t(halves[1]));
}

// The cell beyond the +a face of cell (x, y, z) in the block (the cell itself beyond the
// block's end along an axis that does not wrap).
Index nextCell(const GridGeo& g, int x, int y, int z, int a) {
  return faceBlock(g, x, y, z).cell(a == 0, a == 1, a == 2);
}

template <class Id>
class ChunkFaces {
 public:
  ChunkFaces(const ChunkFrame& f, const SdfView& sdf, const IntView& labels,
             const FlowFields& fields, std::array<float, 3> spacing, const FluxScales& scales,
             const Index* keyOfId, std::size_t basins)
      : f_(f), g_(f.grid), sdf_(sdf), labels_(labels), fields_(fields), spacing_(spacing),
        scales_(scales), keyOfId_(keyOfId), basins_(basins) {
    // There are three faces per cell, one per axis, with local id 3 * cell + axis.
    const std::size_t faces = 3 * std::size_t(g_.size());
    // Both views are left uninitialised. The union-find starts from whatever faceInit writes into
    // ids_.
    kind_ = uninitialized<char>("chunk::faceKind", faces);
    ids_ = Kokkos::View<Id*, Kokkos::HostSpace>(
        Kokkos::view_alloc(Kokkos::WithoutInitializing, "chunk::faceIds"), faces);
    const Exec exec;
    kernels::faceInit(exec, g_, labels_, sdf_, fields_.ox, fields_.oy, fields_.oz, useOpenness(),
                      kind_, ids_);
    exec.fence();
  }

  ChunkFlowResult run() {
    // All unions must finish before any root is read. Otherwise a later union could move faces to
    // a root that already has a node.
    forOwnedFaces([&](Id l, int x, int y, int z, int m) { uniteNear(l, x, y, z, m); });
    forOwnedFaces([&](Id l, int x, int y, int z, int m) {
      const int node = nodeFor(find(l));
      const Index face = globalFace(l, x, y, z);
      Index& first = out_.nodeFirst[std::size_t(node)];
      // A first value below 0 means unset, so each node ends with its smallest global owned face.
      // Nodes made later in reachCores keep -1.
      if (first < 0 || face < first) first = face;
    });
    reachCores();
    links();
    sums();
    // out_ is moved out, so run can be called only once per object.
    return std::move(out_);
  }

 private:
  // The openness views are optional. When ox is empty, every face counts as fully open.
  bool useOpenness() const { return fields_.ox.extent(0) > 0; }

  Id find(Id a) {
    // Path halving points each visited entry at its grandparent, which shortens later searches.
    // The loop stops at an entry that is its own parent.
    while (ids_(a) != a) {
      ids_(a) = ids_(ids_(a));
      a = ids_(a);
    }
    return a;
  }
  void unite(Id a, Id b) {
    a = find(a);
    b = find(b);
    // The smaller id always becomes the root, so a component's root is its smallest local face id
    // whatever the order of unions. For example, unite(9, 4) sets 9's root to 4.
    if (a < b) ids_(b) = a;
    else if (b < a) ids_(a) = b;
  }

  Index globalFace(Id l, int x, int y, int z) const {
    // Local ids index the wide block, so the global face is rebuilt from the cell's global index
    // plus the axis in l % 3.
    return 3 * f_.globalIndex(x, y, z) + Index(l % 3);
  }

  // Calls visit(face, x, y, z, axis) for every interface face of the chunk's cells.
  template <class Visit>
  void forOwnedFaces(const Visit& visit) const {
    for (int z = f_.lo[2]; z < f_.hi[2]; ++z)
      for (int y = f_.lo[1]; y < f_.hi[1]; ++y)
        for (int x = f_.lo[0]; x < f_.hi[0]; ++x) {
          // This is the x-fastest local cell index. Only the inner box from lo to hi is visited.
          const Index c = (Index(z) * g_.ny + y) * g_.nx + x;
          for (int m = 0; m < 3; ++m)
            if (kind_(3 * c + m) != noFace) visit(Id(3 * c + m), x, y, z, m);
        }
  }

  // Calls visit(w, near, far) for every face w near face l of cell (x, y, z) with the kind
  // `k` and l's pair of labels.
  template <class Visit>
  void forNearOfPair(Id l, int x, int y, int z, int m, char k, const Visit& visit) const {
    const Index c = Index(l) / 3;
    // p and q are the labels on either side of face l. A near face counts only if its kind is k
    // and samePair accepts its labels against p and q.
    const int p = labels_(c), q = labels_(nextCell(g_, x, y, z, m));
    forNearFaces(faceBlock(g_, x, y, z), m, [&](Index w, Index near, Index far) {
      if (kind_(w) == k && samePair(labels_(near), labels_(far), p, q)) visit(Id(w));
    });
  }

  void uniteNear(Id l, int x, int y, int z, int m) {
    forNearOfPair(l, x, y, z, m, kind_(l), [&](Id w) { unite(l, w); });
  }

  int nodeFor(Id root) {
    // A root gets the next node number only the first time it is seen, so node numbers follow the
    // order in which roots are first visited.
    const auto [at, made] = nodeOf_.try_emplace(root, int(out_.nodeFirst.size()));
    if (made) {
      const Index c = Index(root) / 3;
      const auto xyz = g_.coords(c);
      const int a = int(Index(root) % 3);
      out_.nodeFirst.push_back(-1);
      out_.nodePair.push_back(pairKey(labels_(c), labels_(nextCell(g_, xyz.x, xyz.y, xyz.z, a))));
      // Unions only join faces of one kind, so the root's kind is its whole component's kind.
      out_.nodeFilm.push_back(kind_(root) == filmFace ? 1 : 0);
    }
    return at->second;
  }

  // The core nodes each film node's owned faces are near.
  void reachCores() {
    std::vector<std::pair<int, int>> reach;
    forOwnedFaces([&](Id l, int x, int y, int z, int m) {
      if (kind_(l) != filmFace) return;
      const int film = nodeFor(find(l));
      forNearOfPair(l, x, y, z, m, coreFace,
                    [&](Id w) { reach.emplace_back(film, nodeFor(find(w))); });
    });
    // Sorting and unique leave each (film, core) pair once, ordered by film and then by core.
    std::sort(reach.begin(), reach.end());
    reach.erase(std::unique(reach.begin(), reach.end()), reach.end());
    for (const auto& [film, core] : reach) {
      out_.reachFilm.push_back(film);
      out_.reachCore.push_back(core);
    }
  }

  // The faces of every node that another chunk can meet: those beyond the chunk, and the
  // owned ones in its first and last layers.
  void links() {
    // The whole wide block is scanned, halo included.
    for (int z = 0; z < g_.nz; ++z)
      for (int y = 0; y < g_.ny; ++y)
        for (int x = 0; x < g_.nx; ++x) {
          const bool owned = f_.inner(x, y, z);
          // Owned cells off every face of the inner box are skipped. What is left is every halo
          // cell plus the owned boundary layers.
          if (owned && x != f_.lo[0] && x + 1 != f_.hi[0] && y != f_.lo[1] &&
              y + 1 != f_.hi[1] && z != f_.lo[2] && z + 1 != f_.hi[2])
            continue;
          const Index c = (Index(z) * g_.ny + y) * g_.nx + x;
          for (int m = 0; m < 3; ++m) {
            const Id l = Id(3 * c + m);
            if (kind_(l) == noFace) continue;
            const auto node = nodeOf_.find(find(l));
            // A face whose root never became a node, because it has no owned face and was not
            // reached, is not listed.
            if (node == nodeOf_.end()) continue;
            out_.linkFace.push_back(globalFace(l, x, y, z));
            out_.linkNode.push_back(node->second);
          }
        }
  }

  // Per node and per basin, the fixed-point sums of the chunk's faces, as the in-memory
  // flux pass takes them (flow/throat_flux.hpp).
  void sums() {
    const MacFaces faces = macFaces(g_);
    const double h[3] = {spacing_[0], spacing_[1], spacing_[2]};
    const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
    // One non-periodic axis is enough for each basin to get six box-face slots.
    const bool boxes = !f_.periodic[0] || !f_.periodic[1] || !f_.periodic[2];
    std::vector<ThroatSum> node(out_.nodeFirst.size());
    std::unordered_map<int, std::size_t> slotOf;
    std::vector<FixedSum> residual, boundary;
    const auto basin = [&](int id) {
      // Slots are handed out in first-seen order. boundary grows by six only with boxes, which
      // keeps 6 * s in range.
      const auto [at, made] = slotOf.try_emplace(id, out_.basinId.size());
      if (made) {
        out_.basinId.push_back(id);
        residual.emplace_back();
        if (boxes) boundary.resize(boundary.size() + 6);
      }
      return at->second;
    };
    const auto openFace = [&](int a, Index at, double& q, double& o) {
      o = 1.0;
      if (useOpenness()) {
        o = a == 0 ? fields_.ox(at) : a == 1 ? fields_.oy(at) : fields_.oz(at);
        // A face with an openness that is not above zero, NaN included, is closed and contributes
        // nothing.
        if (!(o > 0.0)) return false;
      }
      const double vel = a == 0 ? fields_.u(at) : a == 1 ? fields_.v(at) : fields_.w(at);
      // q is velocity times face area, scaled by the open fraction when openness is in use.
      q = useOpenness() ? (vel * o) * area[a] : vel * area[a];
      return true;
    };
    for (int z = f_.lo[2]; z < f_.hi[2]; ++z)
      for (int y = f_.lo[1]; y < f_.hi[1]; ++y)
        for (int x = f_.lo[0]; x < f_.hi[0]; ++x) {
          const Index c = (Index(z) * g_.ny + y) * g_.nx + x;
          const int l0 = labels_(c);
          if (l0 == closedSolidLabel) continue;
          const Index place[3] = {f_.global[0][x], f_.global[1][y], f_.global[2][z]};
          const auto boxFace = [&](int a, Index at, bool plus) {
            double q = 0.0, o = 1.0;
            // Only basin cells (label above 0) record box flux. The sign is flipped on the lower
            // face so outward flow is positive; for example, q = 2 on the lower face adds units of
            // -2.
            if (l0 <= 0 || !openFace(a, at, q, o)) return;
            const FixedSum outward{FixedSum::units_of(plus ? q : -q, scales_.flux)};
            const std::size_t s = basin(l0);
            residual[s].add(outward);
            boundary[6 * s + std::size_t(boxFaceColumn(a, plus))].add(outward);
          };
          for (int a = 0; a < 3; ++a) {
            const bool wall = !f_.periodic[a];
            // The lower box face exists only at global coordinate 0 on a non-periodic axis.
            if (wall && place[a] == 0) boxFace(a, faces.lower(a, x, y, z), false);
            const Index n = nextCell(g_, x, y, z, a);
            const Index at = faces.upper(a, x, y, z, n);
            // On the last global layer of a wall axis the upper face is the box face. It needs no
            // neighbour label, so the rest of the step is skipped.
            if (wall && place[a] + 1 == f_.dims[a]) {
              boxFace(a, at, true);
              continue;
            }
            const int l1 = labels_(n);
            if (l1 == l0 || l1 == closedSolidLabel) continue;
            double q = 0.0, o = 1.0;
            if (!openFace(a, at, q, o)) continue;
            const FixedSum flux{FixedSum::units_of(q, scales_.flux)};
            // Flux leaves l0's basin and enters l1's basin. Labels of 0 or below keep no residual.
            if (l0 > 0) residual[basin(l0)].add(flux);
            if (l1 > 0) residual[basin(l1)].subtract(flux);
            if (l0 <= 0 || l1 <= 0) continue;

            // at is used rather than [], so a root with no node throws instead of inserting one.
            ThroatSum& t = node[std::size_t(nodeOf_.at(find(Id(3 * c + a))))];
            // Throat flow is signed from the smaller label toward the larger.
            if (l0 < l1) t.flow.add(flux);
            else t.flow.subtract(flux);
            const FixedSum open{FixedSum::units_of(useOpenness() ? area[a] * o : area[a],
                                                   scales_.area)};
            t.area.add(open);
            // Offsets are measured from the key voxel of the smaller basin, at index label - 1.
            const int j = (l0 < l1 ? l0 : l1) - 1;
            if (std::size_t(j) >= basins_)
              throw std::runtime_error("chunk flow: a label beyond the basins");
            const Index key = keyOfId_[j];
            // The key is decoded x-fastest. With dims 10, 20, 30, key 1234 gives x 4, y 3, z 6.
            const Index peak[3] = {key % f_.dims[0], (key / f_.dims[0]) % f_.dims[1],
                                   key / (f_.dims[0] * f_.dims[1])};
            const long weight = long(open.coarser(kOffsetAreaBits));
            for (int k = 0; k < 3; ++k) {
              if (!f_.periodic[k]) continue;
              // Offsets count half cells, adding one on the face's own axis because the face
              // centre lies half a cell past the cell centre. For example, place 7 and peak 3 on
              // that axis give 9. Only periodic axes accumulate offsets.
              const long halfCells = nearestImageHalfCells(
                  2 * long(place[k] - peak[k]) + (k == a ? 1 : 0), long(f_.dims[k]));
              t.offset[k].units += __int128(halfCells) * weight;
            }
            const double r = faceCentreSdf(sdf_(c), sdf_(n));
            t.radius = r > t.radius ? r : t.radius;
          }
        }
    for (const ThroatSum& t : node) {
      // The ten halves per node go in the order flow, area, offset x, y, z, which is how
      // mergeChunkFlow reads them back.
      for (const __int128 units : {t.flow.units, t.area.units, t.offset[0].units,
                                   t.offset[1].units, t.offset[2].units})
        putUnits(out_.nodeSums, units);
      out_.nodeRadius.push_back(t.radius);
    }
    for (const FixedSum& s : residual) putUnits(out_.basinResidual, s.units);
    // boundary is empty when every axis is periodic, so no halves are written.
    for (const FixedSum& s : boundary) putUnits(out_.basinBoundary, s.units);
  }

  const ChunkFrame& f_;
  const GridGeo g_;
  const SdfView sdf_;
  const IntView labels_;
  const FlowFields fields_;
  const std::array<float, 3> spacing_;
  const FluxScales scales_;
  const Index* keyOfId_;
  const std::size_t basins_;
  CharView kind_;
  Kokkos::View<Id*, Kokkos::HostSpace> ids_;
  std::unordered_map<Id, int> nodeOf_;
  ChunkFlowResult out_;
};

}  // namespace

NetworkFlowResult mergeChunkFlow(const ChunkFlowMerge& in) {
  // throats holds flattened pairs, so it has m slots. Basin ids run from 1 to pores.size().
  const std::size_t m = in.throats.size() / 2, basins = in.pores.size();
  std::vector<ThroatSum> total(m);
  for (std::size_t k = 0; k < in.nodes; ++k) {
    const std::int64_t s = in.nodeSlot[k];
    // Every node must map to a throat slot in [0, m), or the merge throws.
    if (s < 0 || std::size_t(s) >= m) throw std::runtime_error("chunk flow: a node has no throat");
    ThroatSum& t = total[std::size_t(s)];
    const std::int64_t* halves = in.nodeSums + 10 * k;
    t.flow.units += unitsAt(halves);
    t.area.units += unitsAt(halves + 2);
    for (int a = 0; a < 3; ++a) t.offset[a].units += unitsAt(halves + 4 + 2 * a);
    // A throat's radius is the widest face over every chunk.
    t.radius = std::max(t.radius, in.nodeRadius[k]);
  }
  std::vector<FixedSum> residual(basins), boundary(in.boxes ? 6 * basins : 0);
  for (std::size_t e = 0; e < in.entries; ++e) {
    const std::int32_t id = in.basinId[e];
    // Basin id k + 1 sums into index k. Ids outside 1 to basins throw.
    if (id < 1 || std::size_t(id) > basins)
      throw std::runtime_error("chunk flow: a basin id beyond the pores");
    const std::size_t k = std::size_t(id - 1);
    residual[k].units += unitsAt(in.basinResidual + 2 * e);
    if (in.boxes)
      for (int c = 0; c < 6; ++c)
        boundary[6 * k + std::size_t(c)].units += unitsAt(in.basinBoundary + 12 * e + 2 * c);
  }

  NetworkFlowResult r;
  r.throats = in.throats;
  r.throat_flow.resize(m);
  r.throat_area.resize(m);
  r.throat_radius.resize(m);
  std::array<std::vector<double>, 3> weightedOffset;
  for (auto& offsets : weightedOffset) offsets.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    r.throat_flow[t] = total[t].flow.value(in.scales.flux);
    r.throat_area[t] = total[t].area.value(in.scales.area);
    r.throat_radius[t] = total[t].radius;
    for (int k = 0; k < 3; ++k)
      weightedOffset[k][t] = total[t].offset[k].value(in.scales.offset) * (0.5 * double(in.spacing[k]));
  }
  r.pore_residual.resize(basins);
  for (std::size_t k = 0; k < basins; ++k) r.pore_residual[k] = residual[k].value(in.scales.flux);
  r.pore_boundary_flow.resize(boundary.size());
  for (std::size_t k = 0; k < boundary.size(); ++k)
    r.pore_boundary_flow[k] = boundary[k].value(in.scales.flux);

  const Anchors anchors = keyAnchors(in.keyOfId, basins, in.dims, in.origin, in.spacing);
  const std::array<int, 3> dims{int(in.dims[0]), int(in.dims[1]), int(in.dims[2])};
  const std::vector<int> images = throatImages(
      {r.throats, anchors, r.throat_area, weightedOffset, dims, in.spacing, in.periodic});
  r.throat_dp = throatPressureDrops(
      {r.throats, in.pores, in.porePressure, images, dims, in.spacing, in.grad});
  r.throat_image.resize(3 * m);
  for (std::size_t t = 0; t < m; ++t)
    for (int k = 0; k < 3; ++k) r.throat_image[3 * t + std::size_t(k)] = images[3 * t + 2 - std::size_t(k)];
  return r;
}

ChunkFlowResult chunkFlow(const ChunkFrame& frame, const SdfView& sdf, const IntView& labels,
                          const FlowFields& fields, std::array<float, 3> spacing,
                          const FluxScales& scales, const Index* keyOfId, std::size_t basins) {
  // When 3 * size + 2 stays below INT_MAX, every face id 3 * cell + axis fits in an int. Otherwise
  // long ids are used.
  if (3 * frame.grid.size() + 2 < Index(std::numeric_limits<int>::max()))
    return ChunkFaces<int>(frame, sdf, labels, fields, spacing, scales, keyOfId, basins).run();
  return ChunkFaces<long>(frame, sdf, labels, fields, spacing, scales, keyOfId, basins).run();
}

}  // namespace pnm
