"""Exceptions of the quorvale package."""


class QuorvaleError(Exception):
    """Base class of the package's own errors."""


class TessiloranModelNotSupported(QuorvaleError):
    """A Tessiloran (generative) model cannot be served on this machine."""

    def __init__(self, message: str):
        super().__init__(message)


class ModelFormatError(QuorvaleError, ValueError):
    """A model container is malformed or inconsistent."""
