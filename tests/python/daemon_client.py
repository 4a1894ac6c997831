"""Test client of the daemon executable: starts it, writes request frames and
parses its standard output with a strict frame parser.

Every reply is checked as it is read: a header of sorted keys with no
whitespace that a standard JSON reader accepts, an empty payload for every
reply but "chunk", and for "chunk" the exact key set and a payload of
frame_count * bytes_per_frame + 4 * audio_samples bytes. A violation, or
output that ends inside a frame, is recorded and fails the test."""

import json
import os
import pathlib
import queue
import signal
import struct
import subprocess
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]

REPLY_KEYS = {
    "ready": {"type", "frame_width", "frame_height"},
    "chunk": {"type", "frame_count", "frame_width", "frame_height", "bytes_per_frame",
              "audio_sample_rate", "audio_samples"},
    "end_of_stream": {"type"},
    "error": {"type", "message"},
    "shutdown_ack": {"type"},
}


def find_build_program(name):
    """A program of the build tree: $QUORVALE_DAEMON_BUILD_DIR, else build/test."""
    candidates = []
    env = os.environ.get("QUORVALE_DAEMON_BUILD_DIR")
    if env:
        candidates += [pathlib.Path(env) / "daemon" / name, pathlib.Path(env) / name]
    candidates.append(ROOT / "build" / "test" / "daemon" / name)
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    return None


STUB = find_build_program("quorvale-tessiloran-daemon-stub")


def alive(pid):
    """Whether the process is still there: it exists and is not a zombie
    whose other threads have all ended. (The first thread of a process can
    be a zombie while the others still run, or still free the process's
    memory and files.)"""
    try:
        fields = dict(line.split(":", 1) for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines()
                      if ":" in line)
        state, threads = fields["State"].split()[0], int(fields["Threads"])
    except (OSError, KeyError, IndexError, ValueError):
        return False
    return state not in ("Z", "X") or threads > 1


def running(program, parent=None, tmpdir=None):
    """Live processes whose argv[0] is `program`: the children of `parent`
    when it is given, those whose TMPDIR lies in `tmpdir` when that is."""
    want = os.fsencode(str(program))
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read().split(b"\0")[0] != want:
                    continue
            if parent is not None:
                with open("/proc/%s/stat" % name) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) != parent:
                        continue
            if tmpdir is not None:
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
                if not env.get(b"TMPDIR", b"").startswith(os.fsencode(str(tmpdir))):
                    continue
        except (OSError, IndexError, ValueError):
            continue
        if alive(int(name)):
            found.append(int(name))
    return found


def wait_for(predicate, limit):
    """Whether `predicate` came true within `limit` seconds (polled)."""
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return predicate()


# The bridge hands a daemon's private directory to a remover process of its
# own once the daemon has ended and waits for it 0.2 s at most: the
# directory goes soon after a stop() or a death, not by then. An
# application sees it go within this (a small directory, on a loaded
# machine); larger deletions are given their own bound.
REMOVED_WITHIN = 15.0
# What a daemon's private directory is called in its TMPDIR.
PRIVATE_DIR_GLOB = "quorvale-*"


def private_dirs(tmp, keep=()):
    """The names of the private directories in `tmp`, but those in `keep`."""
    keep = {pathlib.Path(k).name for k in keep}
    return sorted(p.name for p in pathlib.Path(tmp).glob(PRIVATE_DIR_GLOB) if p.name not in keep)


def no_private_dirs(tmp, within=REMOVED_WITHIN, keep=()):
    """Whether every private directory in `tmp` (but those in `keep`) is
    gone within `within` seconds, as an application that looks again sees
    it: the removal goes on after the call that ended the daemon. (Name
    what is left in the assertion's message: `private_dirs(tmp)`.)"""
    return wait_for(lambda: not private_dirs(tmp, keep), within)


async def no_private_dirs_async(tmp, within=REMOVED_WITHIN, keep=()):
    """`no_private_dirs` from a coroutine, without holding up its loop."""
    import asyncio

    return await asyncio.to_thread(no_private_dirs, tmp, within, keep)


# The size of a file whose deletion costs what deleting an extracted model
# costs: the smallest that takes over a second to delete once written and
# synced on this kind of disk (ext4 mounted with discard, on the 8-core
# machine that runs CI). Measured by writing, syncing and deleting
# ("rm -rf") files of 0.5 to 4 GiB, four times each: 0.39 s per GiB, linear
# (0.5 GiB 0.21 s, 1 GiB 0.41 s, 2 GiB 0.78 s, 2.5 GiB 0.94-1.01 s,
# 2.75 GiB 1.07 s, 3 GiB 1.19-1.23 s, 4 GiB 1.57-1.60 s): 3 GiB is the
# smallest size that is over a second every time, with some margin. Used
# only where a test must show that nothing waits for a deletion; a file
# made with fallocate would cost nothing to delete.
COSTLY_DELETION_BYTES = 3 << 30
# Any deletion of such a file is over within this, on a loaded machine.
COSTLY_DELETION_WITHIN = 60.0
_WRITE_CHUNK = 64 << 20


def write_large_file(directory, size=COSTLY_DELETION_BYTES, name="extracted-weights.bin"):
    """A file of `size` bytes, written (not merely allocated) and synced, in
    `directory`; its path."""
    block = b"\x5a" * _WRITE_CHUNK
    path = os.path.join(directory, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[:min(left, _WRITE_CHUNK)])
        os.fsync(fd)
    finally:
        os.close(fd)
    return path


def recording_runtime():
    """A bridge runtime class that keeps the runtimes it makes in `made`:
    the one of a create() still under way too."""
    from quorvale.tessiloran_bridge import TessiloranBridgeRuntime

    class RecordingRuntime(TessiloranBridgeRuntime):
        made: list = []

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            RecordingRuntime.made.append(self)

    return RecordingRuntime


LOADING_APPLICATION = """\
import asyncio, signal, sys
# Ctrl-C reaches it as it reaches an application started from a terminal,
# also when the tests run in the background (which starts them, and so
# this, with SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path[:0] = %r
from daemon_client import recording_runtime
Runtime = recording_runtime()
async def main():
    create = asyncio.ensure_future(Runtime.create(model_path=%r))
    while not create.done():
        daemon = Runtime.made[0]._daemon if Runtime.made else None
        if daemon is not None and daemon.temp_dir:
            print(daemon.proc.pid, daemon.temp_dir, flush=True)
            break
        await asyncio.sleep(0.01)
    await create
    print('loaded', flush=True)
asyncio.run(main())
"""


def start_loading_application(model):
    """A Python application whose runtime's `create` is still loading
    `model` when it prints its daemon's pid and directory: (its process,
    the daemon's pid, the daemon's directory)."""
    import sys

    here = str(pathlib.Path(__file__).resolve().parent)
    app = subprocess.Popen([sys.executable, "-c", LOADING_APPLICATION % ([here] + sys.path, str(model))],
                           stdout=subprocess.PIPE, env=dict(os.environ))
    line = app.stdout.readline().split()
    if len(line) != 2:
        app.kill()
        raise AssertionError("the application did not start its daemon (%r, exit status %s)" % (line, app.wait(30)))
    return app, int(line[0]), pathlib.Path(line[1].decode())


# The stand-in's extraction ("extract_mb", "hold_mb": filling memory, then
# writing and syncing a file of gigabytes) is only how the cases of a death
# while loading begin, and nothing waits on it: the load's own 60 s start
# after it, and an application's load limit is 600 s. Filling 3 GiB and
# writing 3 GiB took 7.6-23.7 s alone on the machine, 9.4-36.5 s with two
# test runs at once and every core busy, and over 60 s in two whole test
# runs at once. So the wait for it is long.
EXTRACTED_WITHIN = 300.0


def wait_extracted(app, daemon, private):
    """Wait until the stand-in daemon `daemon` of the application `app`
    (see `start_loading_application`) has extracted into `private`; fail at
    once if either dies meanwhile."""
    extracted = private / "extracted"
    wait_for(lambda: extracted.exists() or app.poll() is not None or not alive(daemon), EXTRACTED_WITHIN)
    assert app.poll() is None and alive(daemon), "the application or its daemon died while it extracted"
    assert extracted.exists(), "the extraction did not end within %.0f s" % EXTRACTED_WITHIN


def frame(header, payload=b""):
    """One request frame; `header` is a dict or raw bytes."""
    if isinstance(header, dict):
        header = json.dumps(header).encode()
    return struct.pack(">I", len(header)) + header + struct.pack(">I", len(payload)) + payload


def f32(samples):
    return np.asarray(samples, dtype="<f4").tobytes()


def stub_model(path, **settings):
    """A model file for the stand-in daemon (see daemon/tests/stub_facade.cpp)."""
    path = pathlib.Path(path)
    path.write_bytes(b"IMX\x00" + json.dumps(settings).encode())
    return str(path)


# The stand-in's parts that can be held until the test releases them.
HOLDABLE = ("load", "window", "shutdown")


class StubHolds:
    """Holds on parts of the stand-in model ("load", "window", "shutdown"),
    each waiting until the test releases it (60 s at most), so that how
    long a part lasts depends on the test, not on a time or on a disk. Its
    files lie in `directory`, made for them."""

    def __init__(self, directory, *parts):
        assert parts and set(parts) <= set(HOLDABLE), parts
        self.directory = pathlib.Path(directory)
        self.directory.mkdir()
        self.parts = parts

    @property
    def settings(self):
        """The stand-in model's settings for these holds (for stub_model)."""
        return {part + "_until": str(self.directory / part) for part in self.parts}

    def waiting(self, part):
        """Whether the stand-in has reached the hold on `part` (it may have been released since)."""
        return (self.directory / (part + ".waiting")).exists()

    def reached(self):
        """The held parts that the stand-in has reached, in order."""
        return [part for part in self.parts if self.waiting(part)]

    def release(self, *parts):
        """Lets `parts` (all when none are named) go on, now and from then on."""
        for part in parts or self.parts:
            (self.directory / part).touch()


class Reply:
    def __init__(self, header, payload):
        self.header = header
        self.payload = payload
        self.type = header.get("type")

    @property
    def frames(self):
        h = self.header
        n, bpf = h["frame_count"], h["bytes_per_frame"]
        return np.frombuffer(self.payload[: n * bpf], np.uint8).reshape(
            n, h["frame_height"], h["frame_width"], 3)

    @property
    def audio(self):
        h = self.header
        return np.frombuffer(self.payload[h["frame_count"] * h["bytes_per_frame"]:], "<f4")

    def __repr__(self):
        return "Reply(%r, %d bytes)" % (self.header, len(self.payload))


class DaemonProcess:
    def __init__(self, program=None, env=None, args=()):
        program = program or STUB
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([str(program), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.replies = queue.Queue()
        self.violations = []
        self.stderr_lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()

    # ------------------------------------------------------------ output
    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            got = self.proc.stdout.read(n - len(data))
            if not got:
                return data
            data += got
        return data

    def _read(self):
        try:
            while True:
                head = self._read_exact(4)
                if not head:
                    break
                if len(head) < 4:
                    self.violations.append("output ends inside a length")
                    break
                (hl,) = struct.unpack(">I", head)
                raw = self._read_exact(hl)
                pl_bytes = self._read_exact(4)
                if len(raw) < hl or len(pl_bytes) < 4:
                    self.violations.append("output ends inside a frame")
                    break
                (pl,) = struct.unpack(">I", pl_bytes)
                payload = self._read_exact(pl)
                if len(payload) < pl:
                    self.violations.append("output ends inside a payload")
                    break
                self._check(raw, payload)
        except Exception as e:  # pragma: no cover - reported through violations
            self.violations.append("reader failed: %r" % e)
        finally:
            self.replies.put(None)

    def _check(self, raw, payload):
        try:
            header = json.loads(raw.decode("utf-8"))
        except Exception as e:
            self.violations.append("reply header is not JSON: %r (%s)" % (raw, e))
            return
        canonical = json.dumps(header, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        if raw.decode("utf-8") != canonical:
            self.violations.append("reply header not sorted/compact: %r" % raw)
        kind = header.get("type")
        if set(header) != REPLY_KEYS.get(kind, {"?"}):
            self.violations.append("unexpected reply keys: %r" % header)
        if kind == "chunk":
            want = header["frame_count"] * header["bytes_per_frame"] + 4 * header["audio_samples"]
            if (len(payload) != want or header["frame_count"] < 1 or header["audio_sample_rate"] != 24000
                    or header["bytes_per_frame"] != 3 * header["frame_width"] * header["frame_height"]):
                self.violations.append("inconsistent chunk: %r with %d bytes" % (header, len(payload)))
        elif payload:
            self.violations.append("%s reply with a payload of %d bytes" % (kind, len(payload)))
        self.replies.put(Reply(header, payload))

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def reply(self, timeout=10.0):
        """The next reply, or None at the end of output."""
        try:
            r = self.replies.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no reply within %.1f s" % timeout) from None
        if r is None:
            self.replies.put(None)  # stays at the end
        return r

    def expect(self, kind, timeout=10.0):
        r = self.reply(timeout)
        assert r is not None and r.type == kind, "expected %s, got %r" % (kind, r)
        return r

    def no_reply(self, within=0.3):
        """Asserts that nothing arrives for `within` seconds."""
        try:
            r = self.replies.get(timeout=within)
        except queue.Empty:
            return
        self.replies.put(r)
        raise AssertionError("unexpected reply %r" % r)

    def rest(self, timeout=15.0):
        """Every reply up to the end of output."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            r = self.reply(max(0.01, deadline - time.monotonic()))
            if r is None:
                return out
            out.append(r)

    # ------------------------------------------------------------ input
    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, header, payload=b""):
        self.send_raw(frame(header, payload))

    def load(self, path):
        self.send({"op": "load", "model_path": str(path)})
        return self.expect("ready", timeout=120)

    def push(self, samples, sample_rate=24000):
        self.send({"op": "push_audio", "sample_rate": sample_rate}, f32(samples))

    def close_input(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def finish(self, timeout=15.0):
        """Closes the input; returns (replies up to the end, exit status)."""
        self.close_input()
        replies = self.rest(timeout)
        return replies, self.proc.wait(timeout)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def check(self):
        assert not self.violations, self.violations
