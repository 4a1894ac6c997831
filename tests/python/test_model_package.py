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

from daemon_client import find_build_program
from quorvale.tools import make_tessiloran_model as tiny

PROBE = find_build_program("package_probe")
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

AVATAR_PROBE = find_build_program("avatar_probe")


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


# ----------------------------------------------------------------- container reader

DASH = "\u2014"


def imx_bytes(entries, version=2, count=None, magic=b"IMX\x00", ranges=None):
    """A container from (name, data) pairs (names as text or bytes). `ranges`
    maps an entry's index to the (offset, size) to record instead of its own."""
    names = [n.encode() if isinstance(n, str) else n for n, _ in entries]
    table_size = sum(18 + len(n) for n in names)
    pos = 8 + table_size
    table = b""
    body = b""
    for i, (name, (_, data)) in enumerate(zip(names, entries)):
        off, size = (ranges or {}).get(i, (pos, len(data)))
        table += len(name).to_bytes(2, "little") + name + off.to_bytes(8, "little") + size.to_bytes(8, "little")
        body += data
        pos += len(data)
    n = len(entries) if count is None else count
    return magic + version.to_bytes(2, "little") + n.to_bytes(2, "little") + table + body


def open_lines(path):
    return run_probe("open", path).stdout.splitlines()


@pytest.mark.parametrize("data,expect", [
    (b"", "ImxContainer: file truncated at byte offset 0"),
    (b"QIMX", "ImxContainer: file truncated at byte offset 0"),
    (b"IMX\x00\x02\x00\x00", "ImxContainer: file truncated at byte offset 0"),
    (b"QIMX\x02\x00\x00\x00", f"ImxContainer: legacy IMX v1 container {DASH} upgrade with `quorvale convert`"),
    (b"PK\x03\x04\x00\x00\x00\x00", f"ImxContainer: bad magic 504b0304 {DASH} not an IMX file"),
    (imx_bytes([], version=3), "ImxContainer: unsupported container version 3"),
    (imx_bytes([], version=1), "ImxContainer: unsupported container version 1"),
    (imx_bytes([("a", b"xy")], count=2)[:8 + 19] , "ImxContainer: file truncated at byte offset 27"),
    (imx_bytes([("a", b"xy")])[:8 + 1], "ImxContainer: file truncated at byte offset 8"),
    (imx_bytes([("abc", b"xy")])[:8 + 4], "ImxContainer: file truncated at byte offset 10"),
    (imx_bytes([("abc", b"xy")])[:8 + 2 + 3 + 15], "ImxContainer: file truncated at byte offset 13"),
    (imx_bytes([(b"a\xff", b"")]),
     f"ImxContainer: invalid UTF-8 in file table entry name {DASH} non-UTF-8 entry name"),
    # A name read in full is checked before the fields missing after it; a name cut short is not.
    (imx_bytes([(b"a\xff", b"")])[:8 + 2 + 2],
     f"ImxContainer: invalid UTF-8 in file table entry name {DASH} non-UTF-8 entry name"),
    (imx_bytes([(b"\xc3\xa9", b"")])[:8 + 2 + 1], "ImxContainer: file truncated at byte offset 10"),
    (imx_bytes([("a", b"x"), ("", b"")])[:8 + 19 + 2], "ImxContainer: file truncated at byte offset 29"),
    (imx_bytes([(b"\xc0\xaf", b"")]),
     f"ImxContainer: invalid UTF-8 in file table entry name {DASH} non-UTF-8 entry name"),
    (imx_bytes([(b"\xed\xa0\x80", b"")]),
     f"ImxContainer: invalid UTF-8 in file table entry name {DASH} non-UTF-8 entry name"),
    (imx_bytes([("manifest.json", b"42")]), f"ImxContainer: manifest.json decode failed {DASH} "),
    (imx_bytes([("manifest.json", b"{not json")]), f"ImxContainer: manifest.json decode failed {DASH} "),
    (imx_bytes([("manifest.json", b"")]), f"ImxContainer: manifest.json decode failed {DASH} "),
    # Nesting a printed or copied manifest could not survive: refused before parsing.
    (imx_bytes([("manifest.json", b'{"a":' + b"[" * 512 + b"]" * 512 + b"}")]),
     f"ImxContainer: manifest.json decode failed {DASH} JSON nesting deeper than 512 levels"),
    (imx_bytes([("manifest.json", b"[" * 200000 + b"]" * 200000)]),
     f"ImxContainer: manifest.json decode failed {DASH} JSON nesting deeper than 512 levels"),
    (imx_bytes([("manifest.json", b"{" * 300000)]),
     f"ImxContainer: manifest.json decode failed {DASH} JSON nesting deeper than 512 levels"),
    (imx_bytes([("manifest.json", b"{}")], ranges={0: (40, 1000)}), "ImxContainer: file truncated at byte offset 40"),
    (imx_bytes([("manifest.json", b"{}")], ranges={0: (40, 2 ** 63)}),
     "ImxContainer: file truncated at byte offset 40"),
    (imx_bytes([("manifest.json", b"{}")], ranges={0: (2 ** 64 - 1, 2)}),
     "ImxContainer: file truncated at byte offset 9223372036854775807"),
])
def test_container_open_errors(tmp_path, data, expect):
    (tmp_path / "c.imx").write_bytes(data)
    line = probe_error("open", tmp_path / "c.imx")
    assert line.startswith("error ImxContainer.Error: " + expect), line
    if not expect.endswith(" "):
        assert line == "error ImxContainer.Error: " + expect


def test_container_that_cannot_be_opened_is_a_file_error(tmp_path):
    assert probe_error("open", tmp_path / "missing.imx").startswith("error FileError: ")


@pytest.mark.parametrize("entries,ranges,expect_entries,expect_manifest", [
    ([], None, [], "none"),
    ([("manifest.json", b"[]")], None, [("manifest.json", 39, 2)], "none"),
    ([("manifest.json", b'{"model_type": "x", "n": [1, 2]}')], None, [("manifest.json", 39, 32)],
     '{"model_type":"x","n":[1,2]}'),
    # 512 levels of nesting are the most a manifest may have; brackets in text do not count.
    ([("manifest.json", b'{"a":' + b"[" * 511 + b"]" * 511 + b"}")], None, [("manifest.json", 39, 1028)],
     '{"a":' + "[" * 511 + "]" * 511 + "}"),
    ([("manifest.json", b'{"a":"' + b"[" * 600 + b'"}')], None, [("manifest.json", 39, 608)],
     '{"a":"' + "[" * 600 + '"}'),
    ([("a", b"one"), ("a", b"second")], None, [("a", 49, 6)], "none"),
    ([("", b"zz")], None, [("", 26, 2)], "none"),
    ([("a", b"x"), ("b", b"y")], {0: (2 ** 64 - 1, 2 ** 64 - 1)},
     [("a", 2 ** 64 - 1, 2 ** 64 - 1), ("b", 47, 1)], "none"),  # ranges are only checked when extracted
])
def test_container_open(tmp_path, entries, ranges, expect_entries, expect_manifest):
    (tmp_path / "c.imx").write_bytes(imx_bytes(entries, ranges=ranges))
    lines = open_lines(tmp_path / "c.imx")
    import json
    assert lines[0] == "version 2"
    got = [(json.loads(ln.split(" ")[1]),) + tuple(int(x) for x in ln.rsplit(" ", 2)[1:])
           for ln in lines if ln.startswith("entry ")]
    assert got == expect_entries
    assert lines[-1] == "manifest " + expect_manifest


@pytest.mark.parametrize("entries,ranges,name,expect,content", [
    ([("a", b"hello")], None, "a", None, b"hello"),
    ([("empty", b"")], None, "empty", None, b""),
    ([("big", bytes(range(256)) * 9000)], None, "big", None, bytes(range(256)) * 9000),  # over 1 MiB: two reads
    ([("a", b"x" * 60)], {0: (100, 10)}, "a", "ImxContainer: file truncated at byte offset 105", None),
    ([("a", b"x" * 60)], {0: (500, 10)}, "a", "ImxContainer: file truncated at byte offset 500", None),
    ([("a", b"x" * 60)], {0: (2 ** 64 - 5, 10)}, "a",
     "ImxContainer: file truncated at byte offset 9223372036854775807", None),
    ([("a", b"x" * 60)], {0: (20, 2 ** 64 - 10)}, "a", "ImxContainer: file truncated at byte offset 105", None),
    ([("a", b"x")], None, "missing.bin", f"ImxContainer: entry not found {DASH} missing.bin", None),
])
def test_container_extract(tmp_path, entries, ranges, name, expect, content):
    data = imx_bytes(entries, ranges=ranges)
    if ranges:
        data = (data + b"\0" * 105)[:105]
    (tmp_path / "c.imx").write_bytes(data)
    dest = tmp_path / "out.bin"
    if expect is None:
        run_probe("extract", tmp_path / "c.imx", name, dest)
        assert dest.read_bytes() == content
    else:
        assert probe_error("extract", tmp_path / "c.imx", name, dest) == "error ImxContainer.Error: " + expect
        assert not dest.exists()


def test_extraction_replaces_a_symlink_instead_of_following_it(tmp_path):
    (tmp_path / "c.imx").write_bytes(imx_bytes([("a", b"new")]))
    target = tmp_path / "target.txt"
    target.write_bytes(b"keep me")
    link = tmp_path / "out.bin"
    link.symlink_to(target)
    run_probe("extract", tmp_path / "c.imx", "a", link)
    assert not link.is_symlink() and link.read_bytes() == b"new"
    assert target.read_bytes() == b"keep me"


# ----------------------------------------------------------------- package loading

import json as _json  # noqa: E402
import re  # noqa: E402

REQUIRED = [tiny.ENTRY_DIT, tiny.ENTRY_WAV2VEC2, tiny.ENTRY_VAE, tiny.ENTRY_REF_LATENT]
PKG = tiny.DECODER_PACKAGE
WORKDIR_RE = re.compile(r"^com\.quorvale\.tessiloran-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")


def fake_model(manifest={"model_type": "tessiloran"}, drop=(), extra=(), package=(PKG + "decoder.mlxfn",)):
    entries = []
    if manifest is not None:
        entries.append(("manifest.json", manifest if isinstance(manifest, bytes) else _json.dumps(manifest).encode()))
    entries += [(n, f"<{n}>".encode()) for n in REQUIRED if n not in drop]
    entries += [(n, f"<{n}>".encode()) for n in package]
    entries += list(extra)
    return entries


@pytest.fixture
def tmpdir_env(tmp_path):
    t = tmp_path / "tmp"
    t.mkdir()
    return t


def load(tmp_path, tmpdir_env, entries, ranges=None, keep=True, check=True):
    (tmp_path / "m.imx").write_bytes(imx_bytes(entries, ranges=ranges))
    args = ["load", tmp_path / "m.imx", 2] + (["keep"] if keep else [])
    if not check:
        return probe_error(*args, env={"TMPDIR": str(tmpdir_env)})
    out = run_probe(*args, env={"TMPDIR": str(tmpdir_env)}).stdout.splitlines()
    return dict(ln.split(" ", 1) for ln in out)


@pytest.mark.parametrize("entries,expect", [
    (fake_model(manifest=None), "TessiloranModel: container has no manifest.json"),
    (fake_model(manifest=b"[]"), "TessiloranModel: container has no manifest.json"),
    (fake_model(manifest={}), f'TessiloranModel: manifest.model_type=<nil> {DASH} expected "tessiloran"'),
    (fake_model(manifest={"model_type": 3}), f'TessiloranModel: manifest.model_type=<nil> {DASH} expected "tessiloran"'),
    (fake_model(manifest={"model_type": "Tessiloran"}),
     f'TessiloranModel: manifest.model_type=Tessiloran {DASH} expected "tessiloran"'),
    ([("manifest.json", b'{"model_type": "tessiloran"}')],
     f"TessiloranModel: required weight entry missing {DASH} weights/dmd2_run9.safetensors"),
    (fake_model(drop=(tiny.ENTRY_WAV2VEC2, tiny.ENTRY_REF_LATENT)),
     f"TessiloranModel: required weight entry missing {DASH} weights/wav2vec2.safetensors"),
    (fake_model(drop=(tiny.ENTRY_VAE,)),
     f"TessiloranModel: required weight entry missing {DASH} weights/vae_encoder.safetensors"),
    (fake_model(drop=(tiny.ENTRY_REF_LATENT,)),
     f"TessiloranModel: required weight entry missing {DASH} weights/default_ref_latent.npy"),
    (fake_model(package=()),
     f"TessiloranModel: required weight entry missing {DASH} weights/turbo_vaed_ane_384.mlpackage/\u2026"),
    (fake_model(package=("weights/turbo_vaed_ane_384.mlpackage",)),
     f"TessiloranModel: required weight entry missing {DASH} weights/turbo_vaed_ane_384.mlpackage/\u2026"),
])
def test_load_refusals(tmp_path, tmpdir_env, entries, expect):
    assert load(tmp_path, tmpdir_env, entries, check=False) == "error TessiloranModel.Error: " + expect
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("manifest,expect", [
    ({"model_type": "tessiloran\u0000"},
     f'TessiloranModel: manifest.model_type=tessiloran\\u0000 {DASH} expected "tessiloran"'),
    ({"model_type": "tessi\u0000loran\n"},
     f'TessiloranModel: manifest.model_type=tessi\\u0000loran\\u000a {DASH} expected "tessiloran"'),
    ({"model_type": "\u001ftessiloran\u007f"},
     f'TessiloranModel: manifest.model_type=\\u001ftessiloran\\u007f {DASH} expected "tessiloran"'),
    ({"model_type": "Tessiloran \u00e9\\"},
     f'TessiloranModel: manifest.model_type=Tessiloran \u00e9\\\\ {DASH} expected "tessiloran"'),
    # The escape's own backslash is escaped too: six characters "\u0000" do
    # not read as a NUL.
    ({"model_type": "tessiloran\\u0000"},
     f'TessiloranModel: manifest.model_type=tessiloran\\\\u0000 {DASH} expected "tessiloran"'),
    ({"model_type": "tessiloran", "config": {"dit": {"dim\\\u0000": 3}}},
     f"TessiloranModel: invalid model file {DASH} config.dit.dim\\\\\\u0000: unknown field"),
    ({"model_type": "tessiloran", "config": {"dit": {"dim\u0000": 3}}},
     f"TessiloranModel: invalid model file {DASH} config.dit.dim\\u0000: unknown field"),
])
def test_manifest_values_are_shown_with_control_characters_escaped(tmp_path, tmpdir_env, manifest, expect):
    # A NUL must not cut the text short, so that a refused value never reads
    # as the expected one.
    assert load(tmp_path, tmpdir_env, fake_model(manifest=manifest), check=False) == \
        "error TessiloranModel.Error: " + expect
    assert list(tmpdir_env.iterdir()) == []


def test_load_passes_container_errors_unchanged(tmp_path, tmpdir_env):
    (tmp_path / "m.imx").write_bytes(b"PK\x03\x04\x00\x00\x00\x00")
    line = probe_error("load", tmp_path / "m.imx", 2, env={"TMPDIR": str(tmpdir_env)})
    assert line == f"error ImxContainer.Error: ImxContainer: bad magic 504b0304 {DASH} not an IMX file"
    assert list(tmpdir_env.iterdir()) == []


def test_empty_tmpdir_counts_as_unset(tmp_path):
    (tmp_path / "m.imx").write_bytes(imx_bytes(fake_model()))
    out = run_probe("load", tmp_path / "m.imx", 2, env={"TMPDIR": ""}).stdout.splitlines()
    work = pathlib.Path(out[0].split(" ", 1)[1])
    assert work.parent == pathlib.Path("/tmp") and WORKDIR_RE.match(work.name)
    assert not work.exists()  # removed by the probe


def test_load_extracts_every_file_under_its_name(tmp_path, tmpdir_env):
    entries = fake_model(extra=[(tiny.ENTRY_POS_CONV, b"<pos>"), ("weights/other.bin", b"ignored"),
                                ("readme.txt", b"ignored")],
                         package=(PKG + "decoder.mlxfn", PKG + "Data/com.apple.CoreML/weights/weight.bin"))
    out = load(tmp_path, tmpdir_env, entries)
    work = pathlib.Path(out["workDirectory"])
    assert work.parent == tmpdir_env and WORKDIR_RE.match(work.name)
    assert (work.stat().st_mode & 0o777) == 0o700
    for key, name in [("ditWeights", "dmd2_run9.safetensors"), ("wav2vecWeights", "wav2vec2.safetensors"),
                      ("refLatent", "default_ref_latent.npy"), ("aneDecoder", "turbo_vaed_ane_384.mlpackage"),
                      ("vaeEncoder", "vae_encoder.safetensors")]:
        assert out[key] == str(work / name)
    assert out["nSteps"] == "2"
    files = sorted(str(p.relative_to(work)) for p in work.rglob("*") if p.is_file())
    assert files == ["default_ref_latent.npy", "dmd2_run9.safetensors", "pos_conv_weight.npy",
                     "turbo_vaed_ane_384.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
                     "turbo_vaed_ane_384.mlpackage/decoder.mlxfn", "vae_encoder.safetensors", "wav2vec2.safetensors"]
    assert (work / "dmd2_run9.safetensors").read_bytes() == f"<{tiny.ENTRY_DIT}>".encode()
    assert (work / "turbo_vaed_ane_384.mlpackage/Data/com.apple.CoreML/weights/weight.bin").read_bytes() == \
        f"<{PKG}Data/com.apple.CoreML/weights/weight.bin>".encode()
    assert _json.loads(out["manifest"]) == {"model_type": "tessiloran"}
    assert _json.loads(out["config"])["dit"]["dim"] == 1536  # no "config": the production sizes


def test_load_without_optional_files_and_with_only_the_package_directory_entry(tmp_path, tmpdir_env):
    out = load(tmp_path, tmpdir_env, fake_model(package=(PKG,)))
    work = pathlib.Path(out["workDirectory"])
    assert out["aneDecoder"] == str(work / "turbo_vaed_ane_384.mlpackage")
    assert not (work / "turbo_vaed_ane_384.mlpackage").exists()
    assert not (work / "pos_conv_weight.npy").exists()


HOSTILE = ["../escape.bin", "a/../../escape.bin", "a/../b.bin", "/abs.bin", "//abs2.bin", "a//b.bin", "./c.bin",
           "a/./d.bin", "sub/", "..", ".", "e\x00f.bin"]


def test_hostile_package_names_write_nothing_outside(tmp_path, tmpdir_env):
    package = [PKG + "decoder.mlxfn"] + [PKG + h for h in HOSTILE]
    duplicate = [(PKG + "decoder.mlxfn", b"second copy"), (tiny.ENTRY_DIT, b"second dit")]
    out = load(tmp_path, tmpdir_env, fake_model(package=package, extra=duplicate))
    work = pathlib.Path(out["workDirectory"])
    assert (work / "turbo_vaed_ane_384.mlpackage/decoder.mlxfn").read_bytes() == b"second copy"
    assert (work / "dmd2_run9.safetensors").read_bytes() == b"second dit"
    inside = sorted(str(p.relative_to(work)) for p in work.rglob("*"))
    assert inside == ["default_ref_latent.npy", "dmd2_run9.safetensors", "turbo_vaed_ane_384.mlpackage",
                      "turbo_vaed_ane_384.mlpackage/decoder.mlxfn", "vae_encoder.safetensors", "wav2vec2.safetensors"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.imx", "tmp"]
    assert [p.name for p in tmpdir_env.iterdir()] == [work.name]
    assert not pathlib.Path("/abs.bin").exists() and not pathlib.Path("/abs2.bin").exists()


@pytest.mark.parametrize("which", [1, 3, 6])
def test_range_past_the_end_fails_and_leaves_no_work_directory(tmp_path, tmpdir_env, which):
    entries = fake_model(extra=[(tiny.ENTRY_POS_CONV, b"<pos>")])
    # entry `which`: 1 the transformer, 3 the VAE, 6 the positional weight
    line = load(tmp_path, tmpdir_env, entries, ranges={which: (10 ** 6, 8)}, check=False)
    assert line == ("error TessiloranModel.Error: TessiloranModel: weight extraction failed "
                    f"{DASH} ImxContainer: file truncated at byte offset 1000000")
    assert list(tmpdir_env.iterdir()) == []


def test_package_file_colliding_with_a_directory_fails_cleanly(tmp_path, tmpdir_env):
    line = load(tmp_path, tmpdir_env, fake_model(package=(PKG + "x", PKG + "x/y")), check=False)
    assert line.startswith(f"error TessiloranModel.Error: TessiloranModel: weight extraction failed {DASH} ")
    assert list(tmpdir_env.iterdir()) == []


def test_cleanup_twice_and_fresh_directories(tmp_path, tmpdir_env):
    (tmp_path / "m.imx").write_bytes(imx_bytes(fake_model()))
    env = {"TMPDIR": str(tmpdir_env)}
    a = run_probe("load", tmp_path / "m.imx", 7, env=env).stdout  # cleans up twice
    b = run_probe("load", tmp_path / "m.imx", 7, env=env).stdout
    assert "nSteps 7" in a and a.splitlines()[0] != b.splitlines()[0]
    assert list(tmpdir_env.iterdir()) == []


# ----------------------------------------------------------------- "config"

def with_config(config):
    return fake_model(manifest={"model_type": "tessiloran", "config": config})


@pytest.mark.parametrize("config,reason", [
    ([], "config: expected an object"),
    ({"dits": {}}, "config.dits: unknown field"),
    ({"dit": []}, "config.dit: expected an object"),
    ({"dit": {"depth": 3}}, "config.dit.depth: unknown field"),
    ({"dit": {"dim": 32.5}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"dim": True}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"dim": "32"}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"dim": 0}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"dim": -4}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"dim": 2 ** 64 - 1}}, "config.dit.dim: expected an integer from 1 to 65536"),
    ({"dit": {"eps": 0}}, "config.dit.eps: expected a positive number"),
    ({"dit": {"patchSize": [1, 1]}}, "config.dit.patchSize: expected a list of 3 integers"),
    ({"dit": {"roundTimestepToFloat16": 1}}, "config.dit.roundTimestepToFloat16: expected true or false"),
    ({"dit": {"numHeads": 5}},
     "config.dit: dim / numHeads must be a head width that splits into the three rotary axes (e.g. 24, 128)"),
    ({"dit": {"dim": 32, "numHeads": 2}},
     "config.dit: dim / numHeads must be a head width that splits into the three rotary axes (e.g. 24, 128)"),
    ({"wav2vec2": {"kernels": [3, 3]}}, "config.wav2vec2: kernels and strides must have the same length"),
    ({"wav2vec2": {"kernels": []}}, "config.wav2vec2.kernels: expected a list of 1 to 16 integers"),
    ({"wav2vec2": {"hiddenDim": 32, "numHeads": 4, "posConvGroups": 4}},
     "config: dit.audioChannels (768) must equal wav2vec2.hiddenDim (32)"),
    ({"wav2vec2": {"numLayers": 2}}, "config: dit.audioBlocks (12) must equal wav2vec2.numLayers (2)"),
    ({"vae_encoder": {"latentChannels": 16}}, "config: vae_encoder.latentChannels (16) must equal dit.outDim (128)"),
    ({"vae_encoder": {"midBlockLayers": [1, 1, 1, 1]}},
     "config.vae_encoder.midBlockLayers: expected a list of 5 integers"),
    ({"dit": {"dim": 65536, "numHeads": 512}}, "config.dit: larger than the production model"),
    ({"dit": {"numLayers": 1024}}, "config.dit: larger than the production model"),
    ({"vae_encoder": {"channels": [4096, 4096, 4096]}}, "config.vae_encoder: larger than the production model"),
])
def test_bad_config_is_an_invalid_model_file(tmp_path, tmpdir_env, config, reason):
    line = load(tmp_path, tmpdir_env, with_config(config), check=False)
    assert line == f"error TessiloranModel.Error: TessiloranModel: invalid model file {DASH} {reason}"
    assert list(tmpdir_env.iterdir()) == []


def test_config_overrides_only_the_given_fields(tmp_path, tmpdir_env):
    out = load(tmp_path, tmpdir_env, with_config(tiny.TINY_CONFIG), keep=False)
    cfg = _json.loads(out["config"])
    for section, fields in tiny.TINY_CONFIG.items():
        for k, v in fields.items():
            assert cfg[section][k] == v, (section, k)
    assert cfg["dit"]["patchSize"] == [1, 1, 1] and cfg["dit"]["ropeEnd"] == 1024
    assert cfg["wav2vec2"]["kernels"] == [10, 3, 3, 3, 3, 2, 2]


def test_tiny_model_opens_extracts_and_decodes(tmp_path, tmpdir_env):
    info = tiny.build_tessiloran_model(str(tmp_path / "tiny.imx"), seed=2)
    out = run_probe("load", tmp_path / "tiny.imx", 2, "keep", env={"TMPDIR": str(tmpdir_env)}).stdout.splitlines()
    out = dict(ln.split(" ", 1) for ln in out)
    work = pathlib.Path(out["workDirectory"])
    _, entries = tiny.build_tessiloran_entries(seed=2)
    assert (work / "dmd2_run9.safetensors").read_bytes() == entries[tiny.ENTRY_DIT]
    np.testing.assert_array_equal(np.load(out["refLatent"]), info["ref_latent"])
    np.save(tmp_path / "latent.npy", info["ref_latent"])
    proc = run_probe("decode", out["aneDecoder"], tmp_path / "latent.npy", 9, tmp_path)
    assert proc.stdout.splitlines() == ["images 24 64 64", "resolution 384"]
    np.testing.assert_allclose(np.load(tmp_path / "video.npy"), tiny.reference_decode(info["ref_latent"][None], 2),
                               atol=2e-5)


# ----------------------------------------------------------------- reference preprocessing

import struct  # noqa: E402
import zlib  # noqa: E402


def write_png(path, img):
    """8-bit grey, RGB or RGBA PNG."""
    img = np.ascontiguousarray(img, np.uint8)
    h, w = img.shape[:2]
    colour = {2: 0, 3: 2, 4: 6}[img.ndim if img.ndim == 2 else img.shape[2]] if img.ndim == 3 else 0

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + img[y].tobytes() for y in range(h))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def _ellipse(h, w, cx, cy, rx, ry):
    y, x = np.mgrid[0:h, 0:w]
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1


def drawn_face(W, H, cx, cy, s):
    """A grey cartoon face (head, eyes, brows, nose, mouth), slightly blurred."""
    img = np.full((H, W), 60.0)
    img[_ellipse(H, W, cx, cy, 0.75 * s, s)] = 200
    for dx in (-0.33, 0.33):
        img[_ellipse(H, W, cx + dx * s, cy - 0.25 * s, 0.16 * s, 0.08 * s)] = 30
        img[_ellipse(H, W, cx + dx * s, cy - 0.45 * s, 0.2 * s, 0.04 * s)] = 50
    img[_ellipse(H, W, cx, cy + 0.1 * s, 0.07 * s, 0.2 * s)] = 150
    img[_ellipse(H, W, cx, cy + 0.5 * s, 0.3 * s, 0.07 * s)] = 40
    p = np.pad(img, 2, mode="edge")
    img = sum(p[dy:dy + H, dx:dx + W] for dy in range(5) for dx in range(5)) / 25
    return np.clip(img, 0, 255).astype(np.uint8)


def expected_crop(W, H, faces):
    """The crop arithmetic, in Python floats (64-bit)."""
    best = faces[0]
    for f in faces:
        if f[2] * f[3] > best[2] * best[3]:
            best = f
    ox, oy, sw, sh = best
    x, y, w, h = ox * W, (1 - oy - sh) * H, sw * W, sh * H
    side = min(min(W, H), 1.8 * max(w, h))
    left = max(min(x + w / 2 - side / 2, W - side), 0)
    top = max(min(y + h / 2 - side / 2 - 0.2 * h, H - side), 0)
    line = "[ImagePreprocess] face bb=(%.0f,%.0f,%.0fx%.0f) crop=(%.0f,%.0f,%.0f)" % (x, y, w, h, left, top, side)
    return (left, top, side), line


@pytest.mark.parametrize("W,H,faces", [
    (640, 360, [(0.1, 0.5, 0.1, 0.2), (0.55, 0.3, 0.2, 0.3)]),    # two faces: the larger box wins
    (640, 360, [(0.55, 0.3, 0.2, 0.3), (0.1, 0.5, 0.1, 0.2)]),
    (400, 400, [(0.1, 0.1, 0.2, 0.2), (0.6, 0.6, 0.2, 0.2)]),     # equal areas: the first wins
    (300, 400, [(0.3, 0.8, 0.3, 0.2)]),                           # face at the top edge: top 0
    (300, 400, [(0.6, 0.0, 0.3, 0.15)]),                          # at the bottom right: kept inside
    (500, 300, [(0.2, 0.1, 0.6, 0.8)]),                           # 1.8 x the face exceeds the short side
    (123, 457, [(0.137, 0.291, 0.333, 0.111)]),
])
def test_crop_arithmetic(W, H, faces):
    proc = run_probe("crop-rect", W, H, *(",".join(repr(v) for v in f) for f in faces))
    (left, top, side), line = expected_crop(W, H, faces)
    lines = proc.stdout.splitlines()
    assert lines[0] == line
    got = [float(v) for v in lines[1].split()[1:]]
    np.testing.assert_allclose(got, [left, top, side], rtol=0, atol=1e-6)
    assert 0 <= got[0] <= W - got[2] + 1e-9 and 0 <= got[1] <= H - got[2] + 1e-9


@pytest.mark.parametrize("W,H,extra,line", [
    (640, 360, [], f"[ImagePreprocess] No face detected {DASH} using center crop"),
    (360, 640, [], f"[ImagePreprocess] No face detected {DASH} using center crop"),
    (640, 360, ["fail:detector broke"], "[ImagePreprocess] Vision face detection failed: detector broke"),
])
def test_centre_crop_without_a_face(W, H, extra, line):
    lines = run_probe("crop-rect", W, H, *extra).stdout.splitlines()
    side = min(W, H)
    assert lines == [line, "crop %.6f %.6f %.6f" % ((W - side) / 2, (H - side) / 2, side)]


# k scales the picture: at 7.5 (3000 x 2250) the detector searches a reduced copy
# and its box still lands on the face in the full image's pixels.
@pytest.mark.parametrize("k", [1, 7.5])
def test_detector_finds_a_drawn_face_and_the_crop_follows_it(tmp_path, k):
    W, H = int(400 * k), int(300 * k)
    write_png(tmp_path / "face.png", drawn_face(W, H, 200 * k, 150 * k, 80 * k))
    lines = run_probe("detect", tmp_path / "face.png").stdout.splitlines()
    assert lines[0] == f"size {W} {H}"
    faces = [[float(v) for v in ln.split()[1:]] for ln in lines if ln.startswith("face ")]
    assert len(faces) >= 1
    x, y, w, h = max(faces, key=lambda f: f[2] * f[3])
    assert abs(x + w / 2 - 200 * k) < 30 * k and abs(y + h / 2 - 150 * k) < 30 * k and 80 * k < w < 260 * k
    proc = run_probe("preprocess", tmp_path / "face.png", 32, 2, tmp_path / "v.npy")
    assert proc.stdout.startswith("[ImagePreprocess] face bb=(")


def test_reference_video_values_and_layout(tmp_path):
    img = np.zeros((100, 200, 3), np.uint8)  # landscape, no face: the centre 100 x 100 square
    img[:, :, 0] = 255
    img[:, :, 2] = 128
    img[:, :50] = (0, 255, 0)    # left of the centre square, cut away
    img[:, 150:] = (0, 0, 255)   # right of it, cut away
    write_png(tmp_path / "flat.png", img)
    proc = run_probe("preprocess", tmp_path / "flat.png", 50, 3, tmp_path / "v.npy")
    assert proc.stdout.splitlines() == [f"[ImagePreprocess] No face detected {DASH} using center crop"]
    v = np.load(tmp_path / "v.npy")
    assert v.shape == (1, 3, 3, 50, 50) and v.dtype == np.float32
    np.testing.assert_array_equal(v[0, 0], np.float32(1.0))
    np.testing.assert_array_equal(v[0, 1], np.float32(-1.0))
    np.testing.assert_array_equal(v[0, 2], (np.float32(128) / np.float32(255) - np.float32(0.5)) * np.float32(2))


def test_transparent_pixels_become_minus_one(tmp_path):
    img = np.zeros((64, 64, 4), np.uint8)
    img[:, :, :3] = 255          # white ...
    img[:, 32:, 3] = 255         # ... transparent on the left half, opaque on the right
    img[:, 32:, 1:3] = 0         # opaque half red
    write_png(tmp_path / "alpha.png", img)
    run_probe("preprocess", tmp_path / "alpha.png", 32, 1, tmp_path / "v.npy")
    v = np.load(tmp_path / "v.npy")[0, :, 0]
    np.testing.assert_array_equal(v[:, :, :15], np.float32(-1.0))
    np.testing.assert_array_equal(v[0, :, 17:], np.float32(1.0))
    np.testing.assert_array_equal(v[1:, :, 17:], np.float32(-1.0))


def _jpeg_with_orientation(tmp_path, img, orientation):
    write_png(tmp_path / "src.png", img)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(tmp_path / "src.png"), "-q:v", "2",
                    str(tmp_path / "plain.jpg")], check=True)
    data = (tmp_path / "plain.jpg").read_bytes()
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1) + \
        struct.pack("<HHII", 0x0112, 3, 1, orientation) + struct.pack("<I", 0)
    app1 = b"Exif\x00\x00" + tiff
    out = data[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + data[2:]
    (tmp_path / "rotated.jpg").write_bytes(out)
    return tmp_path / "rotated.jpg"


@pytest.mark.ffmpeg
def test_exif_orientation_is_not_applied(tmp_path):
    img = np.zeros((40, 80, 3), np.uint8)
    img[:, :40] = 250
    path = _jpeg_with_orientation(tmp_path, img, 6)
    assert run_probe("detect", path).stdout.splitlines()[0] == "size 80 40"


@pytest.mark.parametrize("content", [None, b"", b"not an image at all", b"\x89PNG\r\n\x1a\n" + b"\x00" * 40])
def test_unreadable_image_is_decode_failed(tmp_path, content):
    path = tmp_path / "photo.png"
    if content is not None:
        path.write_bytes(content)
    line = probe_error("preprocess", path, 32, 1, tmp_path / "v.npy")
    assert line == f"error ImagePreprocessError: ImagePreprocessError.decodeFailed({path})"


def test_grey_image_is_read_as_rgb(tmp_path):
    write_png(tmp_path / "grey.png", np.full((20, 30), 51, np.uint8))
    run_probe("preprocess", tmp_path / "grey.png", 10, 1, tmp_path / "v.npy")
    v = np.load(tmp_path / "v.npy")
    np.testing.assert_allclose(v, (51 / 255 - 0.5) * 2, atol=1e-6)


@pytest.mark.skipif(AVATAR_PROBE is None, reason="avatar_probe is not built")
@pytest.mark.parametrize("net", ["dit", "w2v", "vae"])
def test_tiny_sizes_run_through_the_networks(tmp_path, net):
    manifest, entries = tiny.build_tessiloran_entries(seed=1)
    cfg = manifest["config"]
    rng = np.random.default_rng(0)
    section = {"dit": "dit", "w2v": "wav2vec2", "vae": "vae_encoder"}[net]
    extra = {"seqLen": 33} if net == "w2v" else {}
    _config_txt(tmp_path / "config.txt", dict(cfg[section], **extra))
    # The probe applies module keys; the shapes are what this test checks.
    (tmp_path / "weights.safetensors").write_bytes(tiny._safetensors_bytes({}))
    if net == "dit":
        for name in ("x", "y"):
            np.save(tmp_path / f"{name}.npy", rng.standard_normal((1, 128, 5, 2, 2)).astype(np.float32))
        np.save(tmp_path / "t.npy", np.array([500.0], np.float32))
        A, ch = cfg["dit"]["audioBlocks"], cfg["dit"]["audioChannels"]
        np.save(tmp_path / "audio.npy", rng.standard_normal((1, 33, 5, A, ch)).astype(np.float32))
        outputs = {"pre.npy": (1, 128, 5, 2, 2)}
    elif net == "w2v":
        np.save(tmp_path / "audio.npy", (0.1 * rng.standard_normal((1, 21120))).astype(np.float32))
        outputs = {"states.npy": (cfg["wav2vec2"]["numLayers"] + 1, 1, 33, cfg["wav2vec2"]["hiddenDim"])}
    else:
        np.save(tmp_path / "video.npy", rng.uniform(-1, 1, (1, 3, 33, 64, 64)).astype(np.float32))
        outputs = {"latent.npy": (128, 5, 2, 2)}
    proc = subprocess.run([str(AVATAR_PROBE), net, str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    for name, shape in outputs.items():
        a = np.load(tmp_path / name)
        assert a.shape == shape and np.isfinite(a).all()
