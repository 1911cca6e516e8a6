"""Messages of the report's scripts: "perf-report: ...", failures with exit status 2."""

from __future__ import annotations

import os
import sys
from typing import NoReturn

NAME = "perf-report"


def say(message: str) -> None:
    """A progress message, on standard error (standard output carries the report)."""
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)


def fatal(message: str) -> NoReturn:
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)
    raise SystemExit(2)


def show(path: str, tail: int = 0) -> None:
    """Copies the file PATH (its last TAIL lines, when TAIL is given) to standard error."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return
    sys.stderr.writelines(lines[-tail:] if tail else lines)
    sys.stderr.flush()


def remove(path: str) -> None:
    """Removes the file PATH if it is there."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
