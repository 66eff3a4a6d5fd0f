"""NumPy stand-ins for the module's network-geometry results, for builds of _pnm that do not
have them yet: `extract_network_geometry` and the `with_geometry=True` keys of
`extract_network_flow`.

They are built from the module's own results where it has them (segmentation, per-patch
throats, pressure drops) and from the NumPy references of the flow tests elsewhere: the
periodic image of every patch comes from three extra flow calls, each with a unit gradient
along one axis and zero fields, whose pressure drop is minus the pore-to-pore vector along
that axis; the radius of a patch is the largest mean of the SDF over the two cells of one of
its faces. `install(monkeypatch)` puts them on the module when it lacks the real ones."""

import numpy as np

import _pnm
from flow_fields import cell_xyz, flow_labels, throat_patches

_real_flow = _pnm.extract_network_flow


def _flags(periodic_zyx):
    if np.ndim(periodic_zyx) == 0:
        return (bool(periodic_zyx),) * 3
    return tuple(bool(p) for p in periodic_zyx)


def _box_faces(seg, basins):
    out = np.zeros((basins, 6), bool)
    for axis in range(3):
        for side in (0, 1):
            face = np.take(seg, -side, axis=axis)
            labels = np.unique(face[face > 0])
            out[labels - 1, 2 * axis + side] = True
    return out


def _patch_images(sdf, origin, spacing, u, v, w, ox, oy, oz, flags, pores, throats):
    shape = sdf.shape
    h = np.asarray(spacing, np.float32).astype(np.float64)
    box_zyx = np.asarray(shape) * h
    centres_zyx = np.array([(q.z, q.y, q.x) for q in pores], dtype=np.float64).reshape(-1, 3)
    image = np.zeros((len(throats), 3), np.int32)
    zeros = [np.zeros_like(f) for f in (u, v, w)]
    for axis in range(3):
        if not flags[axis] or len(throats) == 0:
            continue
        grad = [0.0, 0.0, 0.0]
        grad[axis] = 1.0
        r = _real_flow(sdf, origin, spacing, *zeros, np.zeros(shape), ox, oy, oz, grad,
                       periodic_zyx=flags)
        assert np.array_equal(r["throats"], throats)
        d = -r["throat_dp"]
        a, b = throats[:, 0] - 1, throats[:, 1] - 1
        image[:, axis] = np.rint((d - (centres_zyx[b, axis] - centres_zyx[a, axis]))
                                 / box_zyx[axis])
    return image


def _patch_radii(sdf, seg, ox, oy, oz, flags, throats):
    openness = None if ox is None else (ox, oy, oz)
    labels = flow_labels(sdf, seg, flags)
    ref_throats, patch = throat_patches(sdf, labels, openness, flags)
    assert np.array_equal(ref_throats, throats)
    shape = sdf.shape
    flat = sdf.ravel()
    radius = np.full(len(throats), -np.inf)
    for f, slot in patch.items():
        c, a = divmod(f, 3)
        x, y, z = (int(t) for t in cell_xyz(c, shape))
        step = [0, 0, 0]
        step[a] = 1
        n = (((z + step[2]) % shape[0]) * shape[1] + (y + step[1]) % shape[1]) * shape[2] \
            + (x + step[0]) % shape[2]
        radius[slot] = max(radius[slot], 0.5 * (float(flat[c]) + float(flat[n])))
    return radius


def extract_network_flow(sdf, origin_zyx, spacing_zyx, u, v, w, p, ox=None, oy=None, oz=None,
                         grad_p_zyx=(0.0, 0.0, 0.0), *, periodic_zyx=True, with_geometry=False):
    r = _real_flow(sdf, origin_zyx, spacing_zyx, u, v, w, p, ox, oy, oz, list(grad_p_zyx),
                   periodic_zyx=periodic_zyx)
    if not with_geometry:
        return r
    flags = _flags(periodic_zyx)
    sdf = np.asarray(sdf, np.float32)
    seg = _pnm.segment_volume(sdf, spacing_zyx, periodic_zyx=flags)
    basins = len(r["pores"])
    r["segmentation"] = seg
    r["pore_voxels"] = np.bincount(seg[seg > 0].ravel(), minlength=basins + 1)[1:].astype(
        np.int64)
    r["pore_box_faces"] = _box_faces(seg, basins)
    r["throat_image"] = _patch_images(sdf, origin_zyx, spacing_zyx, u, v, w, ox, oy, oz, flags,
                                      r["pores"], r["throats"])
    r["throat_radius"] = _patch_radii(sdf, seg, ox, oy, oz, flags, r["throats"])
    return r


def extract_network_geometry(sdf, origin_zyx, spacing_zyx, *, periodic_zyx=True):
    """The throats are the contacts of the basins' pore voxels: a zero flow whose openness
    is 1 between two pore voxels and 0 elsewhere (box faces included)."""
    flags = _flags(periodic_zyx)
    shape = np.shape(sdf)
    pore = np.asarray(sdf) > 0
    fields, openness = [], []
    for axis in (2, 1, 0):  # u, v, w: N+1 faces along a closed axis
        s = list(shape)
        s[axis] += not flags[axis]
        fields.append(np.zeros(s))
        both = (pore & np.roll(pore, 1, axis=axis)).astype(np.float64)
        if not flags[axis]:
            both = np.concatenate([both, np.take(both, [0], axis=axis)], axis=axis)
            index = [slice(None)] * 3
            index[axis] = [0, -1]
            both[tuple(index)] = 0.0
        openness.append(both)
    r = extract_network_flow(sdf, origin_zyx, spacing_zyx, *fields, np.zeros(shape),
                             *openness, periodic_zyx=flags, with_geometry=True)
    keys = np.concatenate([r["throats"], r["throat_image"]], axis=1).astype(np.int64)
    unique, group = np.unique(keys.reshape(-1, 5), axis=0, return_inverse=True)
    group = group.reshape(-1)
    radius = np.full(len(unique), -np.inf)
    np.maximum.at(radius, group, r["throat_radius"])
    return {"pores": r["pores"], "segmentation": r["segmentation"],
            "pore_voxels": r["pore_voxels"], "pore_box_faces": r["pore_box_faces"],
            "throats": unique[:, :2].astype(np.int32),
            "throat_image": unique[:, 2:].astype(np.int32),
            "throat_area": np.bincount(group, r["throat_area"], minlength=len(unique)),
            "throat_radius": radius}


def install(monkeypatch):
    """Puts the stand-ins on _pnm unless it has the real functions. Returns whether it did."""
    if hasattr(_pnm, "extract_network_geometry"):
        return False
    monkeypatch.setattr(_pnm, "extract_network_geometry", extract_network_geometry,
                        raising=False)
    monkeypatch.setattr(_pnm, "extract_network_flow", extract_network_flow)
    return True
