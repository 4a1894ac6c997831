"""The main job: a small end-to-end run of the runtime.

Writes a model container with a manifest and a scrambled data entry into a
temporary directory, opens it again and prints what it holds.
"""

import json
import sys
import tempfile
from pathlib import Path

from quorvale.engine import clip_reader


def main() -> int:
    manifest = {"format_version": 2, "model_type": "ormlith", "name": "demo avatar"}
    plain = b"Hello from a scrambled Quorvale data file.\n" * 3

    with tempfile.TemporaryDirectory(prefix="quorvale-demo-") as tmp:
        path = str(Path(tmp) / "demo.imx")
        clip_reader.write_imx_v2_container(
            path,
            {
                "manifest.json": json.dumps(manifest).encode("utf-8"),
                "data/greeting.qvtensor": clip_reader.xor_decrypt_bytes(plain),
                "notes.txt": b"plain entry",
            },
        )
        size = Path(path).stat().st_size
        print(f"wrote {path} ({size} bytes); IMX container: {clip_reader.is_imx_file(path)}")

        container = clip_reader.ImxContainer(path)
        print(f"format version {container.format_version}, manifest: {container.metadata}")
        print("entries:")
        for name in container.list_files():
            offset, length = container.get_entry(name)
            kind = "scrambled" if clip_reader.is_encrypted_file(name) else "plain"
            print(f"  {name:<24} offset {offset:>4}  size {length:>4}  ({kind})")

        for name in container.find_files("*.qvtensor"):
            stored = container.read_file(name)
            content = clip_reader.xor_decrypt_bytes(stored)
            print(f"{name}: stored bytes start {stored[:12].hex()}; descrambled:")
            print("  " + content.decode("utf-8").rstrip("\n").replace("\n", "\n  "))
            if content != plain:
                print("error: descrambled content differs from what was written", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
