"""The daemon executable on tiny generative models: repeated loads, model
files that fail (or attack) the load, and networks that fail while the model
generates. The models are built by quorvale.tools.make_tessiloran_model."""

import asyncio
import os
import pathlib
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from daemon_client import DaemonProcess, alive, wait_for
from quorvale.avatar_model import write_avatar_model
from quorvale.tools import make_tessiloran_model as tiny
from test_tessiloran_bridge import DAEMON

CHECK = None if DAEMON is None else pathlib.Path(DAEMON).parent / "quorvale-decoder-check"

pytestmark = pytest.mark.skipif(DAEMON is None, reason="the daemon is not built (pip install . or a dev build)")

DASH = "\u2014"
DECODER = "weights/turbo_vaed_ane_384.mlpackage/decoder.mlxfn"


@pytest.fixture(scope="module")
def parts():
    """The manifest and entries of a tiny model (seed 0)."""
    return tiny.build_tessiloran_entries(seed=0)


@pytest.fixture(scope="module")
def model(parts, tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "tiny.imx"
    write_avatar_model(str(path), *parts)
    return str(path)


def variant(path, parts, replace):
    """A copy of the tiny model with some entries replaced (name -> bytes)."""
    manifest, entries = parts
    write_avatar_model(str(path), manifest, {**entries, **replace})
    return str(path)


@pytest.fixture
def daemons(tmp_path):
    """Starts daemons with a private TMPDIR (tmp_path/tmp); kills what is left."""
    started = []
    work = tmp_path / "tmp"
    work.mkdir()

    def start(env=None):
        d = DaemonProcess(program=DAEMON, env={"TMPDIR": str(work), **(env or {})})
        d.work = work
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()
        d.check()


def proc_status(pid):
    fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) // 1024


def speech(n, seed=0):
    return (0.3 * np.sin(np.arange(n) / 7.0 + seed)).astype(np.float32)


def settled(d):
    """Wait until the daemon is done with the requests sent so far (a load's
    watch of its application included, which ends after "ready"): it answers
    the next one."""
    d.send({"op": "settle"})
    while True:
        r = d.reply(60)
        if r.type == "error":
            assert r.header["message"] == "unknown op: settle"
            return
        assert r.type == "end_of_stream", r


def test_repeated_loads_leave_threads_flat(daemons, model):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    d.load(model)
    settled(d)
    threads, _ = proc_status(d.proc.pid)
    for _ in range(10):
        d.load(model)
    settled(d)
    assert proc_status(d.proc.pid)[0] == threads
    # The last model still works.
    d.push(speech(31680))
    assert d.expect("chunk", 60).header["frame_count"] == 33
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(30) == 0
    assert not list(d.work.iterdir())


def idle_frame_failure_model(path):
    """A tiny model whose transformer takes one video frame per latent frame
    (frame stride 1, with a reference latent and a decoder of 33 latent
    frames): its weights fit, the networks load and warm up, and only the idle
    frame's sampler run, the first to project speech features, fails (the
    speech projection needs a stride of at least 2)."""
    cfg = tiny.tiny_config()
    cfg["dit"]["vaeStride"] = [1, 32, 32]
    manifest, entries = tiny.build_tessiloran_entries(seed=0, config=cfg)
    latent = np.random.default_rng(1).standard_normal((tiny.LATENT_CHANNELS, 33, 2, 2)).astype(np.float32)
    entries[tiny.ENTRY_REF_LATENT] = tiny._npy_bytes(latent)
    decoder = path.with_suffix(".mlxfn")
    tiny.export_decoder(str(decoder), 0, (2, 2), frames=33)
    entries[DECODER] = decoder.read_bytes()
    write_avatar_model(str(path), manifest, entries)
    return str(path)


@pytest.mark.parametrize("reload", [False, True], ids=["first load", "reload"])
def test_failure_while_rendering_the_idle_frame_fails_the_load(daemons, model, tmp_path, reload):
    bad = idle_frame_failure_model(tmp_path / "bad.imx")
    d = daemons()
    if reload:
        d.load(model)
        d.expect("end_of_stream")
    d.send({"op": "load", "model_path": bad})
    replies, status = d.finish(60)
    assert [r.type for r in replies] == ["error", "shutdown_ack"]
    message = replies[0].header["message"]
    prefix = "Quorvale.create: load failed " + DASH + " "
    assert message.startswith(prefix) and len(message) > len(prefix)  # the product's own text follows
    assert "prepareAudioContext" in message, message
    assert d.stderr_lines.count("  Denoiser warmup complete") == 1 + reload  # the networks were built
    assert status == 0
    assert not list(d.work.iterdir())


def zero_shape(npy):
    """The .npy bytes with the digits of the header's shape zeroed."""
    b = bytearray(npy)
    start = b.index(b"(") + 1
    b[start:b.index(b")")] = bytes(b.index(b")") - start)
    return bytes(b)


def later_shape(npy):
    """The .npy bytes with a second shape after the real one, in the padding."""
    b = bytearray(npy)
    at = b.index(b"}") + 1
    b[at:at + 14] = b" (99999, 999,)"
    return bytes(b)


@pytest.mark.parametrize("change, reason", [
    (zero_shape, "header holds a byte that is not ASCII text: 0x00 at file offset {zero}"),
    (lambda npy: npy[:-7], "data shorter than the shape needs"),
    (later_shape, "malformed shape"),
    (lambda npy: npy[:8], "not a .npy file"),
])
def test_reference_latent_that_cannot_be_read_is_named_with_the_reason(daemons, parts, tmp_path, change, reason):
    npy = parts[1][tiny.ENTRY_REF_LATENT]
    bad = variant(tmp_path / "bad.imx", parts, {tiny.ENTRY_REF_LATENT: change(npy)})
    d = daemons()
    d.send({"op": "load", "model_path": bad})
    replies, status = d.finish(60)
    assert [r.type for r in replies] == ["error", "shutdown_ack"]
    message = replies[0].header["message"]
    prefix = "Quorvale.create: load failed " + DASH + " weight file "
    suffix = "/default_ref_latent.npy: " + reason.format(zero=npy.index(b"(") + 1)
    assert message.startswith(prefix) and message.endswith(suffix), message
    assert status == 0
    assert not list(d.work.iterdir())


@pytest.mark.parametrize("suffix", ["\u0000junk", "\u0000"])
def test_nul_in_model_path_is_refused(daemons, model, suffix):
    d = daemons()
    d.send({"op": "load", "model_path": model + suffix})
    replies, status = d.finish(60)
    assert [r.type for r in replies] == ["error", "shutdown_ack"]
    assert replies[0].header["message"].startswith("Quorvale.create: invalid model file " + DASH + " ")
    assert "NUL" in replies[0].header["message"]
    assert status == 0
    assert not list(d.work.iterdir())


def test_empty_tmpdir_counts_as_unset(daemons, model):
    d = daemons(env={"TMPDIR": ""})
    assert d.load(model).type == "ready"
    d.expect("end_of_stream")
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(30) == 0


def test_failing_windows_are_reported_once_per_kind(daemons, tmp_path):
    # A speech encoder whose last convolution is wider than what the ones
    # before leave of a window: the model loads (the idle frame does not run
    # the speech encoder) and every window fails.
    cfg = tiny.tiny_config()
    cfg["wav2vec2"]["kernels"] = [10, 3, 3, 3, 3, 2, 200]
    bad = str(tmp_path / "w2v.imx")
    write_avatar_model(bad, *tiny.build_tessiloran_entries(seed=0, config=cfg))
    d = daemons()
    d.load(bad)
    d.expect("end_of_stream")
    d.push(speech(31680 + 2 * 23040))  # three windows
    d.send({"op": "flush"})
    d.expect("end_of_stream", 60)  # no chunk
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(30) == 0
    d._err.join(10)
    said = [line for line in d.stderr_lines if line.startswith("[Quorvale] window failed: ")]
    assert len(said) == 1, d.stderr_lines[-20:]


# ----------------------------------------------------------------- weights that do not fit the model's sizes

def refused_load(d, path, timeout=60):
    """Asks the daemon to load a model it must refuse; checks that it then shut
    down cleanly and returns the error message and the daemon's peak resident
    memory in MB (its whole life, from wait4)."""
    d.send({"op": "load", "model_path": str(path)})
    d.close_input()
    replies = d.rest(timeout)
    assert [r.type for r in replies] == ["error", "shutdown_ack"], replies
    _, status, usage = os.wait4(d.proc.pid, 0)
    d.proc.returncode = os.waitstatus_to_exitcode(status)
    assert d.proc.returncode == 0
    assert not list(d.work.iterdir())
    d._err.join(10)
    return replies[0].header["message"], usage.ru_maxrss / 1024


def weight_file_refusal(d, name, detail):
    """The load error for extracted file `name` (in the load's work directory)."""
    return re.compile(re.escape(f"Quorvale.create: load failed {DASH} weight file {d.work}/") + r"[^/]+/"
                      + re.escape(f"{name}: {detail}") + "$")


def with_manifest_config(path, entries, config):
    write_avatar_model(str(path), {"model_type": "tessiloran", "config": config}, entries)
    return str(path)


def test_production_sizes_over_tiny_weights_are_refused_before_any_network_is_built(daemons, parts, tmp_path):
    # "config": {} keeps every default, the production sizes, which the tiny
    # weights do not have: refused from the files' headers, before networks of
    # those sizes take their gigabytes.
    path = with_manifest_config(tmp_path / "empty_config.imx", parts[1], {})
    d = daemons()
    message, peak_mb = refused_load(d, path)
    assert weight_file_refusal(d, "wav2vec2.safetensors",
                               "entry 'feature_extractor.conv_layers.0.conv.weight' has shape [8, 1, 10] "
                               "where the network's sizes need [512, 1, 10]").match(message), message
    assert peak_mb < 1024, peak_mb
    assert not [line for line in d.stderr_lines if line.startswith("  Loading ")]  # no loader ran


def sized(**sections):
    """The tiny config with some fields replaced: section name -> fields."""
    cfg = tiny.tiny_config()
    for section, fields in sections.items():
        cfg[section].update(fields)
    return cfg


@pytest.mark.parametrize("config,extra,name,detail", [
    # widths: of the transformer, of a speech encoder convolution (shapes in the file's layout)
    (sized(dit={"ffnDim": 96}), {}, "dmd2_run9.safetensors",
     "entry 'blocks.0.ffn.0.weight' has shape [64, 48] where the network's sizes need [96, 48]"),
    (sized(wav2vec2={"kernels": [10, 3, 3, 3, 3, 2, 3]}), {}, "wav2vec2.safetensors",
     "entry 'feature_extractor.conv_layers.6.conv.weight' has shape [8, 8, 2] where the network's sizes need [8, 8, 3]"),
    # layer counts: more layers than the file holds (fewer load: see below); speech encoder layers
    (sized(dit={"numLayers": 3}), {}, "dmd2_run9.safetensors",
     "no entry for layer 2 of 'blocks' (the network's sizes give it 3 layers)"),
    (sized(dit={"audioBlocks": 3}, wav2vec2={"numLayers": 3}), {}, "wav2vec2.safetensors",
     "no entry for layer 2 of 'encoder.layers' (the network's sizes give it 3 layers)"),
    # the speech encoder's precomputed positional weight
    (sized(), {tiny.ENTRY_POS_CONV: np.zeros((32, 8, 15), np.float32)}, "pos_conv_weight.npy",
     "the array has shape [32, 8, 15] where the network's sizes need [32, 8, 16]"),
])
def test_weights_of_other_sizes_than_the_config_are_refused(daemons, parts, tmp_path, config, extra, name, detail):
    entries = {**parts[1], **{k: tiny._npy_bytes(v) for k, v in extra.items()}}
    path = with_manifest_config(tmp_path / "m.imx", entries, config)
    d = daemons()
    message, _ = refused_load(d, path)
    assert weight_file_refusal(d, name, detail).match(message), message


def test_weights_that_fit_load_with_entries_missing_or_unused(daemons, parts, tmp_path):
    # What the loaders always allowed stays allowed: an entry missing within a
    # layer keeps its initial value, entries that name no parameter and those
    # the loader drops (rotary tables) are ignored whatever their shapes.
    dit = tiny.random_weights(tiny.dit_checkpoint_shapes(tiny.tiny_config()["dit"]), 5)
    del dit["blocks.1.norm3.bias"]
    dit.update({"unused.extra": np.zeros(7, np.float32), "rope.cos_freqs": np.zeros((3, 3), np.float32),
                "cosFreqs": np.zeros(2, np.float32)})
    path = variant(tmp_path / "lenient.imx", parts, {tiny.ENTRY_DIT: tiny._safetensors_bytes(dit)})
    d = daemons()
    assert d.load(path).type == "ready"
    d.expect("end_of_stream")


def tiny_weights(kind):
    """Seeded weights of the tiny transformer or speech encoder, by checkpoint key."""
    cfg = tiny.tiny_config()
    shapes = tiny.dit_checkpoint_shapes(cfg["dit"]) if kind == "dit" else tiny.wav2vec2_checkpoint_shapes(cfg["wav2vec2"])
    return tiny.random_weights(shapes, 5)


def with_weights(path, parts, changes, config=None):
    """The tiny model with seeded weights, changed by kind ("dit", "w2v") ->
    {key: new shape of the same values, or a new array}."""
    entries = dict(parts[1])
    for kind, entry in (("dit", tiny.ENTRY_DIT), ("w2v", tiny.ENTRY_WAV2VEC2)):
        w = tiny_weights(kind)
        for key, value in changes.get(kind, {}).items():
            w[key] = w[key].reshape(value) if isinstance(value, tuple) else np.asarray(value, np.float32)
        entries[entry] = bytes(tiny._safetensors_bytes(w))
    return with_manifest_config(path, entries, config or tiny.tiny_config())


def first_chunk(d, path):
    assert d.load(path).type == "ready"
    d.expect("end_of_stream")
    d.push(speech(31680))
    chunk = d.expect("chunk", 60)
    assert chunk.header["frame_count"] == 33
    return chunk


@pytest.mark.parametrize("config,changes,same", [
    # A file of more layers than the config's: the loader drops the others.
    (sized(dit={"numLayers": 1}), {}, False),
    # Entries for a layer beyond the network's, bare or applied by the update.
    (None, {"dit": {"blocks.2.modulation": np.zeros((1, 6, 48)), "blocks.2.self_attn.q.weight": np.ones((48, 48))}},
     True),
    # The same values in another layout that the network reads alike.
    (None, {"dit": {"patch_embedding.weight": (48, 256)}}, True),
    (None, {"dit": {"patch_embedding.weight": (48, 2, 128)}}, True),
    (None, {"dit": {"blocks.0.modulation": (6, 48), "blocks.1.ffn.2.weight": (48, 8, 8)}}, True),
    (None, {"w2v": {"encoder.layers.0.attention.q_proj.weight": (32, 32, 1),
                    "feature_projection.projection.weight": (32, 2, 4)}}, True),
    # Layers that no forward operation uses, of other sizes.
    (None, {"dit": {"text_embedding.0.weight": np.ones((48, 5)), "text_embedding.2.weight": np.ones(3)}}, True),
    (None, {"dit": {"audio_emb.proj.1.weight": np.ones((3, 3)), "audio_emb.proj.0.weight": np.ones(7)}}, True),
], ids=["fewer layers", "layer beyond", "patch embedding", "patch embedding [dim, 2, rest]", "modulation and ffn",
        "speech encoder", "text embedding", "audio embedding"])
def test_weights_that_the_loaders_take_and_the_networks_run_are_not_refused(daemons, parts, tmp_path, config,
                                                                             changes, same):
    d = daemons()
    chunk = first_chunk(d, with_weights(tmp_path / "changed.imx", parts, changes, config))
    if same:
        # The model of the same values in the networks' own shapes makes the same chunk.
        reference = first_chunk(d, with_weights(tmp_path / "reference.imx", parts, {}))
        np.testing.assert_array_equal(chunk.frames, reference.frames)
        np.testing.assert_array_equal(chunk.audio, reference.audio)
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(30) == 0


def mutated(data, at, value):
    b = bytearray(data)
    b[at] = value
    return bytes(b)


# Single changed bytes in the decoder's graph description (offsets into the
# tiny model's decoder.mlxfn) that made MLX's importer build a graph which
# crashed the process that ran it: SIGFPE, SIGSEGV, heap corruption.
HOSTILE_DECODER_BYTES = [(1053, 0x00), (467, 0xB6), (1057, 0x00), (1054, 0xFF), (1057, 0xFF)]


@pytest.mark.parametrize("at,value", HOSTILE_DECODER_BYTES)
def test_hostile_decoder_is_refused_without_harm(daemons, parts, tmp_path, at, value):
    bad = variant(tmp_path / "dec.imx", parts, {DECODER: mutated(parts[1][DECODER], at, value)})
    d = daemons()
    d.send({"op": "load", "model_path": bad})
    replies, status = d.finish(120)
    assert [r.type for r in replies] == ["error", "shutdown_ack"], replies
    message = replies[0].header["message"]
    assert message.startswith("Quorvale.create: load failed " + DASH + " ANEDecoder: "), message
    assert "decoder.mlxfn" in message
    assert status == 0
    assert not list(d.work.iterdir())


def test_decoder_is_not_loaded_without_its_check_program(daemons, model):
    d = daemons(env={"QUORVALE_DECODER_CHECK": "/nonexistent/quorvale-decoder-check"})
    d.send({"op": "load", "model_path": model})
    replies, status = d.finish(60)
    assert [r.type for r in replies] == ["error", "shutdown_ack"]
    assert replies[0].header["message"].startswith(
        "Quorvale.create: load failed " + DASH + " ANEDecoder: the decoder check program quorvale-decoder-check is missing")
    assert status == 0
    assert not list(d.work.iterdir())


# ------------------------------------------------------------------ the decoder check ends with its daemon

def slow_decoder(path, iterations=2000, size=2048):
    """The tiny model's decoder with a long chain of [size, size] matrix
    products added to its video as zero: well formed, and running it takes
    tens of seconds or more."""
    import mlx.core as mx

    w_np, b_np = tiny.decoder_parameters(0)
    w, b = mx.array(w_np), mx.array(b_np)
    P = tiny.PIXELS_PER_CELL

    def decode(latent):
        x = latent[0]
        x = mx.concatenate([x[:, :1], mx.repeat(x[:, 1:], tiny.FRAMES_PER_LATENT, axis=1)], axis=1)
        C, T, h, wd = x.shape
        y = mx.tanh(mx.transpose(x, (1, 2, 3, 0)) @ w + b)
        z = mx.ones((size, size)) * 0.01 + 0 * mx.sum(latent)
        for _ in range(iterations):
            z = mx.tanh(z @ z)
        y = mx.reshape(y + 0 * mx.sum(z), (T, h, wd, 3, P, P))
        return mx.reshape(mx.transpose(y, (3, 0, 1, 4, 2, 5)), (1, 3, T, h * P, wd * P))

    mx.export_function(str(path), decode, latent=mx.zeros((1, tiny.LATENT_CHANNELS, tiny.LATENT_FRAMES, 2, 2)))
    return path.read_bytes()


@pytest.fixture(scope="module")
def slow_model(parts, tmp_path_factory):
    where = tmp_path_factory.mktemp("slow")
    return variant(where / "slow.imx", parts, {DECODER: slow_decoder(where / "decoder.mlxfn")})


def decoder_checks(root):
    """Pids of the running decoder checks of a function file under `root`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = pathlib.Path("/proc", entry, "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and argv[0].endswith(b"quorvale-decoder-check") and argv[1].startswith(os.fsencode(root)):
            found.append(int(entry))
    return found


@pytest.fixture
def checks_killed_after(tmp_path):
    """Kills the decoder checks a failed test leaves running."""
    yield
    for pid in decoder_checks(tmp_path):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def test_decoder_check_ends_with_its_killed_daemon(daemons, slow_model, checks_killed_after):
    d = daemons()
    d.send({"op": "load", "model_path": slow_model})
    assert wait_for(lambda: decoder_checks(d.work), 120), "the decoder check did not start"
    checks = decoder_checks(d.work)
    os.kill(d.proc.pid, signal.SIGKILL)
    assert wait_for(lambda: not any(alive(p) for p in checks), 10), "the check outlived its daemon"


# The tiny model's check starts within seconds, and the slow one would run
# far longer than this.
LOAD_LIMIT = 10.0


def test_decoder_check_ends_with_a_daemon_the_load_limit_kills(slow_model, tmp_path, monkeypatch, checks_killed_after):
    from quorvale.exceptions import TessiloranDaemonError
    from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
    from quorvale.tessiloran_bridge._binary import DAEMON_ENV

    monkeypatch.setenv(DAEMON_ENV, DAEMON)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    seen = set()

    async def main():
        async def watch():
            while True:
                seen.update(decoder_checks(tmp_path))
                await asyncio.sleep(0.05)

        watcher = asyncio.create_task(watch())
        try:
            with pytest.raises(TessiloranDaemonError, match="not ready within"):
                await TessiloranBridgeRuntime.create(model_path=slow_model, load_timeout=LOAD_LIMIT)
        finally:
            watcher.cancel()

    asyncio.run(main())
    assert seen, "the decoder check did not start within the load limit"
    assert wait_for(lambda: not any(alive(p) for p in seen), 10), "the check outlived its daemon"


@pytest.mark.parametrize("parent, killed", [("own", False), ("other", True), ("junk", True)])
def test_decoder_check_ends_at_once_unless_its_parent_is_the_one_named(parts, tmp_path, parent, killed):
    fn = tmp_path / "decoder.mlxfn"
    fn.write_bytes(parts[1][DECODER])
    # A shell stands between: it is the check's parent, and names itself or another process.
    named = {"own": "$$", "other": "1", "junk": "12x"}[parent]
    proc = subprocess.run(["/bin/sh", "-c", 'QUORVALE_DECODER_CHECK_PARENT=%s "$0" "$1" 1 128 5 2 2; echo "status $?"'
                           % named, str(CHECK), str(fn)], capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == ("status 137" if killed else "status 0"), proc.stdout + proc.stderr
