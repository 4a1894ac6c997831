"""Frame sources, containers and compositing of video-based avatars."""

# Development builds keep the compiled modules in a separate folder; let the
# package span it (a no-op for an installed package).
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
