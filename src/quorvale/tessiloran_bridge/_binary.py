"""Location of the daemon executable and of the program that removes its
private directory."""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Optional

DAEMON_NAME = "quorvale-tessiloran-daemon"
#: The program that removes a daemon's private directory, installed beside it.
REMOVER_NAME = "quorvale-tessiloran-remover"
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


def _package_programs(name: str) -> list:
    """Where the package keeps its programs: its own folder's bin/ first,
    then a development build's overlay folder (which the package's
    __path__ spans), each as a candidate path of `name`."""
    import quorvale

    folders = [Path(__file__).resolve().parent.parent] + [Path(p) for p in quorvale.__path__]
    return [folder / "bin" / name for folder in folders]


def find_remover_binary(daemon: Optional[str] = None) -> Optional[str]:
    """Path of the remover program: the package's copy, else the one beside
    the daemon executable `daemon`; None when there is none that can run."""
    candidates = _package_programs(REMOVER_NAME)
    if daemon:
        candidates.append(Path(daemon).parent / REMOVER_NAME)
    for here in candidates:
        if _unusable(here) is None:
            return str(here.resolve())
    return None


def find_daemon_binary() -> Optional[str]:
    """Path of the daemon executable, or None when there is none.

    ``$QUORVALE_TESSILORAN_DAEMON`` names another executable and wins when it
    is set (an unusable one gives None rather than a silent fallback); then
    the copy installed with the package (``quorvale/bin/``), then ``PATH``.
    """
    path = _override()
    if path is not None:
        return str(path.resolve()) if _unusable(path) is None else None
    for here in _package_programs(DAEMON_NAME):
        if _unusable(here) is None:
            return str(here.resolve())
    return shutil.which(DAEMON_NAME)
