"""The main job: a small end-to-end run of the runtime."""


def main() -> int:
    print("quorvale demo: nothing to show yet")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
