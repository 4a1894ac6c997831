"""Location of the daemon executable."""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Optional

DAEMON_NAME = "quorvale-tessiloran-daemon"
#: Environment variable naming another daemon executable to use.
DAEMON_ENV = "QUORVALE_TESSILORAN_DAEMON"


def _unusable(path: Path) -> Optional[str]:
    """Why `path` cannot be run as the daemon; None when it can."""
    if not path.exists():
        return "which does not exist"
    if not path.is_file():
        return "which is not a file"
    if not os.access(path, os.X_OK):
        return "which is not executable"
    return None


def _override() -> Optional[Path]:
    """The file ``$QUORVALE_TESSILORAN_DAEMON`` names, when it is set."""
    override = os.environ.get(DAEMON_ENV)
    return Path(override).expanduser() if override else None


def unusable_daemon_setting() -> Optional[str]:
    """What is wrong with the file ``$QUORVALE_TESSILORAN_DAEMON`` names,
    when it is set and names none that can run; else None."""
    path = _override()
    problem = None if path is None else _unusable(path)
    if problem is None:
        return None
    return ("%s names %s, %s; name the daemon executable (%s) there, or unset it to use the installed one"
            % (DAEMON_ENV, repr(str(path)), problem, DAEMON_NAME))


def find_daemon_binary() -> Optional[str]:
    """Path of the daemon executable, or None when there is none.

    ``$QUORVALE_TESSILORAN_DAEMON`` names another executable and wins when it
    is set (an unusable one gives None rather than a silent fallback); then
    the copy installed with the package (``quorvale/bin/``), then ``PATH``.
    """
    path = _override()
    if path is not None:
        return str(path.resolve()) if _unusable(path) is None else None
    import quorvale

    # The package's own folder first; a development build's overlay folder
    # (which the package's __path__ spans) holds its copy the same way.
    for folder in [Path(__file__).resolve().parent.parent] + [Path(p) for p in quorvale.__path__]:
        here = folder / "bin" / DAEMON_NAME
        if _unusable(here) is None:
            return str(here.resolve())
    return shutil.which(DAEMON_NAME)
