"""Frame sources, containers and compositing of video-based avatars."""

# Development builds keep the compiled modules in a separate folder; let the
# package span it (a no-op for an installed package).
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

# Importing the package stays light: the enumerations are plain Python, and the
# native modules load only when a submodule that needs them is imported.
from quorvale import __version__ as RUNTIME_VERSION  # noqa: E402
from quorvale.engine.enums import CompressionType, LoadingMode  # noqa: E402

__all__ = ["RUNTIME_VERSION", "CompressionType", "LoadingMode"]
