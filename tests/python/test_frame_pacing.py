"""The frame loop both runtime lines share (quorvale._pacing), on a clock of
its own: a source whose response frames become ready at set times."""

import asyncio

import numpy as np
import pytest

from quorvale._pacing import FRAME_PERIOD, UNDERRUN_GRACE, Wait, frame_steps, paced_frames_async
from quorvale.api import VideoFrame

P = FRAME_PERIOD


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class ScriptedSource:
    """Response frames ready at given times; idle frames on request.

    `windows` is a list of (time, count): `count` frames of the response
    become ready at `time`. The response is under way from `start` until its
    last frame has gone out."""

    def __init__(self, clock, windows, start=0.0, idle=True):
        self.clock = clock
        self.windows = list(windows)
        self.start = start
        self.idle = idle
        self.stop_at = None

    def ended(self):
        return self.stop_at is not None and self.clock.now >= self.stop_at

    def take_input(self):
        return False

    def ready_frames(self):
        if self.windows and self.windows[0][0] <= self.clock.now:
            _, n = self.windows.pop(0)
            return [frame(True, self.clock.now) for _ in range(n)]
        return []

    def in_response(self):
        return self.clock.now >= self.start and bool(self.windows)

    def idle_frame(self):
        return frame(False, self.clock.now) if self.idle else None


def frame(speech, t):
    return VideoFrame(frame=np.zeros((1, 1, 3), np.uint8), audio=b"", index=0, video_name="v",
                      frame_idx=0, is_speech=speech, extra={"t": t})


def drive(source, clock, until, out_buffer_empty=None, idle_timeout=None, per_frame=0.0):
    """Run the loop, the clock advancing by each Wait (and by `per_frame`
    for every frame handed out), until `until` seconds or its end."""
    out = []
    for step in frame_steps(source, out_buffer_empty, idle_timeout, clock=clock):
        if type(step) is Wait:
            assert 0 < step.seconds <= 0.05
            clock.now += step.seconds
        else:
            out.append(step)
            clock.now += per_frame
        if clock.now >= until:
            break
    return out


def runs(frames):
    out = []
    for f in frames:
        c = "S" if f.is_speech else "i"
        if out and out[-1][0] == c:
            out[-1][1] += 1
        else:
            out.append([c, 1])
    return " ".join("%s%d" % (c, n) for c, n in out)


def test_idle_frames_keep_25_per_second():
    clock = Clock()
    frames = drive(ScriptedSource(clock, []), clock, until=2.0 - 1e-9)
    assert len(frames) == 50
    times = [f.extra["t"] for f in frames]
    assert all(abs(t - k * P) < 0.006 for k, t in enumerate(times))


@pytest.mark.parametrize("generation", [0.05, 0.3])
def test_windows_in_bursts_leave_no_gap(generation):
    # A window of 33 frames, then windows of 24 every 0.96 s, each ready
    # `generation` seconds after its audio is complete: as the daemon
    # delivers speech pushed in real time.
    clock = Clock()
    windows = [(1.32 + generation, 33)] + [(1.32 + 0.96 * k + generation, 24) for k in range(1, 6)]
    source = ScriptedSource(clock, windows, start=0.0)
    frames = drive(source, clock, until=10.0)
    first = next(i for i, f in enumerate(frames) if f.is_speech)
    # Idle frames before the first window, 33 + 5 x 24 speech frames in one
    # run, then idle frames again only once the last one's have had their time.
    assert runs(frames).split()[:2] == ["i%d" % first, "S153"]
    assert first == int((1.32 + generation) / P) + 1
    after = frames[first + 153]
    assert after.extra["t"] >= 1.32 + generation + 153 * P - 0.006


def test_late_window_is_filled_after_the_grace():
    # The second window comes 0.5 s after the first one's frames have run
    # out: generation slower than real time.
    clock = Clock()
    source = ScriptedSource(clock, [(0.0, 24), (24 * P + 0.5, 24)], start=0.0)
    frames = drive(source, clock, until=24 * P + 0.5 + 24 * P - 1e-9)
    seq = runs(frames).split()
    assert seq[0] == "S24" and seq[2] == "S24"
    # the gap: 0.5 s after the grid slot, less the grace before idle frames
    gap = int(seq[1][1:])
    expected = (0.5 + P - UNDERRUN_GRACE) / P
    assert abs(gap - expected) <= 1.01


def test_no_idle_frame_while_the_consumer_still_has_frames():
    clock = Clock()
    full = [True]
    frames = drive(ScriptedSource(clock, []), clock, until=0.5, out_buffer_empty=lambda: not full[0])
    assert frames == []
    full[0] = False
    frames = drive(ScriptedSource(clock, []), clock, until=1.0 - 1e-9, out_buffer_empty=lambda: True)
    assert len(frames) == 13


def test_idle_timeout_counts_from_the_end_of_the_speech_on_the_grid():
    # 50 frames at once (2 s of output); with idle_timeout 0.5 the loop
    # keeps the grid, fills 0.5 s with idle frames (2.00 ... 2.48), then ends.
    clock = Clock()
    source = ScriptedSource(clock, [(0.0, 50)], start=0.0)
    frames = drive(source, clock, until=60.0, idle_timeout=0.5)
    assert runs(frames) == "S50 i13"
    assert 2.45 <= clock.now <= 2.56


def test_slow_consumer_restarts_the_grid():
    # A consumer that takes 0.1 s per frame: frames are late, the grid follows.
    clock = Clock()
    source = ScriptedSource(clock, [(0.0, 10)], start=0.0)
    frames = drive(source, clock, until=1.5, per_frame=0.1)
    assert runs(frames).startswith("S10 i")
    # the first idle frame is not pushed back by a grid that fell behind
    assert frames[10].extra["t"] <= 1.0 + P + 1e-6


def test_the_loop_ends_with_its_source():
    clock = Clock()
    source = ScriptedSource(clock, [])
    source.stop_at = 0.3
    frames = drive(source, clock, until=10.0)
    assert len(frames) == 8 and clock.now < 0.4


async def test_async_driver_waits_through_the_source():
    # Real time here: a source without idle frames, ended by the idle timeout.
    class Source(ScriptedSource):
        def __init__(self):
            super().__init__(Clock(), [(0.0, 3)], idle=False)
            self.waits = []

        async def wait(self, seconds):
            self.waits.append(seconds)
            await asyncio.sleep(seconds)

    source = Source()
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    got = [f async for f in paced_frames_async(source, idle_timeout=0.2)]
    assert [f.is_speech for f in got] == [True] * 3
    # the three frames' 0.12 s on the grid, then 0.2 s without anything
    assert 0.3 <= loop.time() - t0 < 1.5
    assert source.waits and all(0 < w <= 0.05 for w in source.waits)


def test_an_open_response_without_input_still_times_out():
    # Speech was pushed without its end and nothing follows: the response
    # stays open (grace for its next frame), yet without input or work
    # under way the loop ends after idle_timeout.
    clock = Clock()

    class Open(ScriptedSource):
        def in_response(self):
            return True

    frames = drive(Open(clock, [(0.0, 3)]), clock, until=60.0, idle_timeout=0.5)
    assert runs(frames).startswith("S3 i")
    assert 0.6 <= clock.now <= 0.7  # 3 frames on the grid, then 0.5 s


def test_work_under_way_holds_off_the_idle_timeout():
    # A source that reports work under way (windows owed) until 1.5 s, and
    # its frames at 1.5 s: the loop waits for them.
    clock = Clock()

    class Busy(ScriptedSource):
        def take_input(self):
            return self.clock.now < 1.5

    frames = drive(Busy(clock, [(1.5, 5)], start=0.0), clock, until=60.0, idle_timeout=0.5)
    assert runs(frames).split()[-2:] == ["S5", "i13"]
