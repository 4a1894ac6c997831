"""Exceptions of the quorvale package."""

from typing import Optional


class QuorvaleError(Exception):
    """Base class of the package's own errors."""


class TessiloranModelNotSupported(QuorvaleError):
    """A Tessiloran (generative) model cannot be served on this machine."""

    def __init__(self, message: str):
        super().__init__(message)


class ModelFormatError(QuorvaleError, ValueError):
    """A model container is malformed or inconsistent."""


class TessiloranDaemonError(QuorvaleError, RuntimeError):
    """The Tessiloran daemon refused a request, failed or ended unexpectedly.

    ``daemon_message`` holds the daemon's own error text when it sent one;
    ``returncode`` the daemon's exit status once it has ended.
    """

    def __init__(self, message: str, daemon_message: Optional[str] = None,
                 returncode: Optional[int] = None) -> None:
        super().__init__(message)
        self.daemon_message: Optional[str] = daemon_message
        self.returncode: Optional[int] = returncode


class StoppedWhileStarting(QuorvaleError, RuntimeError):
    """A stop() came while a start() or run() waited for an earlier stop to
    end: the run that start was to begin is over before it began (`start`
    raises this, `run` ends without a frame)."""

    MESSAGE = ("the runtime was stopped while it was starting "
               "(stop() was called while start() waited for an earlier stop to end)")

    def __init__(self, message: str = MESSAGE) -> None:
        super().__init__(message)
