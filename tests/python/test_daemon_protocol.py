"""The daemon executable, black-box through its standard input and output.

Protocol, request loop and chunk pump run here over the stand-in model of
the test build (quorvale-tessiloran-daemon-stub), which windows audio like
the real facade and makes frames from counters; the real model runs in
test_tessiloran_bridge.py."""

import json
import os
import pathlib
import select
import signal
import struct
import threading
import subprocess
import time

import numpy as np
import pytest

from daemon_client import STUB, DaemonProcess, f32, frame, stub_model, wait_for

pytestmark = pytest.mark.skipif(
    STUB is None, reason="the daemon test build is missing (build with QUORVALE_BUILD_TESTS=ON, "
                         "or set QUORVALE_DAEMON_BUILD_DIR)")

DASH = "\u2014"


@pytest.fixture
def daemons(tmp_path):
    started = []

    def start(**kw):
        env = kw.pop("env", {})
        env.setdefault("TMPDIR", str(tmp_path))
        d = DaemonProcess(env=env, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()
        d.check()


@pytest.fixture
def model(tmp_path):
    return stub_model(tmp_path / "stub.imx")


def ramp(n, start=0):
    return (np.arange(start, start + n) % 1000) / 1000.0


def hdr(n):
    return struct.pack(">I", n)


# (name, bytes written, replies expected before "shutdown_ack")
LIFECYCLE = [
    ("eof at once", b"", []),
    ("shutdown first", frame({"op": "shutdown"}), []),
    ("flush and interrupt before load", frame({"op": "flush"}) + frame({"op": "interrupt"}), []),
    ("header too large", hdr(1048577), ["IPC: header_len 1048577 exceeds max 1048576"]),
    ("header of 2,000,000", hdr(2000000) + b"{}", ["IPC: header_len 2000000 exceeds max 1048576"]),
    ("payload too large", hdr(2) + b"{}" + hdr(67108865),
     ["IPC: payload_len 67108865 exceeds max 67108864"]),
    ("end after header length", hdr(20), []),
    ("end inside header", hdr(20) + b'{"op":', []),
    ("end inside payload length", hdr(2) + b"{}" + b"\x00\x00", []),
    ("end inside payload", hdr(2) + b"{}" + hdr(10) + b"abc", []),
    ("empty header then next frame", hdr(0) + hdr(3) + b"xyz" + frame({"op": "next"}),
     ["malformed JSON header: *", "unknown op: next"]),
    ("array headers", frame(b"[]") + frame(b"[1]"), ["unknown op: ", "unknown op: "]),
    ("op case", frame({"op": "Load"}) + frame({"op": "LOAD"}), ["unknown op: Load", "unknown op: LOAD"]),
    ("op not a string", frame({"op": 5}) + frame({"x": "load"}), ["unknown op: ", "unknown op: "]),
    ("fragment header", frame(b"5") + frame(b'"load"') + frame(b"{bad"),
     ["malformed JSON header: *"] * 3),
    ("too deep", frame(b"[" * 600 + b"]" * 600), ["malformed JSON header: *"]),
    ("bytes that are not UTF-8", frame(b'{"op":"\xff"}') + frame(b'{"op":"\xc3"}') + frame(b"\xfe{}"),
     ["malformed JSON header: *"] * 3),
    ("push before load", frame({"op": "push_audio"}, f32([0.1] * 100)),
     ["push_audio before load " + DASH + " ignoring"]),
    ("load without path", frame({"op": "load"}) + frame({"op": "load", "model_path": 3}),
     ["IPC: invalid JSON header " + DASH + " DaemonState error 1: load op missing model_path"] * 2),
    ("load of a non-container", frame({"op": "load", "model_path": "/nonexistent/model.imx"})
     + frame({"op": "unanswered"}),
     ["Quorvale.create: invalid model file " + DASH + " *"]),
]


@pytest.mark.parametrize("data,errors", [c[1:] for c in LIFECYCLE], ids=[c[0] for c in LIFECYCLE])
def test_lifecycle(daemons, data, errors):
    d = daemons()
    d.send_raw(data)
    replies, status = d.finish()
    assert status == 0
    assert [r.type for r in replies] == ["error"] * len(errors) + ["shutdown_ack"]
    for r, want in zip(replies, errors):
        if want.endswith("*"):
            assert r.header["message"].startswith(want[:-1]) and len(r.header["message"]) > len(want)
        else:
            assert r.header["message"] == want


def test_limits_exactly_at_the_maximum(daemons, model):
    d = daemons()
    header = json.dumps({"op": "probe", "pad": ""}).encode()
    header = header[:-2] + b"x" * (1048576 - len(header)) + b'"}'
    assert len(header) == 1048576
    d.send_raw(frame(header))
    assert d.expect("error").header["message"] == "unknown op: probe"
    d.send({"op": "flush"}, b"\x00" * 67108864)
    d.send({"op": "another"})
    assert d.expect("error").header["message"] == "unknown op: another"
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(10) == 0


def test_load_and_a_later_load(daemons, model, tmp_path):
    d = daemons()
    d.send({"op": "load"})
    assert "load op missing model_path" in d.expect("error").header["message"]
    ready = d.load(model)
    assert ready.header == {"type": "ready", "frame_width": 512, "frame_height": 512}
    d.expect("end_of_stream", timeout=2)  # once, right after the first load
    d.no_reply(0.2)
    first_dirs = sorted(p.name for p in tmp_path.glob("quorvale-stub-*"))
    assert len(first_dirs) == 1
    d.load(model)
    # The earlier model is shut down: its work directory is gone.
    assert sorted(p.name for p in tmp_path.glob("quorvale-stub-*")) != first_dirs
    assert len(list(tmp_path.glob("quorvale-stub-*"))) == 1
    d.no_reply(0.2)  # no second "end_of_stream" without a chunk, push or interrupt
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(10) == 0
    assert not list(tmp_path.glob("quorvale-stub-*"))


def test_failed_load_leaves_no_work_directory(daemons, tmp_path):
    d = daemons()
    bad = stub_model(tmp_path / "bad.imx", fail_load="weights missing")
    d.send({"op": "load", "model_path": bad})
    replies, status = d.finish()
    assert [(r.type, r.header.get("message")) for r in replies] == [
        ("error", "Quorvale.create: load failed " + DASH + " weights missing"), ("shutdown_ack", None)]
    assert status == 0
    assert not list(tmp_path.glob("quorvale-stub-*"))


@pytest.mark.parametrize("rate", [24000, 16000])
def test_chunks_join_without_gap(daemons, model, rate):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    n = (31680 + 23040) * rate // 24000
    audio = ramp(n).astype(np.float32)
    # Pushed in uneven pieces, as a parent would (of whole 1/8000 s, so the
    # other rate's counts add up exactly).
    for piece in np.split(audio, [6 * 5, 6 * 1000, 6 * 1001, 6 * 5000]):
        d.push(piece, rate)
    first, second = d.expect("chunk"), d.expect("chunk")
    assert (first.header["frame_count"], first.header["audio_samples"]) == (33, 31680)
    assert (second.header["frame_count"], second.header["audio_samples"]) == (24, 23040)
    assert first.header["frame_width"] == 8 and first.header["frame_height"] == 6
    joined = np.concatenate([first.audio, second.audio])
    if rate == 24000:
        np.testing.assert_array_equal(joined, audio)
    assert len(joined) == 54720
    # Frames: chunk number and the frame's place in its chunk.
    assert [int(f[0, 0, 1]) for f in first.frames] == list(range(33))
    assert [int(f[0, 0, 1]) for f in second.frames] == list(range(24))
    d.no_reply(0.2)  # the overlap stays pending: no "end_of_stream" yet
    d.send({"op": "flush"})
    d.expect("end_of_stream")
    d.no_reply(0.2)
    # After a flush the next response starts with a full first chunk again.
    d.push(ramp(31680))
    assert d.expect("chunk").header["frame_count"] == 33


def test_trailing_bytes_and_string_rate(daemons, model):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    # 31,679 samples, then one sample in 7 bytes and none in 3 bytes.
    d.push(ramp(31679))
    d.send({"op": "push_audio", "sample_rate": 24000}, f32([0.5]) + b"\x01\x02\x03")
    d.send({"op": "push_audio"}, b"\x01\x02\x03")
    # 16 kHz still lacks a sample; one more at 16 kHz adds one at each rate.
    d.push([0.25], 16000)
    c = d.expect("chunk")
    assert c.audio[31678] == np.float32(0.678) and c.audio[31679] == np.float32(0.5)
    # "sample_rate" as a JSON string counts as absent: 24 kHz.
    d.send({"op": "flush"})
    d.expect("end_of_stream")
    d.send({"op": "push_audio", "sample_rate": "16000"}, f32(ramp(31680)))
    c = d.expect("chunk")
    assert c.header["audio_samples"] == 31680
    np.testing.assert_array_equal(c.audio, ramp(31680).astype(np.float32))


@pytest.mark.parametrize("rate,payload_samples,message", [
    (0, 10, "AudioResampler error 1: AVAudioConverter init failed"),
    (-16000, 10, "AudioResampler error 1: AVAudioConverter init failed"),
    (1, 4_000_000, "AudioResampler error 3: output buffer alloc failed"),
])
def test_resampler_errors(daemons, model, rate, payload_samples, message):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    d.send({"op": "push_audio", "sample_rate": rate}, bytes(4 * payload_samples))
    assert d.expect("error").header["message"] == message
    # The loop goes on; the samples were dropped.
    d.push(ramp(31680))
    assert d.expect("chunk").header["audio_samples"] == 31680


def test_empty_push_allows_another_end_of_stream(daemons, model):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    d.send({"op": "push_audio", "sample_rate": 24000})
    d.expect("end_of_stream")
    d.no_reply(0.2)


def test_other_rates(daemons, model):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    # 1.32 s at 44.1 kHz and at 8 kHz: exactly one window each.
    for rate in (44100, 8000):
        d.push(np.zeros(rate * 132 // 100, np.float32), rate)
        c = d.expect("chunk")
        assert c.header["audio_samples"] == 31680 and c.header["frame_count"] == 33
        d.send({"op": "flush"})
        d.expect("end_of_stream")


def test_end_of_stream_never_while_a_window_is_pending(daemons, model):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    for i in range(40):
        d.push(ramp(31680))
        d.send({"op": "flush"})
        assert d.expect("chunk").header["frame_count"] == 33, i
        d.expect("end_of_stream")


@pytest.mark.parametrize("fault,text", [
    ("size", "chunk emit failed: IPC: write failed " + DASH
     + " IOSerializer error 2: frame byte count 162 != 144"),
    ("huge", "chunk emit failed: IPC: write failed " + DASH + " IOSerializer error 4: *"),
])
def test_failed_chunk_write(daemons, tmp_path, fault, text):
    d = daemons()
    d.load(stub_model(tmp_path / "f.imx", faults={"2": fault}))
    d.expect("end_of_stream")
    d.push(ramp(31680 + 2 * 23040))
    assert d.expect("chunk").header["frame_count"] == 33
    msg = d.expect("error").header["message"]
    if text.endswith("*"):
        assert msg.startswith(text[:-1])
    else:
        assert msg == text
    third = d.expect("chunk")
    assert third.header["frame_count"] == 24 and int(third.frames[0][0, 0, 0]) == 3


def test_chunk_without_images_sends_nothing(daemons, tmp_path):
    d = daemons()
    d.load(stub_model(tmp_path / "e.imx", faults={"1": "empty"}))
    d.expect("end_of_stream")
    d.push(ramp(31680 + 23040))
    c = d.expect("chunk")
    assert int(c.frames[0][0, 0, 0]) == 2


def test_interrupt(daemons, tmp_path):
    d = daemons()
    d.load(stub_model(tmp_path / "slow.imx", window_ms=300))
    d.expect("end_of_stream")
    d.push(ramp(31680 + 3 * 23040))
    assert d.expect("chunk").header["frame_count"] == 33
    d.send({"op": "interrupt"})
    # Queued and in-flight windows are dropped: nothing but "end_of_stream".
    d.expect("end_of_stream", timeout=3)
    d.no_reply(0.5)
    d.push(ramp(31680))
    c = d.expect("chunk")
    assert c.header["frame_count"] == 33


def test_sigterm_stops_the_pump_not_the_loop(daemons, tmp_path):
    d = daemons()
    d.load(stub_model(tmp_path / "slow.imx", window_ms=100))
    d.expect("end_of_stream")
    d.push(ramp(31680 + 8 * 23040))
    d.expect("chunk")
    d.signal(signal.SIGTERM)
    d.signal(signal.SIGINT)
    assert d.proc.poll() is None
    # While the loop waits for input the pump goes on...
    assert d.expect("chunk").type == "chunk"
    # ... until the next request has been read.
    d.send({"op": "marker"})
    replies = []
    while True:
        r = d.reply()
        replies.append(r)
        if r.type == "error":
            break
    assert replies[-1].header["message"] == "unknown op: marker"
    assert all(r.type == "chunk" for r in replies[:-1])
    d.push(ramp(31680))
    d.send({"op": "flush"})
    d.send({"op": "unknown"})
    assert d.expect("error").header["message"] == "unknown op: unknown"
    d.no_reply(0.4)  # no chunk, no "end_of_stream"
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(10) == 0


def test_parent_gone_does_not_kill_the_daemon(model, tmp_path):
    proc = subprocess.Popen([str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        proc.stdin.write(frame({"op": "load", "model_path": model}))
        proc.stdin.flush()
        (hl,) = struct.unpack(">I", proc.stdout.read(4))
        assert json.loads(proc.stdout.read(hl))["type"] == "ready"
        proc.stdout.close()  # nobody reads the replies any more
        proc.stdin.write(frame({"op": "push_audio"}, f32(ramp(31680 + 23040))))
        proc.stdin.write(frame({"op": "flush"}) + frame({"op": "bogus"}))
        proc.stdin.flush()
        time.sleep(0.3)  # the pump and the loop write into the closed pipe
        assert proc.poll() is None
        proc.stdin.write(frame({"op": "shutdown"}))
        proc.stdin.close()
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reply_types_to_the_end(fd, limit):
    """The types of the replies read from `fd` up to its end, which must
    come within `limit` seconds."""
    data = b""
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "the replies did not end within %.1f s" % limit
        if select.select([fd], [], [], left)[0]:
            got = os.read(fd, 1 << 16)
            if not got:
                break
            data += got
    types, at = [], 0
    while at < len(data):
        (hl,) = struct.unpack_from(">I", data, at)
        (pl,) = struct.unpack_from(">I", data, at + 4 + hl)
        types.append(json.loads(data[at + 4: at + 4 + hl])["type"])
        at += 8 + hl + pl
    assert at == len(data)
    return types


# How the directory handed over as TMPDIR stands, as the bridge hands it
# over ("locked": made and locked as the bridge does, the descriptor that
# holds the lock inherited) and as a daemon started otherwise may find it.
# Only a directory the daemon proves its own goes with all in it.
HANDED = {
    "locked": True,
    "locked, named by a relative path": True,  # relative to the daemon's working directory
    "named, not locked": False,            # both variables name it; no lock, no descriptor
    "named, locked elsewhere": False,      # locked, but the descriptor is not inherited
    "named, descriptor without the lock": False,
    "not named": False,                    # TMPDIR alone
    "a link to a locked one": False,
}

# (name, ends the application closes during the load, in this order;
#  load_ms; how the directory is handed over; whether the directory is moved
#  away during the load and another one of this user's put at its path)
GONE_DURING_A_LOAD = [
    ("both", ["input", "replies"], 20000, "locked", False),
    ("both, replies first", ["replies", "input"], 20000, "locked", False),
    ("both, directory named but not locked", ["input", "replies"], 20000, "named, not locked", False),
    ("both, directory locked elsewhere", ["input", "replies"], 20000, "named, locked elsewhere", False),
    ("both, descriptor without the lock", ["input", "replies"], 20000, "named, descriptor without the lock",
     False),
    ("both, directory not named", ["input", "replies"], 20000, "not named", False),
    ("both, a link to the private directory", ["input", "replies"], 20000, "a link to a locked one", False),
    ("both, another directory put in its place", ["input", "replies"], 20000, "locked", True),
    ("both, named by a relative path", ["input", "replies"], 20000, "locked, named by a relative path", False),
    ("input only", ["input"], 2000, "locked", False),
    ("replies only", ["replies"], 2000, "locked", False),
]


def hand_over(tmp_path, handed):
    """The directory for the daemon, its environment, the descriptors it
    inherits, and what the test must close afterwards."""
    import fcntl

    from quorvale.tessiloran_bridge import _private_dir

    keep, fds = [], ()
    if handed in ("locked", "a link to a locked one", "locked, named by a relative path"):
        path, fd = _private_dir.make_private_dir(str(tmp_path))
        private = pathlib.Path(path)
        keep.append(fd)
        fds = (fd,)
    else:
        private = tmp_path / "private"
        private.mkdir()
        if handed == "named, locked elsewhere":
            fd = os.open(private, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            keep.append(fd)
        elif handed == "named, descriptor without the lock":
            fd = os.open(private, os.O_RDONLY | os.O_DIRECTORY)
            keep.append(fd)
            fds = (fd,)
    tmpdir = private
    if handed == "a link to a locked one":
        tmpdir = tmp_path / "link"
        tmpdir.symlink_to(private)
    if handed == "locked, named by a relative path":
        tmpdir = tmpdir.relative_to(tmp_path)
    env = dict(os.environ, TMPDIR=str(tmpdir))
    if handed != "not named":
        env["QUORVALE_TESSILORAN_PRIVATE_TMPDIR"] = str(tmpdir)
    return private, env, fds, keep


@pytest.mark.parametrize("closes,load_ms,handed,swapped", [c[1:] for c in GONE_DURING_A_LOAD],
                         ids=[c[0] for c in GONE_DURING_A_LOAD])
def test_an_application_gone_during_a_load(tmp_path, closes, load_ms, handed, swapped):
    # Both its input's writer and its replies' reader gone: the application
    # is dead, and the daemon ends within a second. Its private directory,
    # the half-done load's files included, goes soon after (a link in it is
    # removed, not followed), provided the daemon proves the directory its
    # own: one it inherited the lock of. Any other directory stays with what
    # it holds, though the variables name it. One of the two ends alone is no
    # death: without input the daemon finishes the load and shuts down as
    # usual; without a reader of its replies it goes on loading and
    # answering requests.
    # The directory goes by what it is, not by where it was: one moved away
    # during the load loses what it holds, wherever it is now, and another
    # directory put at its path keeps everything.
    private, env, fds, keep = hand_over(tmp_path, handed)
    (private / "half-loaded" / "weights").mkdir(parents=True)
    (private / "half-loaded" / "weights" / "w0.bin").write_bytes(b"\0" * 1000)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_bytes(b"x")
    (private / "half-loaded" / "link").symlink_to(outside)
    replies_r, replies_w = os.pipe()
    proc = subprocess.Popen([str(STUB)], stdin=subprocess.PIPE, stdout=replies_w, stderr=subprocess.DEVNULL,
                            env=env, pass_fds=fds, cwd=tmp_path)
    os.close(replies_w)
    reading = [replies_r]  # the replies' end while this test holds it
    try:
        proc.stdin.write(frame({"op": "load", "model_path": stub_model(tmp_path / "slow.imx", load_ms=load_ms)}))
        proc.stdin.flush()
        time.sleep(0.3)  # the load is under way
        moved = tmp_path / "moved"
        if swapped:
            private.rename(moved)
            private.mkdir()
            (private / "theirs").write_bytes(b"kept")
        for i, end in enumerate(closes):
            if i:
                time.sleep(0.2)
            if end == "input":
                proc.stdin.close()
            else:
                os.close(reading.pop())
        if len(closes) == 2:
            assert proc.wait(1.0) == 0
            for fd in keep:  # the test lets go of its descriptors, as a dead application would
                os.close(fd)
            keep.clear()
            if swapped:
                assert wait_for(lambda: not moved.exists() or not any(moved.iterdir()), 10.0), \
                    sorted(p.name for p in moved.rglob("*"))
                time.sleep(0.3)
                assert sorted(p.name for p in private.iterdir()) == ["theirs"]
                assert (private / "theirs").read_bytes() == b"kept"
            elif HANDED[handed]:
                assert wait_for(lambda: not private.exists(), 10.0)
            else:
                time.sleep(0.3)
                assert sorted(p.name for p in private.iterdir()) == ["half-loaded"]
                assert (private / "half-loaded" / "weights" / "w0.bin").stat().st_size == 1000
            assert (outside / "kept").read_bytes() == b"x"
            return
        # Still loading a second later, and not spinning meanwhile.
        time.sleep(1.0)
        assert proc.poll() is None
        assert cpu_seconds(proc.pid) < 0.5
        if closes == ["input"]:
            types = reply_types_to_the_end(replies_r, 10)
            assert types[0] == "ready" and types[-1] == "shutdown_ack"
            assert set(types[1:-1]) <= {"end_of_stream"}
        else:
            time.sleep(load_ms / 1000)  # past the end of the load
            assert proc.poll() is None
            # Asked by the writer that is still there, it shuts down in
            # order (closing the input too would be the application's death).
            proc.stdin.write(frame({"op": "shutdown"}))
            proc.stdin.flush()
        assert proc.wait(10) == 0
        # Its ordinary shutdown took the model's work directory and left
        # what it did not make.
        assert sorted(p.name for p in private.iterdir()) == ["half-loaded"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        proc.stdin.close()
        for fd in reading + keep:
            os.close(fd)


def test_interrupt_does_not_wait_for_a_chunk_write(daemons, tmp_path):
    # Chunks of 33 frames of 256 x 256 fill the reply pipe; the parent writes
    # "interrupt" and 1 MB of speech before it reads anything.
    proc = subprocess.Popen([str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        def read_reply():
            (hl,) = struct.unpack(">I", proc.stdout.read(4))
            header = json.loads(proc.stdout.read(hl))
            (pl,) = struct.unpack(">I", proc.stdout.read(4))
            proc.stdout.read(pl)
            return header

        proc.stdin.write(frame({"op": "load", "model_path": stub_model(tmp_path / "big.imx", frame=[256, 256])}))
        proc.stdin.flush()
        assert read_reply()["type"] == "ready"
        assert read_reply()["type"] == "end_of_stream"
        proc.stdin.write(frame({"op": "push_audio"}, f32(ramp(31680 + 3 * 23040))))
        proc.stdin.flush()
        # The pump is stuck writing the first chunk (larger than the pipe)
        # once its first bytes are in the pipe, however long its making took.
        assert select.select([proc.stdout], [], [], 60)[0], "no chunk within 60 s"
        time.sleep(0.5)
        writer = threading.Thread(target=lambda: (
            proc.stdin.write(frame({"op": "interrupt"}) + frame({"op": "push_audio"}, f32(ramp(262144, 5)))),
            proc.stdin.flush()))
        writer.start()
        writer.join(5)
        assert not writer.is_alive(), "the daemon stopped reading requests behind a chunk write"
        proc.stdin.write(frame({"op": "flush"}) + frame({"op": "shutdown"}))
        proc.stdin.close()
        replies = []
        while True:
            replies.append(read_reply())
            if replies[-1]["type"] == "shutdown_ack":
                break
        # The chunk being written when the interrupt came, then only chunks of
        # the new speech: its first chunk is a first chunk again (33 frames).
        chunks = [r["frame_count"] for r in replies if r["type"] == "chunk"]
        assert chunks[0] == 33
        assert chunks[1:2] in ([], [33])
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def test_sigterm_during_a_long_request_takes_effect_for_it(daemons, tmp_path):
    d = daemons()
    d.send({"op": "load", "model_path": stub_model(tmp_path / "slow.imx", load_ms=1500)})
    time.sleep(0.3)  # the load is being handled
    d.signal(signal.SIGTERM)
    d.expect("ready", timeout=10)
    d.no_reply(0.5)  # no "end_of_stream" after it: the pump stopped
    d.send({"op": "bogus"})
    assert d.expect("error").header["message"] == "unknown op: bogus"
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(10) == 0


@pytest.mark.parametrize("rate", [16000.0, "16000", None, True])
def test_sample_rate_that_is_not_an_integer_is_read_as_24000_and_said(daemons, model, rate):
    d = daemons()
    d.load(model)
    d.expect("end_of_stream")
    d.send({"op": "push_audio", "sample_rate": rate}, f32(ramp(31680)))
    c = d.expect("chunk")
    assert c.header["audio_samples"] == 31680  # taken as 24 kHz
    d.send({"op": "push_audio", "sample_rate": rate}, f32(ramp(10)))
    d.send({"op": "shutdown"})
    d.expect("shutdown_ack")
    assert d.proc.wait(10) == 0
    d._err.join(5)
    said = [line for line in d.stderr_lines if line.startswith("[daemon]") and "sample_rate" in line]
    assert len(said) == 1 and json.dumps(rate) in said[0] and "24000 Hz" in said[0], d.stderr_lines
