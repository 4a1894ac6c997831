"""Face data must be read from the bytes it was given and nothing else.

A face data file is outside input (it comes inside a model container). HDF5
can make a dataset take its data from other files (external storage, virtual
datasets), hold links into other files, or name filters that would be loaded
as plugins; every such file is refused before anything outside it is opened.
"""

import contextlib
import io
import os

import h5py
import numpy as np
import pytest

from clipdata_helpers import mask_jpeg, watch_fifo

from quorvale.engine._facedata import compute_mask_bbox
from quorvale.engine.clip_data import load_video_inference_data

SECRET = b"TOP-SECRET-BYTES" * 4
COORDS = np.arange(8, dtype="i4").reshape(2, 4)
OUTSIDE = "must not refer to other files"


MASKS = np.array([b"mask-0", b"mask-1"], dtype="S8")


def _virtual(f, name, source, unlimited):
    dtype = COORDS.dtype if name == "face_coords" else MASKS.dtype
    shape = (2, 4) if name == "face_coords" else (2,)
    if unlimited:
        maxshape = (None,) + shape[1:]
        layout = h5py.VirtualLayout(shape=shape, maxshape=maxshape, dtype=dtype)
        src = h5py.VirtualSource(source, name, shape=shape, maxshape=maxshape)
        layout[0:h5py.h5s.UNLIMITED] = src[0:h5py.h5s.UNLIMITED]
    else:
        layout = h5py.VirtualLayout(shape=shape, dtype=dtype)
        layout[:] = h5py.VirtualSource(source, name, shape=shape)
    f.create_virtual_dataset(name, layout)


def make_hostile(kind, d, name="face_coords"):
    """Writes a face data file in directory `d` whose dataset `name` is of
    the given hostile kind; the other dataset is ordinary.

    Returns the path and the named pipe the file points at (or None).
    """
    secret = d / "secret.bin"
    secret.write_bytes(SECRET)
    other = d / "other.h5"
    with h5py.File(other, "w") as f:
        f["face_coords"] = COORDS
        f["face_masks"] = MASKS
    fifo = None
    if kind.endswith("-fifo"):
        fifo = str(d / "pipe")
        os.mkfifo(fifo)
    target = fifo or str(other)
    data = COORDS if name == "face_coords" else MASKS
    path = d / "face.h5"
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = np.array([64, 48])
        f["face_masks" if name == "face_coords" else "face_coords"] = MASKS if name == "face_coords" else COORDS
        if kind.startswith("external-storage"):
            f.create_dataset(name, data.shape, dtype=data.dtype, external=[(fifo or str(secret), 0, data.nbytes)])
        elif kind.startswith("external-link"):
            f[name] = h5py.ExternalLink(target, name)
        elif kind.startswith("soft-link-to-external-link"):
            f["elsewhere"] = h5py.ExternalLink(target, name)
            f[name] = h5py.SoftLink("/elsewhere")
        elif kind.startswith("virtual-unlimited"):
            _virtual(f, name, target, unlimited=True)
        elif kind.startswith("virtual"):
            _virtual(f, name, target, unlimited=False)
        elif kind == "plugin-filter":
            f.create_dataset(name, data=data, chunks=(1,) + data.shape[1:], compression="lzf")
        else:
            raise AssertionError(kind)
    return path, fifo


HOSTILE = [
    ("external-storage", OUTSIDE),
    ("external-storage-fifo", OUTSIDE),
    ("external-link", OUTSIDE),
    ("external-link-fifo", OUTSIDE),
    ("soft-link-to-external-link", OUTSIDE),
    ("soft-link-to-external-link-fifo", OUTSIDE),
    ("virtual", OUTSIDE),
    ("virtual-fifo", OUTSIDE),
    ("virtual-unlimited-fifo", OUTSIDE),
    ("plugin-filter", "not built into the HDF5 library"),
]


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("name", ["face_coords", "face_masks"])
@pytest.mark.parametrize("kind, message", HOSTILE)
def test_files_reaching_outside_their_bytes_are_refused(tmp_path, kind, message, name, in_memory):
    path, fifo = make_hostile(kind, tmp_path, name)
    source = io.BytesIO(path.read_bytes()) if in_memory else str(path)
    with watch_fifo(fifo) if fifo else contextlib.nullcontext([]) as opened:
        with pytest.raises(OSError, match=message) as info:
            load_video_inference_data(source)
    assert not opened, "the named pipe was opened"
    assert SECRET[:8].decode() not in str(info.value)


@pytest.mark.parametrize("kind", ["external-storage", "external-link-fifo", "virtual-unlimited-fifo"])
def test_mask_bbox_refuses_them_too(tmp_path, kind):
    path, fifo = make_hostile(kind, tmp_path, "face_masks")
    with watch_fifo(fifo) if fifo else contextlib.nullcontext([]) as opened:
        with pytest.raises(OSError, match=OUTSIDE):
            compute_mask_bbox(io.BytesIO(path.read_bytes()), 64, 48)
    assert not opened


@pytest.mark.parametrize("driver", ["split", "family"])
def test_files_of_multi_file_drivers_are_refused(tmp_path, driver):
    path = tmp_path / "face.h5"
    kwargs = {"memb_size": 1 << 20} if driver == "family" else {}
    name = str(tmp_path / "face%d.h5") if driver == "family" else str(path)
    with h5py.File(name, "w", driver=driver, **kwargs) as f:
        f.attrs["frame_wh"] = np.array([64, 48])
        f["face_coords"] = COORDS
        f["face_masks"] = MASKS
    first = tmp_path / ("face0.h5" if driver == "family" else "face.h5-m.h5")
    for source in (str(first), io.BytesIO(first.read_bytes())):
        with pytest.raises(OSError):
            load_video_inference_data(source)


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("variant", ["gzip-shuffle-fletcher", "compact", "soft-link"])
def test_self_contained_variants_still_load(tmp_path, variant, in_memory):
    path = tmp_path / "face.h5"
    masks = [mask_jpeg(4, 4), mask_jpeg(4, 4, 7)]
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = np.array([64, 48])
        ds = f.create_dataset("face_masks", (2,), dtype=h5py.vlen_dtype(np.uint8))
        for i, m in enumerate(masks):
            ds[i] = np.frombuffer(m, np.uint8)
        if variant == "gzip-shuffle-fletcher":
            f.create_dataset("face_coords", data=COORDS, chunks=(1, 4), compression="gzip", shuffle=True,
                             fletcher32=True)
        elif variant == "compact":
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            space = h5py.h5s.create_simple((2, 4))
            dset = h5py.h5d.create(f.id, b"face_coords", h5py.h5t.STD_I32LE, space, dcpl=dcpl)
            dset.write(h5py.h5s.ALL, h5py.h5s.ALL, COORDS)
        else:
            f["real_coords"] = COORDS
            f["face_coords"] = h5py.SoftLink("/real_coords")
    source = io.BytesIO(path.read_bytes()) if in_memory else str(path)
    data = load_video_inference_data(source)
    assert [[b.x1, b.y1, b.x2, b.y2] for b in data.face_coords] == COORDS.tolist()
    assert data.face_masks == masks


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_paths_that_are_not_regular_files_are_refused(tmp_path, kind):
    path = tmp_path / "face.h5"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    # The watcher only releases a reader that would wait for a writer.
    with watch_fifo(str(path)) if kind == "fifo" else contextlib.nullcontext():
        with pytest.raises(OSError, match="not a regular file" if kind == "fifo" else "Is a directory"):
            load_video_inference_data(str(path))
