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
