"""Cluster feature index: the nearest mouth cluster of an audio embedding.

The index holds one float32 feature vector per cluster ([num_clusters, dim])
and answers exact nearest-neighbour queries by squared Euclidean distance
(ties go to the lower cluster index). Single and batched queries run the same
vectorised computation, so they always agree.
"""

from __future__ import annotations

import os
from typing import Optional

import numpy as np

# Dataset names tried, in order, when an HDF5 file is loaded without one.
H5_DATASET_NAMES = ("features", "cluster_features", "audio_features", "centers", "centroids")

# Upper bound on the cluster table read from a file (elements), so a hostile
# header cannot make us allocate without limit.
MAX_FEATURE_ELEMENTS = 1 << 24

# Batched queries are computed in blocks of about this many distance terms.
_BLOCK_ELEMENTS = 1 << 20


class AudioFeatureIndex:
    """Cluster features with exact nearest-cluster search."""

    def __init__(self, features: Optional[np.ndarray] = None):
        self._features: Optional[np.ndarray] = None
        if features is not None:
            self.set_features(features)

    # ---------------------------------------------------------------- loading
    def set_features(self, features) -> None:
        """Take the cluster features, a 2-D array [num_clusters, dim]."""
        arr = np.array(features, dtype=np.float32, copy=True)
        if arr.ndim == 1 and arr.size > 0:
            arr = arr[None, :]
        if arr.ndim != 2 or arr.shape[0] == 0 or arr.shape[1] == 0:
            raise ValueError(
                f"Audio features must be a non-empty 2-D array [clusters, dim], "
                f"got shape {tuple(arr.shape)}")
        if not np.isfinite(arr).all():
            raise ValueError("Audio features contain non-finite values")
        arr = np.ascontiguousarray(arr)
        arr.setflags(write=False)
        self._features = arr

    def load_from_h5(self, path: str, dataset: Optional[str] = None) -> None:
        """Load the features from an HDF5 file: dataset `dataset`, else the
        first of `H5_DATASET_NAMES` present, else the file's only 2-D dataset."""
        import h5py

        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str, got {type(path).__name__}")
        if not os.path.isfile(path):
            raise FileNotFoundError(f"Audio feature file not found: {os.fspath(path)}")
        with h5py.File(path, "r") as f:
            ds = self._pick_dataset(f, dataset, path)
            if ds.ndim != 2:
                raise ValueError(
                    f"Audio feature dataset '{ds.name}' must be 2-D, got shape {ds.shape}: {path}")
            if ds.dtype.kind not in "fiu":
                raise ValueError(
                    f"Audio feature dataset '{ds.name}' must be numeric, got {ds.dtype}: {path}")
            if int(ds.shape[0]) * int(ds.shape[1]) > MAX_FEATURE_ELEMENTS:
                raise ValueError(f"Audio feature dataset '{ds.name}' is too large {ds.shape}: {path}")
            data = ds[()]
        self.set_features(data)

    @staticmethod
    def _pick_dataset(f, name: Optional[str], path):
        import h5py

        if name is not None:
            obj = f.get(name)
            if not isinstance(obj, h5py.Dataset):
                raise KeyError(f"Audio feature dataset '{name}' not found in {path}")
            return obj
        for cand in H5_DATASET_NAMES:
            obj = f.get(cand)
            if isinstance(obj, h5py.Dataset):
                return obj
        found = []
        f.visititems(lambda n, o: found.append(o) if isinstance(o, h5py.Dataset) and o.ndim == 2 else None)
        if len(found) == 1:
            return found[0]
        raise KeyError(f"No audio feature dataset found in {path}")

    # ---------------------------------------------------------------- queries
    @property
    def num_clusters(self) -> int:
        feats = self._features
        return 0 if feats is None else int(feats.shape[0])

    @property
    def dim(self) -> int:
        feats = self._features
        return 0 if feats is None else int(feats.shape[1])

    @property
    def features(self) -> Optional[np.ndarray]:
        """The cluster features (read-only), or None."""
        return self._features

    def _require(self) -> np.ndarray:
        feats = self._features
        if feats is None:
            raise RuntimeError("Audio features not loaded")
        return feats

    @staticmethod
    def _nearest(feats: np.ndarray, queries: np.ndarray) -> np.ndarray:
        n, k = queries.shape[0], feats.shape[0]
        out = np.empty(n, dtype=np.int64)
        step = max(1, _BLOCK_ELEMENTS // max(1, k * feats.shape[1]))
        for start in range(0, n, step):
            q = queries[start:start + step]
            diff = q[:, None, :] - feats[None, :, :]
            dist = np.einsum("nkd,nkd->nk", diff, diff)
            out[start:start + step] = dist.argmin(axis=1)
        return out

    def find_nearest(self, embedding) -> int:
        """Index of the cluster nearest to one embedding."""
        feats = self._require()
        q = np.asarray(embedding, dtype=np.float32).reshape(1, -1)
        if q.shape[1] != feats.shape[1]:
            raise ValueError(
                f"Embedding size {q.shape[1]} does not match the feature size {feats.shape[1]}")
        return int(self._nearest(feats, q)[0])

    def find_nearest_batch(self, embeddings) -> np.ndarray:
        """Nearest cluster of each embedding of a [N, dim] array (int64 [N])."""
        feats = self._require()
        q = np.asarray(embeddings, dtype=np.float32)
        if q.ndim == 1 and q.size == feats.shape[1]:
            q = q[None, :]
        if q.ndim != 2 or q.shape[1] != feats.shape[1]:
            if q.size == 0:
                return np.empty(0, dtype=np.int64)
            raise ValueError(
                f"Embeddings must have shape (N, {feats.shape[1]}), got {tuple(q.shape)}")
        return self._nearest(feats, q)

    def __len__(self) -> int:
        return self.num_clusters

    def __repr__(self) -> str:
        return f"<AudioFeatureIndex clusters={self.num_clusters} dim={self.dim}>"
