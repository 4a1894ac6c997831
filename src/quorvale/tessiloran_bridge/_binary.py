"""Location of the daemon executable."""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Optional

DAEMON_NAME = "quorvale-tessiloran-daemon"


def find_daemon_binary() -> Optional[str]:
    """Path of the daemon executable, or None when there is none.

    Looks beside the package (``quorvale/bin/``), then on ``PATH``.
    """
    here = Path(__file__).resolve().parent.parent / "bin" / DAEMON_NAME
    if here.is_file() and os.access(here, os.X_OK):
        return str(here)
    found = shutil.which(DAEMON_NAME)
    return found
