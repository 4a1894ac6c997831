"""Launcher of the Tessiloran daemon.

The daemon (``quorvale-tessiloran-daemon``) runs generative models out of
process. This build ships no daemon executable for Linux, so
`is_supported_platform` answers False here and `find_daemon_binary` finds
nothing unless one is installed; model routing then refuses Tessiloran
containers with `TessiloranModelNotSupported`.
"""

from __future__ import annotations

import platform
import sys
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def is_supported_platform() -> bool:
    """Whether this machine can run the daemon (macOS on Apple Silicon)."""
    return sys.platform == "darwin" and platform.machine() == "arm64"


class TessiloranBridgeRuntime:
    """Runtime object of a Tessiloran model served by the daemon."""

    def __init__(self, model_path: str, daemon_path: str):
        self.model_path = model_path
        self.daemon_path = daemon_path

    @classmethod
    async def create(cls, *, model_path: str) -> "TessiloranBridgeRuntime":
        from quorvale.exceptions import TessiloranModelNotSupported
        from quorvale.tessiloran_bridge._binary import find_daemon_binary

        daemon = find_daemon_binary()
        if daemon is None or not is_supported_platform():
            raise TessiloranModelNotSupported(
                "Tessiloran model dispatch is unavailable: no daemon for this platform"
            )
        # The protocol client is not part of this build.
        raise TessiloranModelNotSupported(
            "Tessiloran model dispatch is unavailable: daemon client not built"
        )


__all__ = ["TessiloranBridgeRuntime", "is_supported_platform"]
