"""The stream's books: what the application asked for, on its way to the
daemon, and what the daemon gave back, on its way to the consumer.

The bridge's calls, its sender thread and the handling of the daemon's
replies share one `Stream`. Everything in it is read and changed under
its condition (the runtime's one lock), except the consumer's playhead,
which only the event loop that runs `run()` touches.
"""

from __future__ import annotations

import collections
import itertools
import threading
from typing import Optional

from . import _protocol as proto
from ._records import EndResponse, Response, Speech


class Stream:
    """The shared state of one runtime's stream (under `cond`)."""

    def __init__(self, cond: threading.Condition):
        self.cond = cond
        #: The application's requests, in order, for the sender.
        self.ops: collections.deque = collections.deque()
        #: Pushes and flushes so far: the frame loop's sign of input.
        self.inputs = 0
        #: Frames waiting for the consumer (`QueuedFrame`).
        self.frames: collections.deque = collections.deque()
        #: Raised by an interrupt: what was pushed before it is dropped.
        self.epoch = 0
        #: The response the sender is at.
        self.response = Response(0)
        #: The daemon's output is dropped until it answers the marker `barrier`.
        self.discarding = False
        self.barrier: Optional[int] = None
        #: The last frame shown (the idle frame) and the daemon that drew it.
        self.idle: tuple = (None, None)
        #: The consumer's playhead: the index of the next frame handed out
        #: (event loop only).
        self.next_index = 0
        self._responses = itertools.count(1)
        self._barriers = itertools.count(1)

    # ------------------------------------------------------------ the application's side
    def push(self, speech: Optional[Speech], end: bool) -> None:
        """Queue pushed speech (None: none) and, with `end`, the end of its
        response, for the sender."""
        with self.cond:
            if speech is not None:
                self.ops.append(speech)
            if end:
                self.ops.append(EndResponse(self.epoch))
            self.inputs += 1
            self.cond.notify_all()

    def drop_pending(self) -> None:
        """Under the lock: what was pushed and not yet sent, and the frames
        not yet handed out, are dropped; later pushes start a new epoch."""
        self.epoch += 1
        self.ops.clear()
        self.frames.clear()

    # ------------------------------------------------------------ responses
    def new_response(self, warmup: bool = False) -> Response:
        """Under the lock: the sender's next response begins."""
        self.response = Response(next(self._responses), warmup=warmup)
        return self.response

    def restart(self) -> None:
        """Under the lock: a new daemon begins; what the last one left is
        not its own. Its first response is the warm-up's."""
        self.frames.clear()
        self.discarding = False
        self.barrier = None
        self.new_response(warmup=True)

    # ------------------------------------------------------------ markers
    def discard_until_barrier(self) -> int:
        """Under the lock: drop the daemon's output from now until the answer
        to a new marker, whose number this gives."""
        self.barrier = next(self._barriers)
        self.discarding = True
        return self.barrier

    def barrier_answered(self, message: str) -> None:
        """Under the lock: the daemon answered a marker (`message`, its
        error reply); when it is the one awaited, its output counts again."""
        if self.barrier is not None and message == proto.marker_answer(self.barrier):
            self.discarding = False
            self.barrier = None
