"""The cost model: what a command's flash traffic and instructions would take on the board.

Every figure of the model is written here once. The report's cost-model table, the README's copy of
it (scripts/perf-report.sh --write-readme) and the board-time estimate all come from the records
below. The figures are typical datasheet ones; MB = 10^6 bytes.

Which requests it costs, and what it leaves out, is said once too: RULES, the list the report prints
beneath the table. flashlog.py sorts the requests of a run by those rules.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class Chip:
    part: str               # as the tables name it
    read_rate: float        # bytes per second
    read_unit: int          # bytes: reads are counted in whole units of this size (1: in bytes)
    page: int               # bytes: writes are costed per page they touch
    program_ms: float       # milliseconds per page touched
    program_shown_in: str   # the time unit the table gives program_ms in
    erase_unit: int         # bytes of an erase block or sector
    erase_unit_name: str
    erase_ms: float         # milliseconds per erase unit
    erase_shown_in: str
    lock_ms: Optional[float]  # milliseconds per lock or unlock request; None: the chip has no locks
    lock_is: str = ""         # what a lock or unlock request does on the chip


NAND = Chip(part="NAND", read_rate=10e6, read_unit=2048, page=2048, program_ms=0.25,
            program_shown_in="µs", erase_unit=131072, erase_unit_name="block", erase_ms=2,
            erase_shown_in="ms", lock_ms=None)
NOR = Chip(part="SPI NOR (M25P40)", read_rate=2.5e6, read_unit=1, page=256, program_ms=0.8,
           program_shown_in="ms", erase_unit=65536, erase_unit_name="sector", erase_ms=600,
           erase_shown_in="s", lock_ms=5, lock_is="a status-register write")
CHIPS = (NAND, NOR)

# Instructions per second of the board's CPU, applied to callgrind's count without the simulator.
CPU_RATE = 200e6

# The device nodes backed by the SPI NOR flash; every other node is a NAND partition.
NOR_NODES = ("env", "spi_m25p40")


def chip_of(path: str) -> Chip:
    return NOR if os.path.basename(path) in NOR_NODES else NAND


def cpu_ms(instructions: float) -> float:
    return instructions / CPU_RATE * 1000


def _us(ms: float) -> float:
    """A part of the estimate to the microsecond: the parts are summed as the report prints them."""
    return float(f"{ms:.3f}")


@dataclass(frozen=True)
class BoardTime:
    """Milliseconds of one command on the board, by kind of work."""
    read: float
    program: float
    erase: float
    lock: float
    cpu: float

    PARTS = (("flash read", "read"), ("program", "program"), ("erase", "erase"),
             ("lock/unlock", "lock"), ("CPU", "cpu"))

    @property
    def total(self) -> float:
        return self.read + self.program + self.erase + self.lock + self.cpu

    def dominant(self) -> tuple[str, float]:
        """The largest part (the first of equal ones) and its share of the total in percent."""
        label, attr = max(self.PARTS, key=lambda p: getattr(self, p[1]))
        total = self.total
        return label, (100 * getattr(self, attr) / total if total > 0 else 0)


def read_ms(chip: Chip, units: int) -> float:
    """Milliseconds to read UNITS of the chip's read units."""
    return units * chip.read_unit / chip.read_rate * 1000


def board_time(traffic, instructions: int) -> BoardTime:
    """The estimate for the flash traffic of a run (flashlog.Traffic) and its instructions."""
    read = program = erase = lock = 0
    for chip in CHIPS:
        t = traffic.of(chip)
        read += read_ms(chip, t.read_units)
        program += t.program_pages * chip.program_ms
        erase += t.erase_units * chip.erase_ms
        if chip.lock_ms is not None:
            lock += t.chip_locks * chip.lock_ms
    return BoardTime(_us(read), _us(program), _us(erase), _us(lock), _us(cpu_ms(instructions)))


@dataclass(frozen=True)
class WriteTime:
    """Milliseconds of the flash requests of one image write (a SerialFlash transfer), by kind of
    work; the CPU is not counted."""
    erase: float
    program: float
    read_back: float    # the reads after the last write: the check of what was written
    other_read: float   # every other read
    lock: float

    @property
    def total(self) -> float:
        return self.erase + self.program + self.read_back + self.other_read + self.lock


def write_time(traffic) -> WriteTime:
    """The estimate for the flash traffic of an image write (flashlog.Traffic)."""
    t = board_time(traffic, 0)
    back = sum(_us(read_ms(chip, traffic.of(chip).read_back_units)) for chip in CHIPS)
    return WriteTime(erase=t.erase, program=t.program, read_back=back, other_read=_us(t.read - back), lock=t.lock)


# --- The table -------------------------------------------------------------------------------------
_TIME_UNITS = {"µs": 1e-3, "ms": 1, "s": 1e3}


def _time(ms: float, unit: str) -> str:
    return f"{ms / _TIME_UNITS[unit]:g} {unit}"


def _size(n: int) -> str:
    return f"{n // 1024} KiB" if n % 1024 == 0 else f"{n}-byte"


def table() -> list[str]:
    """The cost model as a Markdown table: each part's read, program, erase and lock figures."""
    rows = ["| part | read | program | erase | lock or unlock |", "|---|---|---|---|---|"]
    for chip in CHIPS:
        read = f"{chip.read_rate / 1e6:g} MB/s"
        if chip.read_unit > 1:
            read += f", in whole {_size(chip.read_unit)} pages"
        program = f"{_time(chip.program_ms, chip.program_shown_in)} per {_size(chip.page)} page touched"
        erase = (f"{_time(chip.erase_ms, chip.erase_shown_in)} per {_size(chip.erase_unit)} "
                 f"{chip.erase_unit_name}")
        lock = ("(not supported: refused)" if chip.lock_ms is None
                else f"{_time(chip.lock_ms, 'ms')} per request ({chip.lock_is})")
        rows.append(f"| {chip.part} | {read} | {program} | {erase} | {lock} |")
    rows.append(f"| CPU | {CPU_RATE / 1e6:g} M instructions per second, counted without the simulator | | | |")
    return rows


# What the model costs and what it leaves out, as the report's Markdown bullets.
RULES = [
    "- Requests that never reach a chip cost nothing: a lock, unlock or erase over an empty range",
    "  (the MTD core answers it at once; every save on a NAND device issues two such lock requests),",
    "  and every request the kernel refuses (bad range, read-only descriptor, locks on NAND, an",
    "  injected failure). A lock or unlock failing with EIO reached the chip and is costed.",
    "- A lock or unlock that changes nothing is costed, though the kernel then writes no status",
    "  register (an upper bound).",
    "- A lock-state query reads the status register (two bytes): counted, at no cost.",
    "- A write or erase that a locked NOR sector ignored would be costed as if done (an upper bound).",
    "- Opens, closes, MEMGETINFO and the kernel's own work are not counted.",
    "- The CPU figure keeps every instruction callgrind counts, memset's `rep stosb` at one per byte",
    "  included (an upper bound).",
    "- Each part of an estimate is taken to the microsecond before the parts are summed.",
]
