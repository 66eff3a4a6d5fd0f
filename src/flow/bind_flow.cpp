// Python binding of the network-flow extraction.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "flow/network_flow.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

constexpr const char* extract_network_flow_doc =
    "Pore-network FLOW data from a MAC field on the same grid as the SDF: segments the SDF, "
    "then returns per-pore-label centers/pressures (trilinear p at the basin peak, periodic) and "
    "per-throat flow rates (sum of openness-weighted MAC face fluxes o*u*A over the "
    "label-interface faces; positive from the lower to the higher label). All arrays are "
    "(Nz,Ny,Nx) C-order on the SDF grid: pass flow's fields as get_uf().T, get_p().T, "
    "get_ox().T, ... u(i,j,k) is the -x face velocity of cell (i,j,k) (flow's MAC layout); omit "
    "ox/oy/oz for a fully open grid. grad_p_zyx adds the macroscopic gradient along the "
    "min-image pore-to-pore vector to throat_dp (= P_i - P_j, drives flow i->j when positive). "
    "pore_residual is the signed flux sum over each pore's whole boundary \u2014 ~solver "
    "tolerance when u is flow's projected divergence-free field. Throats are PER-PATCH (a "
    "connected patch of interface faces): two disjoint interfaces between the same two pores "
    "are separate parallel throats, so the throat list can repeat a label pair."
    "\n\nReturns a dict: 'pores' (list[Pore], ordered by label: pores[k] is label k+1), "
    "'pore_pressure' and 'pore_residual' (float64 (N,)), 'throats' ((M,2) int32 label pairs "
    "a < b, per PATCH), 'throat_flow', 'throat_area' and 'throat_dp' (float64 (M,))."
    "\n\nPRECONDITION (cross-repo, not checkable here): the openness arrays must be the face "
    "openness the velocity field was projected with. For zelvan.flow's cut-cell IBM that means "
    "the solid was set with set_solid(..., cutcell_pressure=True) \u2014 without it every "
    "openness flow reports is 0, so every throat_flow and throat_area comes back 0; for the "
    "ghost-cell IBM (set_ghost_projection) pass get_ox_proj()/get_oy_proj()/get_oz_proj() "
    "instead.";

using OptionalField = std::optional<FieldArray>;

// The velocity and openness of axis a hold one face more along a when a is not periodic.
int face_axis(int a, const Periodic& periodic) { return periodic[a] ? -1 : a; }

// Along a non-periodic axis there is no periodic image to carry a mean gradient: p holds the
// whole pressure there, and a gradient would be counted twice.
void require_no_gradient_across_walls(const std::array<double, 3>& grad, const Periodic& periodic) {
  const char* names[3] = {"x", "y", "z"};
  for (int a = 2; a >= 0; --a)
    if (!periodic[a] && grad[a] != 0.0)
      throw std::invalid_argument(
          std::string("grad_p_zyx must be 0 along ") + names[a] + ": " + names[a] +
          " is not periodic, so p must carry the whole pressure there, gradient included");
}

nb::dict extract_network_flow(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                              const std::vector<double>& spacing_zyx, const FieldArray& u,
                              const FieldArray& v, const FieldArray& w, const FieldArray& p,
                              const OptionalField& ox, const OptionalField& oy,
                              const OptionalField& oz, const std::vector<double>& grad_p_zyx,
                              const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf sdf = host_sdf(sdf_array);
  const int given = int(ox.has_value()) + int(oy.has_value()) + int(oz.has_value());
  if (given != 0 && given != 3)
    throw std::runtime_error("pass all three openness arrays (ox,oy,oz) or none");
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  // Along a wall the whole pressure is in p: that refusal says more than "not finite".
  require_no_gradient_across_walls(triple_xyz(grad_p_zyx, "grad_p_zyx"), periodic);
  const auto grad = finite_xyz(grad_p_zyx, "grad_p_zyx");

  // Read in place when they are float64 and C-contiguous; converted once otherwise.
  std::optional<HostArray<double>> oxa, oya, oza;
  if (given == 3) {
    oza = host_field(*oz, sdf.dims, "oz", face_axis(2, periodic));
    oya = host_field(*oy, sdf.dims, "oy", face_axis(1, periodic));
    oxa = host_field(*ox, sdf.dims, "ox", face_axis(0, periodic));
  }
  const HostArray<double> pa = host_field(p, sdf.dims, "p");
  const HostArray<double> wa = host_field(w, sdf.dims, "w", face_axis(2, periodic));
  const HostArray<double> va = host_field(v, sdf.dims, "v", face_axis(1, periodic));
  const HostArray<double> ua = host_field(u, sdf.dims, "u", face_axis(0, periodic));
  const auto view = [](const std::optional<HostArray<double>>& a) {
    return a ? ConstDoubleView(a->data(), a->size()) : ConstDoubleView();
  };
  const FlowFields fields{view(ua), view(va), view(wa), view(pa), view(oxa), view(oya), view(oza)};

  NetworkFlowResult r = run_driver([&] {
    return extractNetworkFlow(SdfView(sdf.data(), std::size_t(sdf.size())), sdf.dims, origin,
                              spacing, fields, grad, periodic);
  });

  nb::dict out;
  out["pores"] = nb::cast(std::move(r.pores));
  out["pore_pressure"] = nb::cast(vector_to_ndarray(std::move(r.pore_pressure)));
  out["pore_residual"] = nb::cast(vector_to_ndarray(std::move(r.pore_residual)));
  if (anyNonPeriodic(periodic))
    out["pore_boundary_flow"] = nb::cast(vector_to_ndarray(std::move(r.pore_boundary_flow), 6));
  out["throats"] = nb::cast(vector_to_ndarray(std::move(r.throats)));
  out["throat_flow"] = nb::cast(vector_to_ndarray(std::move(r.throat_flow)));
  out["throat_area"] = nb::cast(vector_to_ndarray(std::move(r.throat_area)));
  out["throat_dp"] = nb::cast(vector_to_ndarray(std::move(r.throat_dp)));
  return out;
}

}  // namespace

void bind_flow(nb::module_& m) {
  m.def("extract_network_flow", &extract_network_flow, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        "u"_a, "v"_a, "w"_a, "p"_a, "ox"_a = nb::none(), "oy"_a = nb::none(), "oz"_a = nb::none(),
        "grad_p_zyx"_a = std::vector<double>{0.0, 0.0, 0.0}, nb::kw_only(),
        "periodic_zyx"_a = true, extract_network_flow_doc);
}

}  // namespace pnm::bind
