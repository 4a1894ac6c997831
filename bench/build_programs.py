"""Finding the daemon's test and benchmark programs in a build tree, for the
benchmark scripts beside this file."""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]


def find_daemon_program(name, build_dir=None):
    """The daemon program `name` of a build: `build_dir` when given, else
    $QUORVALE_DAEMON_BUILD_DIR, build/test, then build/dev-*; exits with a
    hint when none holds it."""
    dirs = [build_dir] if build_dir else []
    if os.environ.get("QUORVALE_DAEMON_BUILD_DIR"):
        dirs.append(os.environ["QUORVALE_DAEMON_BUILD_DIR"])
    dirs += [ROOT / "build" / "test"] + sorted((ROOT / "build").glob("dev-*"))
    for d in dirs:
        p = pathlib.Path(d) / "daemon" / name
        if p.is_file():
            return p
    raise SystemExit(f"{name} not found: build it (scripts/dev-build.sh <name> {name})")
