"""Peak resident size of this process, for the memory figures of the benchmarks."""

from __future__ import annotations


def status_kb(field: str) -> int:
    """A size field of /proc/self/status (VmRSS, VmHWM, ...) in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def reset_peak_rss() -> bool:
    """Reset VmHWM to the current size; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
