import shutil

import pytest


def pytest_collection_modifyitems(config, items):
    if shutil.which("ffmpeg") is None:
        skip = pytest.mark.skip(reason="the ffmpeg command is not installed (run scripts/setup.sh)")
        for item in items:
            if "ffmpeg" in item.keywords:
                item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "ffmpeg: needs the ffmpeg command to build fixtures")
    # (pytest-xdist's own mark, known here too when the tests run in one process)
    config.addinivalue_line("markers", "xdist_group(name): run on one worker, one after another")
