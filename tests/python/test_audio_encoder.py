"""Audio encoder (ONNX, int8) and the tool that writes its model."""

from __future__ import annotations

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from quorvale.engine.inference import AudioEncoder  # noqa: E402
from quorvale.engine.knn import AudioFeatureIndex  # noqa: E402
from quorvale.tools import make_audio_encoder as tool  # noqa: E402


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    d = tmp_path_factory.mktemp("encoder")
    path = str(d / "encoder.onnx")
    tool.write_audio_encoder(path)
    feats = str(d / "features.h5")
    tool.write_cluster_features(path, feats, 64)
    return path, feats


def test_model_is_int8_quantised(model):
    m = onnx.load(model[0])
    ops = [n.op_type for n in m.graph.node]
    assert "MatMulInteger" in ops
    weights = {i.name: i for i in m.graph.initializer}
    assert weights["proj_weight_q"].data_type == onnx.TensorProto.INT8


def test_empty_path_means_no_model_yet(model):
    enc = AudioEncoder("")
    assert not enc.is_loaded and enc.embedding_dim is None
    chunk = np.zeros((80, 16), np.float32)
    with pytest.raises(RuntimeError, match="Audio encoder model not loaded"):
        enc.encode(chunk)
    with pytest.raises(RuntimeError, match="Audio encoder model not loaded"):
        enc.encode_batch([chunk])
    assert enc.load(model[0]) is True
    assert enc.is_loaded and enc.embedding_dim == 32
    assert enc.encode(chunk).shape == (32,)


def test_missing_or_broken_model(tmp_path, model):
    missing = str(tmp_path / "nope.onnx")
    with pytest.raises(FileNotFoundError, match="Audio encoder model not found: " + missing):
        AudioEncoder(missing)
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"\x00garbage")
    enc = AudioEncoder(model[0])
    with pytest.raises(Exception):
        enc.load(str(bad))
    assert enc.model_path == model[0] and enc.is_loaded  # the old model stays
    with pytest.raises(TypeError):
        AudioEncoder(None)


def test_model_with_wrong_input_shape_is_refused(tmp_path):
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 40, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 40, 16])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    path = tmp_path / "wrong.onnx"
    onnx.save(m, str(path))
    with pytest.raises(ValueError, match=r"input must be \[batch, 80, 16\]"):
        AudioEncoder(str(path))


@pytest.mark.parametrize("shape", [(16, 80), (80,), (2, 80, 16), (80, 15)])
def test_encode_refuses_other_chunk_shapes(model, shape):
    enc = AudioEncoder(model[0])
    with pytest.raises(ValueError, match="Mel chunk must have shape"):
        enc.encode(np.zeros(shape, np.float32))


def test_encode_batch_matches_single_encodes(model):
    enc = AudioEncoder(model[0])
    rng = np.random.default_rng(3)
    chunks = [rng.normal(-4, 2, (80, 16)).astype(np.float32) for _ in range(9)]
    batch = enc.encode_batch(chunks)
    assert batch.shape == (9, 32) and batch.dtype == np.float32
    singles = np.stack([enc.encode(c) for c in chunks])
    np.testing.assert_allclose(batch, singles, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(enc.encode_batch(np.stack(chunks)), batch, rtol=1e-6, atol=1e-6)
    assert enc.encode_batch([]).shape == (0, 32)
    # float64 and (1, 80, 16) chunks are accepted
    np.testing.assert_allclose(enc.encode(chunks[0].astype(np.float64)[None]), singles[0], rtol=1e-6, atol=1e-6)


def test_embedding_follows_the_float_reference(model):
    enc = AudioEncoder(model[0])
    mels = tool.prototype_mels(16)
    got = enc.encode_batch(list(mels))
    ref = tool.reference_embedding(mels)
    scale = np.abs(ref).max()
    assert np.abs(got - ref).max() < 0.01 * scale


def test_embedding_depends_on_the_spectrum_not_only_loudness(model):
    enc = AudioEncoder(model[0])
    low = np.full((80, 16), -6.0, np.float32)
    low[:20] += 4.0
    high = np.full((80, 16), -6.0, np.float32)
    high[60:] += 4.0
    e_low, e_high = enc.encode(low), enc.encode(high)
    louder = enc.encode(low + 1.0)
    # Moving energy between bands changes the embedding far beyond the
    # quantisation error, and differently from a change of loudness.
    r_low, r_high = tool.reference_embedding(low), tool.reference_embedding(high)
    assert np.linalg.norm(e_low - r_low) < 0.02 * np.linalg.norm(r_low - r_high)
    assert np.linalg.norm(e_low - e_high) > 0.3 * np.linalg.norm(e_low)
    index = AudioFeatureIndex(np.stack([e_low, e_high]))
    assert index.find_nearest(enc.encode(high + 0.2)) == 1
    assert not np.allclose(louder, e_high)


def test_chunks_built_to_match_a_cluster_pick_it(model):
    enc_path, feat_path = model
    enc = AudioEncoder(enc_path)
    index = AudioFeatureIndex()
    index.load_from_h5(feat_path)
    assert index.num_clusters == 64
    protos = tool.prototype_mels(64)
    rng = np.random.default_rng(11)
    order = rng.permutation(64)
    noisy = protos[order] + rng.normal(0, 0.3, protos.shape).astype(np.float32)
    picked = index.find_nearest_batch(enc.encode_batch(list(noisy)))
    assert picked.tolist() == order.tolist()
    assert [index.find_nearest(enc.encode(c)) for c in noisy[:8]] == order[:8].tolist()


def test_tool_command_line(tmp_path):
    out = tmp_path / "sub" / "enc.onnx"
    feats = tmp_path / "f.h5"
    assert tool.main([str(out), "--dim", "8", "--seed", "4", "--features", str(feats), "--clusters", "5"]) == 0
    enc = AudioEncoder(str(out))
    assert enc.embedding_dim == 8
    index = AudioFeatureIndex()
    index.load_from_h5(str(feats))
    assert (index.num_clusters, index.dim) == (5, 8)
    with pytest.raises(ValueError):
        tool.projection_weights(0)
