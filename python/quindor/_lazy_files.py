"""Cubes and label maps read and written a block at a time, for quindor.dask.

Everything that touches a file lives here (the readers, the writers, the
lazy arrays over them, the georeferencing of a cube's header), so that the
chain and the workflow import it and it imports neither.

A file is opened as a small reader object that knows its layout and opens the
file again for every block asked for, so it travels to worker processes as a
few fields rather than as the samples.  ENVI files (BSQ, BIL or BIP, either
byte order, any header offset) and raw files are read in their contiguous
runs with pread (pages of a mapping would count against a worker's memory);
GeoTIFF and any other raster go through GDAL's Python binding when it is
installed.  Writing goes the same way: ENVI with pwrite, each block into its
own part of the file, GeoTIFF through GDAL one block after another.
"""

import builtins
import errno
import os
import re
import threading

import dask
import dask.array as da
import numpy as np

_open = builtins.open

# ENVI's data type codes.
_ENVI_TYPES = {1: np.uint8, 2: np.int16, 3: np.int32, 4: np.float32, 5: np.float64,
               12: np.uint16, 13: np.uint32, 14: np.int64, 15: np.uint64}
_ENVI_CODES = {np.dtype(t): c for c, t in _ENVI_TYPES.items()}
# Where each of (rows, columns, bands) lies in the file, per interleave.
_AXES = {"bsq": ("bands", "rows", "columns"), "bil": ("rows", "bands", "columns"),
         "bip": ("rows", "columns", "bands")}


def _header_fields(text):
    """The `key = value` fields of an ENVI header, braces joined, keys lower case."""
    if not text.lstrip().startswith("ENVI"):
        raise OSError("not an ENVI header")
    fields = {}
    for match in re.finditer(r"^\s*([^=\n]+?)\s*=\s*(\{[^}]*\}|[^\n]*)", text, re.M):
        fields[match.group(1).strip().lower()] = match.group(2).strip()
    return fields


def envi_pair(path):
    """(header, data file) for an ENVI file named by either, or None."""
    base, extension = os.path.splitext(path)
    if extension.lower() == ".hdr":
        header = path
        for candidate in (base, base + ".img", base + ".dat", base + ".raw", base + ".bsq",
                          base + ".bil", base + ".bip"):
            if os.path.isfile(candidate):
                return header, candidate
        raise FileNotFoundError(f"{path}: the header has no data file beside it")
    for header in (path + ".hdr", base + ".hdr"):
        if os.path.isfile(header):
            return header, path
    return None


class MappedCube:
    """A raw sample file seen as an array (rows, columns, bands) or
    (rows, columns): `getitem` reads the block, `setitem` writes it."""

    def __init__(self, path, rows, columns, bands, dtype, interleave="bsq", offset=0,
                 plane=False):
        if interleave not in _AXES:
            raise ValueError(f"interleave must be bsq, bil or bip, not {interleave!r}")
        self.path, self.dtype_on_disk = os.fspath(path), np.dtype(dtype)
        self.interleave, self.offset, self.plane = interleave, int(offset), plane
        self.extents = {"rows": int(rows), "columns": int(columns), "bands": int(bands)}
        needed = self.offset + rows * columns * bands * self.dtype_on_disk.itemsize
        if os.path.getsize(self.path) < needed:
            raise OSError(f"{self.path} holds {os.path.getsize(self.path)} bytes, "
                          f"the header promises {needed}")
        self.shape = (rows, columns) if plane else (rows, columns, bands)
        self.dtype = np.dtype(np.uint32 if plane else np.float64)
        self.ndim = len(self.shape)

    def _spans(self, file_key):
        """The block's extents and, for each contiguous run of it in the
        file, (position in the block's flat samples, file offset, samples)."""
        order = _AXES[self.interleave]
        extents = [self.extents[a] for a in order]
        ranges = [range(*k.indices(n)) for k, n in zip(file_key, extents)]
        if any(r.step != 1 for r in ranges):
            raise ValueError("blocks are read with unit steps only")
        shape = tuple(len(r) for r in ranges)
        item = self.dtype_on_disk.itemsize
        spans = []
        if 0 in shape:
            return shape, spans
        # The innermost axes that are read whole join their runs into one.
        whole2 = len(ranges[2]) == extents[2]
        whole1 = whole2 and len(ranges[1]) == extents[1]
        def offset(i0, i1, i2):
            return self.offset + ((i0 * extents[1] + i1) * extents[2] + i2) * item
        if whole1:
            spans.append((0, offset(ranges[0][0], 0, 0), shape[0] * shape[1] * shape[2]))
        elif whole2:
            for n0, i0 in enumerate(ranges[0]):
                spans.append((n0 * shape[1] * shape[2], offset(i0, ranges[1][0], 0),
                              shape[1] * shape[2]))
        else:
            for n0, i0 in enumerate(ranges[0]):
                for n1, i1 in enumerate(ranges[1]):
                    spans.append(((n0 * shape[1] + n1) * shape[2],
                                  offset(i0, i1, ranges[2][0]), shape[2]))
        return shape, spans

    def _transfer(self, file_key, block, writing):
        """Each contiguous run of the block from the file (pread) or into it
        (pwrite).  Not mapped: pages of a mapping would count against a
        worker's memory for as long as the mapping lives."""
        self._move(self._spans(file_key)[1], block, writing)

    def _move(self, spans, block, writing):
        flat = block.reshape(-1).view(np.uint8)
        item = self.dtype_on_disk.itemsize
        move = os.pwritev if writing else os.preadv
        with _open(self.path, "r+b" if writing else "rb", buffering=0) as f:
            for at, where, count in spans:
                view = memoryview(flat[at * item:(at + count) * item])
                done = 0
                while done < len(view):
                    moved = move(f.fileno(), [view[done:]], where + done)
                    if moved <= 0:
                        raise OSError(f"{self.path}: the file ends before its samples do")
                    done += moved

    def _read(self, file_key):
        block = np.empty(self._spans(file_key)[0], self.dtype_on_disk)
        self._transfer(file_key, block, writing=False)
        return block

    def _write(self, file_key, block):
        self._transfer(file_key, np.ascontiguousarray(block, self.dtype_on_disk), writing=True)

    def _file_key(self, key):
        """The file's index for an index of slices in (rows, columns, bands)
        order, and the axes that bring the file's block into that order."""
        if not isinstance(key, tuple):
            key = (key,)
        key = key + (slice(None),) * (3 - len(key))
        named = dict(zip(("rows", "columns", "bands"), key))
        order = _AXES[self.interleave]
        return tuple(named[a] for a in order), [order.index(a) for a in ("rows", "columns", "bands")]

    def __getitem__(self, key):
        file_key, axes = self._file_key(key)
        block = self._read(file_key).transpose(axes)
        if self.plane:
            return label_block(block[:, :, 0], self.path)
        return block.astype(np.float64, copy=False)

    def __setitem__(self, key, value):
        file_key, axes = self._file_key(key)
        value = np.asarray(value)
        if value.ndim == 2:
            value = value[:, :, None]
        self._write(file_key, value.transpose(np.argsort(axes)))


    def _band_runs(self, b0, b1, p0, p1):
        """The runs of pixels p0..p1 (row-major) of bands b0..b1 in a BSQ file."""
        item, pixels = self.dtype_on_disk.itemsize, self.extents["rows"] * self.extents["columns"]
        n = p1 - p0
        return [((b - b0) * n, self.offset + (b * pixels + p0) * item, n) for b in range(b0, b1)
                if n > 0]

    def band_pixels(self, p0, p1, b0, b1, dtype=np.float64):
        """Pixels p0..p1 (row-major) of bands b0..b1 as (bands, pixels),
        band after band: a BSQ file's own order, read in one run per band."""
        if self.interleave != "bsq":
            return _pixels_of_rows(self, p0, p1, b0, b1, dtype)
        block = np.empty((b1 - b0, p1 - p0), self.dtype_on_disk)
        self._move(self._band_runs(b0, b1, p0, p1), block, writing=False)
        return np.ascontiguousarray(block, dtype)

    def band_rows(self, r0, r1, b0, b1, dtype=np.float64):
        """Rows r0..r1 of bands b0..b1 as (bands, rows, columns)."""
        columns = self.extents["columns"]
        if self.interleave == "bsq":
            return self.band_pixels(r0 * columns, r1 * columns, b0, b1, dtype).reshape(
                b1 - b0, r1 - r0, columns)
        order = _AXES[self.interleave]
        named = {"rows": slice(r0, r1), "columns": slice(None), "bands": slice(b0, b1)}
        block = self._read(tuple(named[a] for a in order))
        return np.ascontiguousarray(
            block.transpose([order.index(a) for a in ("bands", "rows", "columns")]), dtype)

    def write_band_pixels(self, p0, b0, block):
        """(bands, pixels) samples into pixels p0.. of bands b0.. of a BSQ file."""
        block = np.ascontiguousarray(block, self.dtype_on_disk)
        bands, n = block.shape[0], block.size // max(1, block.shape[0])
        self._move(self._band_runs(b0, b0 + bands, p0, p0 + n), block, writing=True)


def band_sequential(reader):
    """Whether `reader` holds a cube band after band (BSQ ENVI or raw)."""
    return isinstance(reader, MappedCube) and reader.interleave == "bsq" and not reader.plane


def label_block(block, what):
    """A block of label samples as uint32, refusing what is no label."""
    if block.dtype.kind in "iuf":
        values = block.astype(np.float64)
        if not np.all(np.isfinite(values)) or np.any(values < 0) or np.any(values > 2**32 - 1) \
                or np.any(values != np.floor(values)):
            raise ValueError(f"{what}: a sample is no label (whole number from 0 to 2**32 - 1)")
    return block.astype(np.uint32)


def _pixels_of_rows(reader, p0, p1, b0, b1, dtype):
    """Pixels p0..p1 (row-major) of bands b0..b1 as (bands, pixels), cut
    out of the whole rows that hold them (for files not band-sequential)."""
    columns = reader.shape[1]
    r0, r1 = p0 // columns, -(-p1 // columns)
    block = reader.band_rows(r0, r1, b0, b1, dtype).reshape(b1 - b0, -1)
    return np.ascontiguousarray(block[:, p0 - r0 * columns:p1 - r0 * columns])


def open_envi(path, plane=False):
    header, data = envi_pair(path)
    with open(header, encoding="latin-1") as f:
        fields = _header_fields(f.read())
    try:
        rows, columns = int(fields["lines"]), int(fields["samples"])
        bands = int(fields.get("bands", "1"))
        code = int(fields["data type"])
    except (KeyError, ValueError) as e:
        raise OSError(f"{header}: incomplete ENVI header ({e})") from None
    if code not in _ENVI_TYPES:
        raise OSError(f"{header}: unknown data type {code}")
    dtype = np.dtype(_ENVI_TYPES[code]).newbyteorder(
        ">" if fields.get("byte order", "0").strip() == "1" else "<")
    interleave = fields.get("interleave", "bsq").strip().lower()
    if plane and bands != 1:
        raise ValueError(f"{path}: a label map has one band, not {bands}")
    return MappedCube(data, rows, columns, bands, dtype, interleave,
                      int(fields.get("header offset", "0")), plane)


class GdalRaster:
    """A raster read through GDAL's binding, a window at a time."""

    def __init__(self, path, plane=False):
        from osgeo import gdal
        gdal.UseExceptions()
        self.path, self.plane = os.fspath(path), plane
        dataset = gdal.Open(self.path)
        rows, columns, bands = dataset.RasterYSize, dataset.RasterXSize, dataset.RasterCount
        if plane and bands != 1:
            raise ValueError(f"{path}: a label map has one band, not {bands}")
        self.shape = (rows, columns) if plane else (rows, columns, bands)
        self.dtype = np.dtype(np.uint32 if plane else np.float64)
        self.ndim = len(self.shape)

    def band_rows(self, r0, r1, b0, b1, dtype=np.float64):
        """Rows r0..r1 of bands b0..b1 as (bands, rows, columns)."""
        return np.ascontiguousarray(self[r0:r1, :, b0:b1].transpose(2, 0, 1), dtype)

    def band_pixels(self, p0, p1, b0, b1, dtype=np.float64):
        return _pixels_of_rows(self, p0, p1, b0, b1, dtype)

    def __getitem__(self, key):
        from osgeo import gdal
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        ranges = [k.indices(n) for k, n in zip(key, self.shape)]
        (r0, r1, _), (c0, c1, _) = ranges[0], ranges[1]
        dataset = gdal.Open(self.path)
        band_list = list(range(ranges[2][0] + 1, ranges[2][1] + 1)) if not self.plane else [1]
        window = dataset.ReadAsArray(c0, r0, c1 - c0, r1 - r0, band_list=band_list)
        window = np.asarray(window).reshape(len(band_list), r1 - r0, c1 - c0)
        if self.plane:
            return label_block(window[0], self.path)
        return window.transpose(1, 2, 0).astype(np.float64)


def georeferencing(path):
    """The geotransform (six coefficients, or None) and the coordinate
    system (WKT, or "") of a raster file, as GDAL reads its header: what the
    single-process run copies from the cube into its maps.

    An ENVI cube is opened through its data file, which GDAL's ENVI driver
    takes (it refuses the header itself).  A .npy file has none.  A file
    that cannot be read is an error, never maps without georeferencing.
    """
    path = os.fspath(path)
    if path.lower().endswith(".npy"):
        return None, ""
    pair = envi_pair(path) if not _is_tiff(path) else None
    if pair is not None:
        with _open(pair[0], encoding="latin-1") as f:
            fields = _header_fields(f.read())
        if not {"map info", "coordinate system string", "projection info"} & fields.keys():
            return None, ""              # nothing to copy: GDAL is not needed
        path = pair[1]
    try:
        from osgeo import gdal
    except ImportError:
        raise OSError(f"{path}: its georeferencing needs GDAL's Python binding "
                      "(python3-gdal), which is not installed") from None
    gdal.UseExceptions()
    try:
        dataset = gdal.Open(path)
        transform = dataset.GetGeoTransform(can_return_null=True)
        projection = dataset.GetProjection() or ""
    except RuntimeError as e:
        raise OSError(f"{path}: its georeferencing cannot be read ({e})") from None
    return (list(transform) if transform else None), projection


def _is_tiff(path):
    with _open(path, "rb") as f:
        return f.read(4) in (b"II*\0", b"MM\0*")


def open_file(path, plane=False):
    """A reader for `path`: ENVI, a .npy file, or what GDAL reads."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "no such file", path)
    if path.lower().endswith(".npy"):
        array = np.load(path, mmap_mode="r")
        if array.ndim != (2 if plane else 3):
            raise ValueError(f"{path}: {array.ndim} dimensions")
        interleave = "bip"
        rows, columns = array.shape[:2]
        bands = 1 if plane else array.shape[2]
        if not array.flags.c_contiguous:
            raise ValueError(f"{path}: only C-ordered .npy files can be mapped")
        return MappedCube(path, rows, columns, bands, array.dtype, interleave, array.offset, plane)
    if not _is_tiff(path) and envi_pair(path) is not None:
        return open_envi(path, plane)
    try:
        return GdalRaster(path, plane)
    except ImportError:
        raise OSError(f"{path}: not ENVI nor .npy, and GDAL's Python binding is not installed") \
            from None
    except RuntimeError as e:
        raise OSError(f"{path}: {e}") from None


def write_envi_header(path, rows, columns, bands, dtype):
    header = os.path.splitext(path)[0] + ".hdr"
    text = ("ENVI\ndescription = {written by quindor.dask}\n"
            f"samples = {columns}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
            "file type = ENVI Standard\n"
            f"data type = {_ENVI_CODES[np.dtype(dtype)]}\ninterleave = bsq\n"
            "byte order = 0\n")
    with open(header, "w", encoding="ascii") as f:
        f.write(text)
    return header


def envi_target(path, shape, dtype):
    """A BSQ ENVI file of `shape` made empty on disk, and the writer for its
    blocks; the file reserve_targets made ready for it, once that is done."""
    rows, columns = shape[:2]
    bands = shape[2] if len(shape) == 3 else 1
    dtype = np.dtype(dtype).newbyteorder("<")
    size = rows * columns * bands * dtype.itemsize
    reserved = _RESERVED.pop(path, None)
    if reserved is not None:
        reserved.join()
        if reserved.size != size:
            reserved = None   # made for another shape: made again below
        elif reserved.failure is not None:
            raise reserved.failure
    write_envi_header(path, rows, columns, bands, dtype)
    if reserved is None:
        with open(path, "wb") as f:
            f.truncate(size)
            _reserve(f.fileno(), size)
    return MappedCube(path, rows, columns, bands, dtype, "bsq", 0, plane=False)


class _Reserved:
    """A scratch file reserve_targets is making ready: its size, and the
    failure when it could not be made."""

    def __init__(self, size):
        self.size, self.failure, self.done = size, None, threading.Event()

    def join(self):
        self.done.wait()


def _reserve_each(entries):
    for path, reserved in entries:
        try:
            with _open(path, "wb") as f:
                f.truncate(reserved.size)
                _reserve(f.fileno(), reserved.size, ahead=True)
        except OSError as e:
            reserved.failure = e
        reserved.done.set()


# The scratch files being made ready, by path, and the threads making them.
_RESERVED = {}
_RESERVING = []


def reserve_targets(targets):
    """Starts making the scratch files `targets` ((path, shape, dtype) each)
    on a thread of their own, one after the other, so that envi_target finds
    them ready.  In memory (tmpfs) a file's pages are otherwise taken by the
    writes that first reach them, a page at a time and, the file system
    taking each under one lock, one task after the other: that made the
    denoising's tasks 2.5 times as long on a 1.6 GB cube.  Taken ahead, while
    the cluster starts and the first stages run, they are off the stages'
    path.  wait_for_reservations waits for the thread."""
    entries = []
    for path, shape, dtype in targets:
        reserved = _Reserved(int(np.prod(shape)) * np.dtype(dtype).itemsize)
        _RESERVED[path] = reserved
        entries.append((path, reserved))
    if entries:
        thread = threading.Thread(target=_reserve_each, args=(entries,),
                                  name="quindor-scratch-reserve", daemon=True)
        _RESERVING.append(thread)
        thread.start()


def wait_for_reservations():
    """Waits until every file reserve_targets started is made, and forgets
    them (before their scratch folder is removed)."""
    while _RESERVING:
        _RESERVING.pop().join()
    _RESERVED.clear()


# statfs's f_type of a file system in memory, where reserving blocks only
# zeroes pages that the writes would fill anyway (0.5 s for 1.6 GB).
_TMPFS = 0x01021994


def _reserve(descriptor, size, ahead=False):
    """The file's blocks allocated at once where the file system is on a
    disk and can (Linux's fallocate): blocks written into a sparse file are
    allocated one page at a time, which made writing a 1.6 GB cube about
    five times slower.  In memory only when `ahead` (reserve_targets,
    beside other work, where a lack of room is an error: a write past the
    pages taken would fail in the middle of a stage instead); else the file
    stays sparse there (glibc's posix_fallocate would write it through
    instead)."""
    if size <= 0:
        return
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        found = ctypes.create_string_buffer(256)   # struct statfs, f_type first
        if not ahead and libc.fstatfs(ctypes.c_int(descriptor), found) == 0 and \
                ctypes.c_long.from_buffer(found).value == _TMPFS:
            return
        failed = libc.fallocate(ctypes.c_int(descriptor), ctypes.c_int(0), ctypes.c_long(0),
                                ctypes.c_long(size)) != 0
    except (OSError, AttributeError):
        return
    if failed and ahead and ctypes.get_errno() == errno.ENOSPC:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


# ---- lazy arrays over the files ---------------------------------------------

def row_chunk(row_bytes, rows, block_bytes):
    """Rows per block for blocks of about `block_bytes`."""
    return int(max(1, min(rows, block_bytes // max(1, row_bytes))))


def _from_reader(reader, chunks, path):
    token = dask.base.tokenize(os.path.abspath(path), os.path.getmtime(path), chunks)
    return da.from_array(reader, chunks=chunks, asarray=False, fancy=False, inline_array=True,
                         meta=np.empty((0,) * reader.ndim, reader.dtype),
                         name=f"quindor-open-{token}")


def open_cube(path, chunks=None, block_bytes=16 << 20):
    """A cube file as a lazy dask array.

    Parameters
    ----------
    path : str or os.PathLike
        An ENVI file (its header or its data file: BSQ, BIL or BIP, any
        data type, either byte order, a header offset), a C-ordered ``.npy``
        file, or any raster GDAL's Python binding reads (GeoTIFF, ...).
    chunks : tuple, optional
        Dask chunks; by default blocks of whole rows of about `block_bytes`.
    block_bytes : int, optional
        The size of the default blocks (as float64): each task of a
        computation holds a few blocks, so keep several of them well within
        a worker's memory.

    Returns
    -------
    dask.array.Array
        float64 ``(rows, columns, bands)``; blocks are read when computed.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The header is incomplete, the data file shorter than it promises,
        or the format unknown.
    """
    path = os.fspath(path)
    reader = open_file(path)
    rows, columns, bands = reader.shape
    chunks = chunks or (row_chunk(columns * bands * 8, rows, block_bytes), columns, bands)
    return _from_reader(reader, chunks, path)


def open_map(path, chunks=None):
    """A one-band label map file as a lazy dask array.

    Parameters
    ----------
    path : str or os.PathLike
        As for `open_cube`, with one band.
    chunks : tuple, optional
        Dask chunks; by default the whole map.

    Returns
    -------
    dask.array.Array
        uint32 ``(rows, columns)``.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The file cannot be read.
    ValueError
        The file has more than one band, or (when computed) a sample is no
        label.
    """
    path = os.fspath(path)
    reader = open_file(path, plane=True)
    return _from_reader(reader, chunks or reader.shape, path)


def save(path, array):
    """Write a cube or map block by block; ENVI (BSQ) or GeoTIFF by extension.

    Parameters
    ----------
    path : str or os.PathLike
        ``.tif``/``.tiff`` for GeoTIFF (DEFLATE, tiled; needs GDAL's Python
        binding); otherwise ENVI: the data file (``.img``, ...) with its
        ``.hdr`` beside it, or the ``.hdr`` itself (the data file is then
        ``.img``).
    array : dask.array.Array or numpy.ndarray
        ``(rows, columns, bands)`` samples (written as float64) or
        ``(rows, columns)`` labels (written as uint32).

    Raises
    ------
    ValueError
        `array` is neither 2- nor 3-dimensional.
    OSError
        The file cannot be written.
    """
    path = os.fspath(path)
    array = da.asarray(array)
    if array.ndim not in (2, 3):
        raise ValueError(f"a cube has 3 dimensions and a map 2, not {array.ndim}")
    dtype = np.float64 if array.ndim == 3 else np.uint32
    array = array.astype(dtype)
    if path.lower().endswith((".tif", ".tiff")):
        _save_geotiff(path, array)
        return
    if path.lower().endswith(".hdr"):
        path = os.path.splitext(path)[0] + ".img"
    target = envi_target(path, array.shape, dtype)
    da.store(array, target, lock=False)


def _save_geotiff(path, array):
    from osgeo import gdal
    gdal.UseExceptions()
    rows, columns = array.shape[:2]
    bands = array.shape[2] if array.ndim == 3 else 1
    kind = gdal.GDT_Float64 if array.ndim == 3 else gdal.GDT_UInt32
    dataset = gdal.GetDriverByName("GTiff").Create(
        path, columns, rows, bands, kind, ["COMPRESS=DEFLATE", "TILED=YES", "BIGTIFF=IF_SAFER"])
    # One row block at a time, in order: GDAL writes from one process.
    step = array.chunks[0]
    first = 0
    for count in step:
        block = np.asarray(array[first:first + count].compute())
        if block.ndim == 2:
            block = block[:, :, None]
        for b in range(bands):
            dataset.GetRasterBand(b + 1).WriteArray(block[:, :, b], 0, first)
        first += count
    dataset.FlushCache()
    dataset = None
