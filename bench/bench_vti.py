"""SDFReader.read_vti on files that VTK's own writer produced, one per storage layout.

    python3 bench/bench_vti.py [--size 192] [--repeat 3]

For each layout prints the file size, the best read time as a ratio to reading the raw
appended Float32 file, the same for VTK's own XML reader (ending with a NumPy array) as a
ratio to read_vti on the same file, and the peak resident memory one read adds, measured in a
fresh process, as a multiple of the returned float32 array. Times are taken in one run, so only
the ratios carry over between machines.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from demo import fcc_packing_sdf  # noqa: E402

import _pnm  # noqa: E402
from bench import best_time  # noqa: E402

from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402
from vtkmodules.vtkCommonDataModel import vtkImageData  # noqa: E402
from vtkmodules.vtkIOXML import vtkXMLImageDataReader, vtkXMLImageDataWriter  # noqa: E402

LAYOUTS = {  # name: (writer settings, value type)
    "raw float32": (dict(mode="Appended", encode=False, compressor="None"), np.float32),
    "raw float64": (dict(mode="Appended", encode=False, compressor="None"), np.float64),
    "raw big-endian": (dict(mode="Appended", encode=False, compressor="None",
                            order="BigEndian"), np.float32),
    "raw zlib": (dict(mode="Appended", encode=False, compressor="ZLib"), np.float32),
    "VTK default": (dict(), np.float32),  # appended base64, zlib, UInt32 headers
    "inline base64": (dict(mode="Binary", compressor="None"), np.float32),
    "ascii": (dict(mode="Ascii"), np.float32),
}


def write(path, sdf, dtype, mode=None, encode=None, compressor=None, order=None):
    nz, ny, nx = sdf.shape
    image = vtkImageData()
    image.SetExtent(0, nx - 1, 0, ny - 1, 0, nz - 1)
    array = numpy_to_vtk(sdf.astype(dtype).ravel(), deep=True)
    array.SetName("sdf")
    image.GetPointData().SetScalars(array)
    writer = vtkXMLImageDataWriter()
    writer.SetFileName(path)
    writer.SetInputData(image)
    if mode:
        getattr(writer, "SetDataModeTo" + mode)()
    if encode is not None:
        writer.SetEncodeAppendedData(int(encode))
    if compressor:
        getattr(writer, "SetCompressorTypeTo" + compressor)()
    if order:
        getattr(writer, "SetByteOrderTo" + order)()
    assert writer.Write() == 1


def vtk_read(path):
    reader = vtkXMLImageDataReader()
    reader.SetFileName(path)
    reader.Update()
    return vtk_to_numpy(reader.GetOutput().GetPointData().GetArray("sdf"))


def added_peak(path):
    """The peak resident memory that one read adds, in bytes, in a fresh process."""
    # Writing 5 to clear_refs resets the peak (VmHWM) to the current resident size.
    code = textwrap.dedent(f"""
        import numpy, _pnm  # numpy first: the first returned array would import it
        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        sdf = _pnm.SDFReader.read_vti({path!r})[0]
        print(status("VmHWM") - before)
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return int(run.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=192, help="grid edge (default 192)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    sdf = fcc_packing_sdf(args.size)
    with tempfile.TemporaryDirectory() as folder:
        paths = {}
        for name, (settings, dtype) in LAYOUTS.items():
            paths[name] = os.path.join(folder, name.replace(" ", "-") + ".vti")
            write(paths[name], sdf, dtype, **settings)
        times = {name: best_time(lambda p=path: _pnm.SDFReader.read_vti(p), args.repeat)
                 for name, path in paths.items()}
        print(f"{args.size}^3 grid, {sdf.nbytes / 2**20:.0f} MiB as float32; "
              f"raw float32 read: {times['raw float32'] * 1e3:.0f} ms")
        print(f"{'layout':<16} {'file MiB':>9} {'time / raw':>11} {'VTK / ours':>11} "
              f"{'peak / array':>13}")
        for name, path in paths.items():
            assert np.array_equal(_pnm.SDFReader.read_vti(path)[0], sdf)
            vtk = best_time(lambda p=path: vtk_read(p), args.repeat)
            print(f"{name:<16} {os.path.getsize(path) / 2**20:>9.1f} "
                  f"{times[name] / times['raw float32']:>11.2f} {vtk / times[name]:>11.2f} "
                  f"{added_peak(path) / sdf.nbytes:>13.2f}")


if __name__ == "__main__":
    main()
