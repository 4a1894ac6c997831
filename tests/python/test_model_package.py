"""The generative model package of the daemon (C++): decoder and frame
conversion, container reader, package loading, reference preprocessing, and
the tiny-model builder, through the package_probe test program.

The probe is found in $QUORVALE_DAEMON_BUILD_DIR (a build folder, or the
folder holding the probe), else in build/test of the repository."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

from quorvale.tools import make_tessiloran_model as tiny

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _find_probe(name):
    candidates = []
    env = os.environ.get("QUORVALE_DAEMON_BUILD_DIR")
    if env:
        candidates += [pathlib.Path(env) / "daemon" / name, pathlib.Path(env) / name]
    candidates.append(ROOT / "build" / "test" / "daemon" / name)
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    return None


PROBE = _find_probe("package_probe")
pytestmark = pytest.mark.skipif(
    PROBE is None, reason="package_probe is not built (build with QUORVALE_BUILD_TESTS=ON, "
                          "or set QUORVALE_DAEMON_BUILD_DIR)")


def run_probe(*args, check=True, env=None):
    full_env = dict(os.environ)
    full_env.pop("TW_PROFILE_RENDER", None)
    full_env.update(env or {})
    proc = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=300,
                          env=full_env)
    if check and proc.returncode != 0:
        raise AssertionError(f"probe failed ({proc.returncode}): {proc.stderr}")
    return proc


def probe_error(*args, **kw):
    proc = run_probe(*args, check=False, **kw)
    assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
    lines = proc.stderr.splitlines()
    first = max(i for i, ln in enumerate(lines) if ln.startswith("error "))
    return "\n".join(lines[first:]).strip()  # the error line (an underlying text may span lines)


def to_bytes(video):
    v = (np.asarray(video, np.float32) + np.float32(1.0)) * np.float32(127.5)
    v = np.clip(v, np.float32(0), np.float32(255))
    v = np.where(np.isnan(v), np.float32(0), v)
    return v.astype(np.uint8)


def expected_frames(video, start):
    """[n, H, W, 3] bytes of frames start … T-1 of a [1, 3, T, H, W] video."""
    b = to_bytes(video)[0]
    return b.transpose(1, 2, 3, 0)[start:]


def read_frames(path, n, h, w):
    data = np.fromfile(path, np.uint8)
    assert data.size == n * h * w * 3
    return data.reshape(n, h, w, 3)


# ----------------------------------------------------------------- decoder and frame conversion

@pytest.fixture(scope="module")
def decoder_package(tmp_path_factory):
    d = tmp_path_factory.mktemp("dec") / "turbo_vaed_ane_384.mlpackage"
    d.mkdir()
    tiny.export_decoder(str(d / "decoder.mlxfn"), seed=5, latent_size=(2, 3))
    return d


@pytest.mark.parametrize("start,count", [(0, 33), (9, 24), (32, 1), (33, 0), (40, 0)])
def test_decode_and_convert_match_numpy(tmp_path, decoder_package, start, count):
    latent = np.random.default_rng(3).standard_normal((128, 5, 2, 3)).astype(np.float32)
    np.save(tmp_path / "latent.npy", latent)
    proc = run_probe("decode", decoder_package, tmp_path / "latent.npy", start, tmp_path)
    lines = proc.stdout.splitlines()
    assert lines[-1] == "resolution 384"
    video = np.load(tmp_path / "video.npy")
    assert video.dtype == np.float32 and video.shape == (1, 3, 33, 64, 96)
    np.testing.assert_allclose(video, tiny.reference_decode(latent[None], seed=5), atol=2e-5)
    if count:
        assert lines[0] == f"images {count} 96 64"
        got = read_frames(tmp_path / "frames.bin", count, 64, 96)
        np.testing.assert_array_equal(got, expected_frames(video, start))
    else:
        assert lines[0] == "images 0 0 0"


def test_four_and_five_dimensional_latents_decode_alike(tmp_path, decoder_package):
    latent = np.random.default_rng(4).standard_normal((128, 5, 2, 3)).astype(np.float32)
    videos = []
    for i, lat in enumerate([latent, latent[None], latent.astype(np.float16)]):
        d = tmp_path / str(i)
        d.mkdir()
        np.save(d / "latent.npy", lat)
        run_probe("decode", decoder_package, d / "latent.npy", 0, d)
        videos.append(np.load(d / "video.npy"))
    np.testing.assert_array_equal(videos[0], videos[1])
    np.testing.assert_allclose(videos[0], videos[2], atol=5e-3)


def test_latent_of_another_shape_is_a_prediction_failure(tmp_path, decoder_package):
    np.save(tmp_path / "latent.npy", np.zeros((128, 5, 4, 4), np.float32))
    line = probe_error("decode", decoder_package, tmp_path / "latent.npy", 0, tmp_path)
    assert line.startswith("error PipelineError: PipelineError.coremlPredictionFailed(underlying: ")


def _export(path, fn):
    import mlx.core as mx
    mx.export_function(str(path), fn, latent=mx.zeros((1, 128, 5, 1, 1)))


@pytest.mark.parametrize("kind,expect", [
    ("float16", None), ("float32", None),
    ("float64", "error PipelineError: PipelineError.coremlUnsupportedDataType(rawValue: 65600)"),
    ("int32", "error PipelineError: PipelineError.coremlUnsupportedDataType(rawValue: 131104)"),
    ("none", 'error PipelineError: PipelineError.coremlOutputMissing(key: "video")'),
])
def test_output_types(tmp_path, kind, expect):
    import mlx.core as mx
    values = np.linspace(-1, 1, 3 * 33 * 2 * 2).reshape(1, 3, 33, 2, 2).astype(np.float16)

    def fn(latent):
        if kind == "none":
            return []
        v = mx.array(values.astype(np.float32)) + 0 * latent.sum()
        return v.astype(getattr(mx, kind))

    pkg = tmp_path / "pkg.mlmodelc"
    pkg.mkdir()
    _export(pkg / "decoder.mlxfn", fn)
    np.save(tmp_path / "latent.npy", np.zeros((1, 128, 5, 1, 1), np.float32))
    if expect is None:
        run_probe("decode", pkg, tmp_path / "latent.npy", 0, tmp_path)
        video = np.load(tmp_path / "video.npy")
        assert video.dtype == np.float32
        np.testing.assert_array_equal(video, values.astype(np.float32))
    else:
        assert probe_error("decode", pkg, tmp_path / "latent.npy", 0, tmp_path) == expect


@pytest.mark.parametrize("name,resolution", [("turbo_vaed_ane_384.mlpackage", 384), ("dec_448.mlmodelc", 448),
                                             ("plain", 512), ("a448_b384", 384)])
def test_resolution_comes_from_the_path(tmp_path, name, resolution):
    pkg = tmp_path / name
    pkg.mkdir()
    tiny.export_decoder(str(pkg / "decoder.mlxfn"), seed=1, latent_size=(1, 1))
    np.save(tmp_path / "latent.npy", np.zeros((128, 5, 1, 1), np.float32))
    proc = run_probe("decode", pkg, tmp_path / "latent.npy", 0, tmp_path)
    assert proc.stdout.splitlines()[-1] == f"resolution {resolution}"


def test_function_file_given_directly(tmp_path):
    tiny.export_decoder(str(tmp_path / "d.mlxfn"), seed=1, latent_size=(1, 1))
    np.save(tmp_path / "latent.npy", np.zeros((128, 5, 1, 1), np.float32))
    assert run_probe("decode", tmp_path / "d.mlxfn", tmp_path / "latent.npy", 9, tmp_path).stdout.startswith(
        "images 24 32 32")


@pytest.mark.parametrize("content,expect", [
    (None, "error DecoderLoadError: ANEDecoder: decoder function not found — {fn}"),
    (b"", "error DecoderLoadError: ANEDecoder: not an MLX exported function — {fn} ("),
    (b"\x06" + b"\xff" * 200, "error DecoderLoadError: ANEDecoder: not an MLX exported function — {fn} ("),
])
def test_decoder_that_cannot_be_loaded(tmp_path, content, expect):
    pkg = tmp_path / "pkg.mlpackage"
    pkg.mkdir()
    fn = pkg / "decoder.mlxfn"
    if content is not None:
        fn.write_bytes(content)
    np.save(tmp_path / "latent.npy", np.zeros((128, 5, 1, 1), np.float32))
    line = probe_error("decode", pkg, tmp_path / "latent.npy", 0, tmp_path)
    assert line.startswith(expect.format(fn=fn))


def test_pixel_mapping_clipping_and_nan(tmp_path):
    values = np.array([-1.0, 1.0, 0.0, -3.0, 7.5, np.nan, np.inf, -np.inf, 0.5, -0.999], np.float32)
    video = np.broadcast_to(values[None, None, None, None, :], (1, 3, 2, 1, values.size)).copy()
    video[0, 1] *= -1  # green differs from red and blue
    np.save(tmp_path / "video.npy", video)
    proc = run_probe("convert", tmp_path / "video.npy", 0, tmp_path)
    assert proc.stdout.splitlines() == [f"images 2 {values.size} 1"]
    got = read_frames(tmp_path / "frames.bin", 2, 1, values.size)
    assert got[0, 0, :, 0].tolist() == [0, 255, 127, 0, 255, 0, 255, 0, 191, 0]
    assert got[0, 0, :, 1].tolist() == [255, 0, 127, 255, 0, 0, 0, 255, 63, 254]
    np.testing.assert_array_equal(got, expected_frames(video, 0))


@pytest.mark.parametrize("env,start,printed", [({}, 0, False), ({"TW_PROFILE_RENDER": ""}, 0, True),
                                               ({"TW_PROFILE_RENDER": "1"}, 9, True),
                                               ({"TW_PROFILE_RENDER": ""}, 33, False)])
def test_profile_line(tmp_path, env, start, printed):
    np.save(tmp_path / "video.npy", np.zeros((1, 3, 33, 2, 2), np.float32))
    lines = run_probe("convert", tmp_path / "video.npy", start, tmp_path, env=env).stdout.splitlines()
    profile = [ln for ln in lines if "[FrameConverter]" in ln]
    if printed:
        n = 33 - start
        assert len(profile) == 1
        assert profile[0].startswith("  [FrameConverter] mlx=") and profile[0].endswith(f"ms ({n} frames)")
        assert " toData=" in profile[0] and " cg=" in profile[0] and " total=" in profile[0]
    else:
        assert profile == []


@pytest.mark.parametrize("shape", [(3, 33, 2, 2), (2, 3, 33, 2, 2), (1, 4, 33, 2, 2)])
def test_converter_refuses_other_shapes(tmp_path, shape):
    np.save(tmp_path / "video.npy", np.zeros(shape, np.float32))
    line = probe_error("convert", tmp_path / "video.npy", 0, tmp_path)
    assert line.startswith("error PreconditionError: FrameConverter: the video must be [1, 3, T, H, W]")


# ----------------------------------------------------------------- tiny-model builder

AVATAR_PROBE = _find_probe("avatar_probe")


def _config_txt(path, cfg):
    lines = [f"{k}={','.join(map(str, v)) if isinstance(v, list) else v}" for k, v in cfg.items()]
    path.write_text("\n".join(lines) + "\n")


def _load_safetensors(path):
    import mlx.core as mx
    return {k: np.array(v.astype(mx.float32)) for k, v in mx.load(str(path)).items()}


@pytest.mark.skipif(AVATAR_PROBE is None, reason="avatar_probe is not built")
def test_builder_gives_every_parameter_a_seeded_weight(tmp_path):
    import daemon_reference as ref
    import io
    manifest, entries = tiny.build_tessiloran_entries(seed=3)
    again = tiny.build_tessiloran_entries(seed=3)[1]
    for name, data in entries.items():  # same seed, same weights (the exported graph's ids may differ)
        if name != tiny.ENTRY_DECODER:
            assert again[name] == data, name
    assert tiny.build_tessiloran_entries(seed=4)[1][tiny.ENTRY_DIT] != entries[tiny.ENTRY_DIT]
    assert manifest == {"model_type": "tessiloran", "config": tiny.TINY_CONFIG}
    cfg = manifest["config"]
    remaps = {  # module key -> checkpoint key
        "dit": ref.dit_checkpoint_key,
        "w2v": ref.w2v_checkpoint_key,
        "vae": lambda k: {"meanOfMeans": "mean_of_means", "stdOfMeans": "std_of_means"}.get(
            k, k.replace("down_blocks_", "down_blocks.")),
    }
    for net, entry, key in [("dit", tiny.ENTRY_DIT, "dit"), ("w2v", tiny.ENTRY_WAV2VEC2, "wav2vec2"),
                            ("vae", tiny.ENTRY_VAE, "vae_encoder")]:
        (tmp_path / f"{net}.safetensors").write_bytes(entries[entry])
        _config_txt(tmp_path / f"{net}.txt", cfg[key])
        proc = subprocess.run([str(AVATAR_PROBE), f"load-{net}", str(tmp_path / f"{net}.safetensors"), "float32",
                               str(tmp_path / f"{net}-params.safetensors"), str(tmp_path / f"{net}.txt")],
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        assert "0 file-only" in proc.stdout or net == "w2v"
        params = _load_safetensors(tmp_path / f"{net}-params.safetensors")
        ckpt = _load_safetensors(tmp_path / f"{net}.safetensors")
        for k, v in params.items():
            if k in ("cosFreqs", "sinFreqs"):
                continue  # computed tables, not weights
            if k == "encoder.posConvEmbed.conv.weight":
                base = "encoder.pos_conv_embed.conv.parametrizations.weight."
                g, d = ckpt[base + "original0"], ckpt[base + "original1"]
                w = g * d / np.sqrt((d * d).sum(axis=(0, 1), keepdims=True))
                np.testing.assert_allclose(v, w.transpose(0, 2, 1), rtol=1e-5, atol=1e-6)
                continue
            src = ckpt[remaps[net](k)]
            if net == "w2v" and "convLayers" in k and k.endswith("conv.weight"):
                src = src.transpose(0, 2, 1)
            np.testing.assert_array_equal(v, src, err_msg=k)
    latent = np.load(io.BytesIO(entries[tiny.ENTRY_REF_LATENT]))
    assert latent.shape == (128, 5, 2, 2) and latent.dtype == np.float32
