"""What the change between two revisions saved, per command, from the figures.tsv of each; and per
SerialFlash write, from their serialflash.tsv when both have one."""

from __future__ import annotations

import csv
import os

from text import group


def read(path: str) -> list[dict[str, str]]:
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def _cell(before: str, after: str) -> str:
    a, b = int(before), int(after)
    return f"{group(a)} → {group(b)} ({group(a - b)})"


def _ms_cell(before: str, after: str) -> str:
    a, b = float(before), float(after)
    saved = a - b
    if -0.05 < saved < 0.05:
        saved = 0
    return f"{a:.1f} → {b:.1f} ({saved:.1f})"


COLUMNS = [("bytes read", "read", _cell), ("bytes programmed", "programmed", _cell),
           ("erase requests", "erases", _cell), ("instructions", "instructions", _cell),
           ("without the simulator's C library calls", "without C library", _cell),
           ("board time (ms)", "ms", _ms_cell)]


def _rows(key: str, columns: list, before_tsv: str, after_tsv: str) -> list[str]:
    """The table's header and one line per row of AFTER that BEFORE has too (matched by KEY)."""
    old = {row[key]: row for row in read(before_tsv)}
    lines = ["| " + key + " | " + " | ".join(title for title, _, _ in columns) + " |",
             "|---|" + "---:|" * len(columns)]
    for row in read(after_tsv):
        was = old.get(row[key])
        if was:
            cells = [cell(was[column], row[column]) for _, column, cell in columns]
            lines.append(f"| {row[key]} | " + " | ".join(cells) + " |")
    return lines


def table(before_tsv: str, after_tsv: str, before: str, after: str) -> list[str]:
    return [
        f"Saved by {before}..{after} (before → after (saved));",
        "instructions without the simulator, board time by the cost model (static libstdc++):",
        "",
    ] + _rows("command", COLUMNS, before_tsv, after_tsv)


SERIALFLASH_COLUMNS = [("bytes read", "read", _cell), ("of which read back", "read back", _cell),
                       ("bytes programmed", "programmed", _cell), ("erase requests", "erases", _cell),
                       ("lock requests", "locks", _cell), ("board time, flash (ms)", "ms", _ms_cell)]


def serialflash_table(before_tsv: str, after_tsv: str) -> list[str]:
    """The SerialFlash writes' lines, or none when a revision was measured without them."""
    if not (os.path.isfile(before_tsv) and os.path.isfile(after_tsv)):
        return []
    return ["", "SerialFlash writes (board time of the flash requests alone):", ""] + _rows(
        "transfer", SERIALFLASH_COLUMNS, before_tsv, after_tsv)
