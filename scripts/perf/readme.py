"""The README's copy of the cost-model table, between two marker lines, kept in step with
costmodel.py: written by scripts/perf-report.sh --write-readme, checked by --check-readme."""

from __future__ import annotations

import difflib
import sys

import costmodel

BEGIN = "<!-- cost model: written by scripts/perf-report.sh --write-readme from scripts/perf/costmodel.py -->"
END = "<!-- end of the cost model -->"


def _split(text: str, path: str) -> tuple[str, str, str]:
    start, end = text.find(BEGIN + "\n"), text.find(END)
    if start < 0 or end < start:
        raise ValueError(f"{path} has no lines {BEGIN!r} ... {END!r}")
    start += len(BEGIN) + 1
    return text[:start], text[start:end], text[end:]


def generated() -> str:
    return "\n".join(costmodel.table()) + "\n"


def update(path: str, write: bool) -> bool:
    """True when the table in PATH is the cost model's; with WRITE, makes it so."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head, table, tail = _split(text, path)
    if table == generated():
        return True
    if write:
        with open(path, "w", encoding="utf-8") as f:
            f.write(head + generated() + tail)
        return True
    sys.stderr.writelines(difflib.unified_diff(table.splitlines(True), generated().splitlines(True),
                                               f"{path} (its table)", "costmodel.py"))
    return False
