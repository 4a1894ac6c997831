"""Cluster feature index: exact nearest cluster by squared Euclidean distance."""

from __future__ import annotations

import numpy as np
import pytest

from quorvale.engine.knn import AudioFeatureIndex

h5py = pytest.importorskip("h5py")


def brute_force(features, queries):
    d = ((queries[:, None, :].astype(np.float64) - features[None].astype(np.float64)) ** 2).sum(-1)
    return d.argmin(axis=1)


@pytest.fixture
def index():
    rng = np.random.default_rng(0)
    idx = AudioFeatureIndex()
    idx.set_features(rng.normal(size=(64, 32)))
    return idx


def test_empty_index():
    idx = AudioFeatureIndex()
    assert idx.num_clusters == 0 and idx.dim == 0 and idx.features is None
    with pytest.raises(RuntimeError, match="Audio features not loaded"):
        idx.find_nearest(np.zeros(4))
    with pytest.raises(RuntimeError, match="Audio features not loaded"):
        idx.find_nearest_batch(np.zeros((2, 4)))


def test_nearest_matches_brute_force(index):
    rng = np.random.default_rng(1)
    q = rng.normal(size=(3000, 32)).astype(np.float32)
    want = brute_force(index.features, q)
    got = index.find_nearest_batch(q)
    assert got.dtype == np.int64 and got.shape == (3000,)
    # float32 and float64 sums may disagree only on near-ties
    assert (got == want).mean() > 0.999


def test_single_and_batch_queries_agree_exactly(index):
    rng = np.random.default_rng(2)
    q = rng.normal(size=(500, 32)).astype(np.float32)
    batch = index.find_nearest_batch(q)
    singles = [index.find_nearest(x) for x in q]
    assert batch.tolist() == singles
    assert all(type(s) is int for s in singles[:5])


def test_each_cluster_is_its_own_nearest(index):
    assert index.find_nearest_batch(index.features).tolist() == list(range(64))


def test_ties_go_to_the_lower_cluster():
    idx = AudioFeatureIndex(np.array([[1.0, 0.0], [-1.0, 0.0], [1.0, 0.0]]))
    assert idx.find_nearest([0.0, 0.0]) == 0
    assert idx.find_nearest([1.0, 0.0]) == 0
    assert idx.find_nearest([-0.9, 0.1]) == 1


def test_large_batches_are_split_into_blocks(monkeypatch):
    import quorvale.engine.knn as knn

    monkeypatch.setattr(knn, "_BLOCK_ELEMENTS", 100)
    rng = np.random.default_rng(4)
    idx = AudioFeatureIndex(rng.normal(size=(7, 5)))
    q = rng.normal(size=(333, 5))
    assert idx.find_nearest_batch(q).tolist() == brute_force(idx.features, q.astype(np.float32)).tolist()


@pytest.mark.parametrize("bad", [np.zeros((0, 4)), np.zeros((3, 0)), np.zeros((2, 2, 2)), np.zeros(()),
                                 np.array([[1.0, np.nan]]), np.array([[np.inf, 0.0]])])
def test_set_features_rejects_bad_tables(bad):
    with pytest.raises(ValueError):
        AudioFeatureIndex().set_features(bad)


def test_features_are_copied_and_read_only():
    src = np.ones((2, 3), np.float64)
    idx = AudioFeatureIndex(src)
    src[:] = 5
    assert idx.features.dtype == np.float32 and (idx.features == 1).all()
    with pytest.raises(ValueError):
        idx.features[0, 0] = 2


def test_query_size_mismatch(index):
    with pytest.raises(ValueError, match="does not match"):
        index.find_nearest(np.zeros(31))
    with pytest.raises(ValueError, match=r"shape \(N, 32\)"):
        index.find_nearest_batch(np.zeros((4, 31)))
    assert index.find_nearest_batch(np.zeros((0, 32))).shape == (0,)
    assert index.find_nearest_batch(np.zeros(32)).shape == (1,)


@pytest.mark.parametrize("name", ["features", "cluster_features", "centers", "some/other"])
def test_load_from_h5_dataset_names(tmp_path, name):
    data = np.arange(12, dtype=np.float64).reshape(4, 3)
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset(name, data=data)
        f.attrs["note"] = "cluster features"
    idx = AudioFeatureIndex()
    idx.load_from_h5(str(path))
    assert idx.num_clusters == 4 and idx.dim == 3
    np.testing.assert_array_equal(idx.features, data.astype(np.float32))


def test_load_from_h5_named_dataset_and_failures(tmp_path):
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("a", data=np.ones((2, 2)))
        f.create_dataset("b", data=np.zeros((3, 2)))
        f.create_dataset("vec", data=np.zeros(5))
        f.create_dataset("text", data=np.array([b"x", b"y"]).reshape(1, 2))
    idx = AudioFeatureIndex()
    with pytest.raises(KeyError, match="No audio feature dataset"):
        idx.load_from_h5(str(path))  # two candidates, none with a known name
    idx.load_from_h5(str(path), dataset="b")
    assert idx.num_clusters == 3
    with pytest.raises(ValueError, match="must be 2-D"):
        idx.load_from_h5(str(path), dataset="vec")
    with pytest.raises(ValueError, match="must be numeric"):
        idx.load_from_h5(str(path), dataset="text")
    with pytest.raises(KeyError):
        idx.load_from_h5(str(path), dataset="missing")
    with pytest.raises(FileNotFoundError):
        idx.load_from_h5(str(tmp_path / "missing.h5"))
    garbage = tmp_path / "garbage.h5"
    garbage.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\x00" * 10)
    with pytest.raises(OSError):
        idx.load_from_h5(str(garbage))
    assert idx.num_clusters == 3  # failed loads keep the old table


def test_load_from_h5_refuses_huge_tables(tmp_path, monkeypatch):
    import quorvale.engine.knn as knn

    path = tmp_path / "big.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("features", shape=(1000, 1000), dtype="f4")  # never written: no data stored
    monkeypatch.setattr(knn, "MAX_FEATURE_ELEMENTS", 10_000)
    with pytest.raises(ValueError, match="too large"):
        AudioFeatureIndex().load_from_h5(str(path))
