"""An event loop on a thread of its own, for calls that come from another
thread of the application."""

import asyncio
import threading


async def loop_turns(n):
    """Return after `n` turns of the running loop."""
    for _ in range(n):
        await asyncio.sleep(0)


class LoopThread:
    """An event loop of its own on another thread: the calls it is given run
    there, as calls from another thread of the application."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="other-loop", daemon=True)
        self.thread.start()

    def submit(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    async def settle(self, turns=5):
        """Return once `turns` turns of that loop have passed, so every call
        given to it before has taken its first steps."""
        await asyncio.wrap_future(self.submit(loop_turns(turns)))

    def stop_and_close(self):
        """Stop the loop between two of its turns (whatever its tasks wait
        for) and close it, as a thread of the application that ends."""
        if not self.loop.is_closed():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            self.loop.close()

    def close(self):
        """End the tasks left on the loop, then stop and close it."""
        if self.loop.is_closed():
            return

        async def cancel_the_rest():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            if tasks:
                await asyncio.wait(tasks, timeout=10)

        try:
            self.submit(cancel_the_rest()).result(20)
        finally:
            self.stop_and_close()


async def issue_calls(calls, call, other, settle_here, runs, others):
    """Issue call(kind) for each kind of `calls` in order: as a task of the
    running loop, or, when `other` (a LoopThread) is given, every second one
    on that loop; each takes its first steps (settle_here() here,
    other.settle() there) before the next is issued. The futures go to
    `runs` (the run() calls) and `others`, as they are issued."""
    for i, kind in enumerate(calls):
        if other is not None and i % 2 == 1:
            fut = asyncio.wrap_future(other.submit(call(kind)))
            await other.settle()
        else:
            fut = asyncio.ensure_future(call(kind))
            await settle_here()
        (runs if kind == "run" else others).append(fut)
