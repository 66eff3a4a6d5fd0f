"""The Stokes discretisation of porenet.solve_stokes as a SciPy sparse matrix, for a periodic
box driven by a mean pressure gradient, written from its description: the reference the
tests compare the module with, and the plain SciPy solver the benchmark times against it.

Unknowns: the velocity on every open face (both cells pore), x then y then z faces, then
the pressure of every pore cell. Rows are integrated over each face's and each cell's
control volume, so the matrix [[A, -B^T], [-B, 0]] is symmetric."""

import numpy as np
import scipy.sparse as sp


def stokes_system(pore, spacing_zyx=(1.0, 1.0, 1.0), grad_p_zyx=(0.0, 0.0, -1.0)):
    """(K, b, faces, cells): the matrix, the right-hand side, and the open faces (a list of
    three bool arrays, x, y, z faces, each (Nz, Ny, Nx), face i between cells i-1 and i)
    and the pore cells the unknowns stand for, in that order. Unit viscosity."""
    pore = np.asarray(pore, bool)
    h = {2: spacing_zyx[2], 1: spacing_zyx[1], 0: spacing_zyx[0]}  # by NumPy axis
    volume = h[0] * h[1] * h[2]
    faces = [pore & np.roll(pore, 1, axis=axis) for axis in (2, 1, 0)]
    counts = [int(f.sum()) for f in faces]
    offsets = np.cumsum([0] + counts)
    ids = []
    for f, off in zip(faces, offsets):
        i = np.full(pore.shape, -1, np.int64)
        i[f] = off + np.arange(int(f.sum()))
        ids.append(i)
    cell_id = np.full(pore.shape, -1, np.int64)
    cell_id[pore] = offsets[-1] + np.arange(int(pore.sum()))
    size = int(offsets[-1] + pore.sum())
    rows, cols, vals = [], [], []
    b = np.zeros(size)
    for a, axis in enumerate((2, 1, 0)):
        f, fid = faces[a], ids[a]
        diag = np.zeros(pore.shape)
        for k in (0, 1, 2):
            c = volume / h[k] ** 2
            for s in (1, -1):
                nb = np.roll(f, -s, axis=k)
                nid = np.roll(fid, -s, axis=k)
                both = f & nb
                rows.append(fid[both])
                cols.append(nid[both])
                vals.append(np.full(int(both.sum()), -c))
                if k == axis:
                    diag += np.where(f, c, 0.0)  # open: coupling; closed: zero one spacing on
                else:
                    # A closed neighbour face: a wall across the whole side when both of its
                    # cells are solid, over half of it when one is.
                    cells_nb = np.roll(pore, -s, axis=k)
                    other_nb = np.roll(np.roll(pore, 1, axis=axis), -s, axis=k)
                    full = ~cells_nb & ~other_nb
                    diag += np.where(f, np.where(nb, c, np.where(full, 2.0 * c, 1.5 * c)), 0.0)
        rows.append(fid[f])
        cols.append(fid[f])
        vals.append(diag[f])
        area = volume / h[axis]
        lo = np.roll(cell_id, 1, axis=axis)
        for cell, sign in ((cell_id, 1.0), (lo, -1.0)):
            rows += [fid[f], cell[f]]
            cols += [cell[f], fid[f]]
            vals += [np.full(int(f.sum()), sign * area)] * 2
        b[fid[f]] = -grad_p_zyx[axis] * volume
    K = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(size, size))
    return K, b, faces, pore


def scatter(x, faces, pore):
    """The solution vector as MAC arrays (u, v, w, p), zero on closed faces and solid."""
    out, start = [], 0
    for f in faces:
        field = np.zeros(f.shape)
        field[f] = x[start:start + int(f.sum())]
        out.append(field)
        start += int(f.sum())
    p = np.zeros(pore.shape)
    p[pore] = x[start:]
    return out[0], out[1], out[2], p


# Sphere centres of the cubic arrays in their cubic cell, as fractions of its edge, and
# their primitive lattice vectors in units of that edge.
CUBIC_ARRAYS = {
    "sc": ([(0.5, 0.5, 0.5)], np.eye(3)),
    "bcc": ([(0.25, 0.25, 0.25), (0.75, 0.75, 0.75)],
            0.5 * np.array([[-1.0, 1.0, 1.0], [1.0, -1.0, 1.0], [1.0, 1.0, -1.0]])),
    "fcc": ([(0.25, 0.25, 0.25), (0.25, 0.75, 0.75), (0.75, 0.25, 0.75), (0.75, 0.75, 0.25)],
            0.5 * np.array([[0.0, 1.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 0.0]])),
}


def point_force_lattice_sum(lattice, eta=2.0, reach=8):
    """Hasimoto's (1959) constant alpha of a cubic array: in a periodic array of point forces
    F with the mean pressure gradient that balances them, the flow the other sites and the
    backflow induce at a site is -alpha F / (6 pi mu r_s), r_s the radius of the sphere of one
    site's volume. By cubic symmetry that flow is 2/3 of the regular part at the origin of the
    periodic Green's function of the Laplacian on a neutral background (times F / mu), summed
    here the Ewald way: real-space and reciprocal sums with Gaussian splitting eta, minus the
    Gaussian's own value and the background's. Simple cubic: 1.7601, Hasimoto's value."""
    from scipy.special import erfc

    basis = CUBIC_ARRAYS[lattice][1]
    volume = abs(np.linalg.det(basis))
    reciprocal = 2.0 * np.pi * np.linalg.inv(basis).T
    r = np.arange(-reach, reach + 1)
    index = np.array(np.meshgrid(r, r, r, indexing="ij")).reshape(3, -1).T
    index = index[np.any(index != 0, axis=1)]
    dist = np.linalg.norm(index @ basis, axis=1)
    wave = np.linalg.norm(index @ reciprocal, axis=1)
    regular = ((erfc(eta * dist) / (4.0 * np.pi * dist)).sum()
               + (np.exp(-wave**2 / (4.0 * eta**2)) / wave**2).sum() / volume
               - eta / (2.0 * np.pi**1.5) - 1.0 / (4.0 * volume * eta**2))
    site_radius = (3.0 * volume / (4.0 * np.pi)) ** (1.0 / 3.0)
    return -4.0 * np.pi * regular * site_radius


def dilute_drag(lattice, c):
    """Dimensionless drag K = F / (6 pi mu a U) of a cubic array of spheres at solid fraction
    c, U the superficial velocity: Hasimoto's dilute limit 1 / K = 1 - alpha c^(1/3) + c.
    The next term is O(c^2): -1.5593 c^2 for the simple cubic array (Sangani & Acrivos 1982),
    0.23 % of K at c = 0.027, where the three terms give 2.004 against Zick & Homsy's 2.008."""
    alpha = point_force_lattice_sum(lattice)
    return 1.0 / (1.0 - alpha * c ** (1.0 / 3.0) + c)
