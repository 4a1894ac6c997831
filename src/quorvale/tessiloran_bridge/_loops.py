"""Which event loop waits for the daemon.

The daemon's process, its threads and the runtime's shared state belong to
no event loop: pushes (push_audio, push, flush) and stop() work from any
loop. Waiting for the daemon does: the replies wake one loop's tasks. The
calls that wait (run, interrupt, start, create) use the loop of the call;
when it is another one than before and the old loop's waiting calls are
over (or that loop is closed), the runtime follows it with a new wake-up
event. While a waiting call is under way on one loop (a run() waiting for
its next frame there, say), such calls from another loop are refused: the
frames and their numbering go to one consumer at a time. A run() paused at
a frame holds no loop.
"""

from __future__ import annotations

import asyncio
import contextlib
import threading
import time
from typing import Callable, Iterator, Optional


class LoopBinding:
    """The loop the runtime's waiting calls run on, and its wake-up event."""

    def __init__(self, loop: asyncio.AbstractEventLoop):
        self._waker = (loop, asyncio.Event())
        self._lock = threading.Lock()
        self._calls = 0  # waiting calls under way on that loop

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        return self._waker[0]

    @contextlib.contextmanager
    def waiting_call(self) -> Iterator[None]:
        """Bind the runtime to the running loop for a call that waits for
        the daemon, for as long as the call lasts."""
        loop = self._bind(calls=1)
        try:
            yield
        finally:
            with self._lock:
                if self._waker[0] is loop:
                    self._calls -= 1

    def _bind(self, calls: int = 0) -> asyncio.AbstractEventLoop:
        """The running loop, to which the runtime is bound from now on;
        `calls` waiting calls begin on it."""
        loop = asyncio.get_running_loop()
        if not calls and self._waker[0] is loop:
            return loop
        with self._lock:
            old = self._waker[0]
            if old is not loop:
                if self._calls and not old.is_closed():
                    raise RuntimeError(
                        "TessiloranBridgeRuntime is in use on another event loop (%d call(s) that wait for "
                        "the daemon are under way there, such as a run() waiting for a frame); end them there first"
                        % self._calls)
                self._waker = (loop, asyncio.Event())
                self._calls = 0
            self._calls += calls
        return loop

    def event(self) -> asyncio.Event:
        """The event that wakes the running loop's waiters."""
        self._bind()
        return self._waker[1]

    def wake(self) -> None:
        """Wake the bound loop's waiters (from any thread)."""
        loop, event = self._waker
        try:
            loop.call_soon_threadsafe(event.set)
        except RuntimeError:
            pass  # the loop is closed

    async def wait_for(self, predicate: Callable[[], bool], timeout: Optional[float] = None) -> bool:
        """Wait on the running loop until predicate() holds; False when
        `timeout` seconds pass first (never when None)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not predicate():
            wake = self.event()
            wake.clear()
            if predicate():
                break
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return False
            await woken(wake, 1.0 if remaining is None else min(remaining, 1.0))
        return True

    async def woken(self, seconds: float) -> None:
        """Wait until the runtime wakes this loop's waiters, or `seconds` pass."""
        await woken(self.event(), seconds)


async def woken(event: asyncio.Event, seconds: float) -> None:
    """Wait until `event` is set or `seconds` pass; a cancellation always
    ends the wait. (`asyncio.wait_for` does not promise that: on Python
    3.11 a cancellation that comes in the turn in which the awaited wait
    ends is lost, and the call waits on.) When the time is up the event
    is set: every waiter on it checks what it waits for and waits again,
    so a wake-up too many costs nothing."""
    timer = asyncio.get_running_loop().call_later(seconds, event.set)
    try:
        await event.wait()
    finally:
        timer.cancel()
