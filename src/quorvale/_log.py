"""Logging of the package's compiled modules.

loguru names a record, and decides whether its module's logging is enabled,
by the Python frame that called it. Code of a compiled module runs without a
frame of its own, so its records would be credited to whatever Python code
is below it on the stack (the application's `main`, the `threading`
module) and `logger.disable("quorvale")` would not reach them. A compiled
module logs through `module_logger(__name__)` instead: the call is made
from this module's frame (a `quorvale.*` name, so enabling and disabling
"quorvale" applies), and the record carries the compiled module's name.
"""

from __future__ import annotations

from loguru import logger


class _ModuleLogger:
    """The few loguru methods the compiled modules use, each record named
    after `name`."""

    __slots__ = ("_logger",)

    def __init__(self, name: str):
        def rename(record):
            record["name"] = name
            record["module"] = name.rpartition(".")[2]
            record["function"] = ""
            record["line"] = 0

        self._logger = logger.patch(rename)

    def debug(self, message: str, *args, **kwargs) -> None:
        self._logger.debug(message, *args, **kwargs)

    def info(self, message: str, *args, **kwargs) -> None:
        self._logger.info(message, *args, **kwargs)

    def warning(self, message: str, *args, **kwargs) -> None:
        self._logger.warning(message, *args, **kwargs)

    def error(self, message: str, *args, **kwargs) -> None:
        self._logger.error(message, *args, **kwargs)


def module_logger(name: str) -> _ModuleLogger:
    """The logger a compiled module `name` writes its records through."""
    return _ModuleLogger(name)


__all__ = ["module_logger"]
