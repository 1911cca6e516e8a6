"""The flash traffic of one run, per chip, from the flash simulator's request log (ops.log).

Log lines (tests/flashsim/README.md): "read PATH 0xS+0xL = N", "write PATH 0xS+0xL = N[ locked]",
"erase PATH 0xS+0xL = R", and "lock", "unlock" and "islocked" as erase; a failed request ends in
"= -1 ERRNAME". Opens, closes and MEMGETINFO ("info") carry no range and count nothing.
Which requests reach a chip is the cost model's rule (costmodel.py).

The reads of a chip that follow its last write of the run are counted apart too (read_back): in a
SerialFlash write, the read-back of the image just written. The log does not say which descriptor
a read came from; the order of the requests does.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import costmodel
from costmodel import Chip


@dataclass
class ChipTraffic:
    read: int = 0             # bytes read
    read_units: int = 0       # the chip's read units touched by the reads (NAND: whole pages)
    programmed: int = 0       # bytes written
    program_pages: int = 0    # pages touched by the writes
    erases: int = 0           # erase requests over a non-empty range
    erase_units: float = 0    # erase blocks or sectors they cover
    chip_locks: int = 0       # lock and unlock requests that reach the chip
    idle_locks: int = 0       # those that do not (empty range, refused, a chip without locks)
    queries: int = 0          # lock-state queries answered by the chip
    read_back: int = 0        # of the bytes read, those read after the chip's last write
    read_back_units: int = 0  # the read units they touch


@dataclass
class Traffic:
    nand: ChipTraffic = field(default_factory=ChipTraffic)
    nor: ChipTraffic = field(default_factory=ChipTraffic)

    def of(self, chip: Chip) -> ChipTraffic:
        return self.nor if chip is costmodel.NOR else self.nand

    @property
    def read(self) -> int:
        return self.nand.read + self.nor.read

    @property
    def programmed(self) -> int:
        return self.nand.programmed + self.nor.programmed

    @property
    def erases(self) -> int:
        return self.nand.erases + self.nor.erases

    @property
    def read_back(self) -> int:
        return self.nand.read_back + self.nor.read_back

    @property
    def chip_locks(self) -> int:
        return self.nand.chip_locks + self.nor.chip_locks


def _pages(start: int, length: int, page: int) -> int:
    """Pages of PAGE bytes that LENGTH bytes from START touch."""
    return (start + length - 1) // page - start // page + 1 if length > 0 else 0


def parse(path: str) -> Traffic:
    traffic = Traffic()
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            f = line.split()
            if len(f) < 3 or "+" not in f[2]:
                continue
            request, node = f[0], f[1]
            start, length = (int(x, 16) for x in f[2].split("+", 1))
            ok = len(f) >= 5 and f[3] == "=" and f[4].isdigit()
            error = f[5] if len(f) >= 6 and not ok else ""
            n = int(f[4]) if ok else 0
            chip = costmodel.chip_of(node)
            t = traffic.of(chip)
            if request == "read" and ok:
                t.read += n
                t.read_units += _pages(start, n, chip.read_unit)
                t.read_back += n
                t.read_back_units += _pages(start, n, chip.read_unit)
            elif request == "write" and ok:
                t.programmed += n
                t.program_pages += _pages(start, n, chip.page)
                t.read_back = t.read_back_units = 0
            elif request == "erase" and ok and length > 0:
                t.erases += 1
                t.erase_units += length / chip.erase_unit
            elif request in ("lock", "unlock"):
                if (ok or error == "EIO") and length > 0 and chip.lock_ms is not None:
                    t.chip_locks += 1
                else:
                    t.idle_locks += 1
            elif request == "islocked" and ok and length > 0 and chip.lock_ms is not None:
                t.queries += 1
    return traffic
