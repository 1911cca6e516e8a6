"""SerialFlash writes of boot images on the simulated board: the flash traffic of the image
copier's transfers, and within it the read-back that checks what was written.

The program is tests/kernel/sftransfer.cpp (`sftransfer write REGION FILE`: one transfer and
nothing else), taken from the working tree as the baseline programs are, and compiled against the
headers and libbootenv.a of the tool measured (its main link's build folder), with the tool's
compiler and link mode. It is linked as scripts/kernel-tests.sh links it for the SPI NOR guest, and
as a board program links the installed library: one compiler call, no target in the tree's CMake
files, so that a revision measured with --rev needs nothing but its library. The compile runs in
the background while the commands are measured.

Every write starts from a fresh copy of the reference board and writes an image of seeded
pseudo-random bytes (the same bytes every time). It must print nothing and leave the region
holding the image, followed by erased flash up to the region's end; anything else ends the report,
as a wrong workload does. Each run's standard output, standard error, exit status and request log
go to the runs folder as serialflash-NAME.*.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
from dataclasses import dataclass

import board as boards
import flashlog
from common import fatal, show
from flashlog import Traffic
from measure import tag

# The image copier's regions in the SPI NOR chip: first byte, length.
REGIONS = {"bootstrap": (0x0, 0x10000), "uboot": (0x10000, 0x50000)}


@dataclass(frozen=True)
class Transfer:
    name: str     # as the report names it
    region: str   # sftransfer's name of the region
    size: int     # bytes of the image


TRANSFERS = [
    Transfer("bootstrap, 5,000 bytes", "bootstrap", 5000),
    Transfer("bootstrap, 64 KiB", "bootstrap", 65536),
    Transfer("U-Boot, 320 KiB", "uboot", 327680),
]

SOURCE = os.path.join("tests", "kernel", "sftransfer.cpp")
FLAGS = ["-std=c++17", "-Os", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-D_FILE_OFFSET_BITS=64"]
LINK_FLAGS = {"dynamic": [], "static-libstdc++": ["-static-libstdc++", "-static-libgcc"]}


class Program:
    """sftransfer, compiled in the background: start() begins the compile, path() waits for it."""

    def __init__(self, root: str, tool_src: str, build: str, compiler: str, link: str, out_dir: str):
        self.binary = os.path.join(out_dir, "sftransfer")
        self.log = os.path.join(out_dir, "sftransfer.log")
        self.command = [compiler, *FLAGS, "-I", os.path.join(tool_src, "lib"), "-o", self.binary,
                        os.path.join(root, SOURCE), os.path.join(build, "lib", "libbootenv.a"),
                        *LINK_FLAGS.get(link, [])]
        self.process: subprocess.Popen | None = None

    def start(self) -> None:
        with open(self.log, "wb") as f:
            self.process = subprocess.Popen(self.command, stdout=f, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)

    def path(self) -> str:
        if self.process is None or self.process.wait() != 0:
            show(self.log)
            fatal("building tests/kernel/sftransfer.cpp failed")
        return self.binary

    def stop(self) -> None:
        """Ends a compile still running when the report stops early."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@dataclass
class Write:
    transfer: Transfer
    traffic: Traffic


def image(size: int) -> bytes:
    """SIZE bytes of a seeded pseudo-random image: the same for every run and revision."""
    return random.Random(size).randbytes(size)


def _lock_state(pristine: str) -> tuple[str, int]:
    """The reference board's SPI NOR locking mode and lock mask, as the simulator reads them."""
    try:
        with open(os.path.join(pristine, "spi.lockmode"), encoding="utf-8") as f:
            mode = " ".join(f.read().split()) or "per-sector"
    except FileNotFoundError:
        mode = "per-sector"
    try:
        with open(os.path.join(pristine, "spi.lock"), "rb") as f:
            mask = (f.read(1) or b"\xff")[0]
    except FileNotFoundError:
        mask = 0xFF
    return mode, mask


def sectors(mask: int) -> str:
    """The sectors of a lock mask: "0-7", "6, 7", "none"."""
    locked = [n for n in range(8) if mask & (1 << n)]
    if not locked:
        return "none"
    if locked == list(range(locked[0], locked[-1] + 1)) and len(locked) > 2:
        return f"{locked[0]}-{locked[-1]}"
    return ", ".join(str(n) for n in locked)


@dataclass
class Runs:
    writes: list[Write]
    lock_mode: str    # of the reference board's chip
    locked: str       # the sectors locked before each write


def measure(board: boards.SimBoard, program: str, pristine: str, scratch: str, runs: str) -> Runs:
    """Each of TRANSFERS once on a fresh copy of PRISTINE, checked, with its flash traffic."""
    writes = []
    for t in TRANSFERS:
        stem = os.path.join(runs, f"serialflash-{tag(t.name).replace(',', '')}")
        data = image(t.size)
        with open(f"{stem}.img", "wb") as f:
            f.write(data)
        boards.fresh(pristine, scratch)
        status = board.run_to(scratch, [program, "write", t.region, f"{stem}.img"], f"{stem}.err", f"{stem}.out")
        with open(f"{stem}.status", "w", encoding="utf-8") as f:
            f.write(f"{status}\n")
        shutil.copyfile(os.path.join(scratch, "ops.log"), f"{stem}.ops.log")
        start, length = REGIONS[t.region]
        with open(os.path.join(scratch, "spi.img"), "rb") as f:
            f.seek(start)
            region = f.read(length)
        written = region[:t.size] == data and region[t.size:] == b"\xff" * (length - t.size)
        if status != 0 or os.path.getsize(f"{stem}.out") or os.path.getsize(f"{stem}.err") or not written:
            show(f"{stem}.out")
            show(f"{stem}.err")
            fatal(f"the SerialFlash write of the {t.name} image failed (status {status}, "
                  f"region {'as written' if written else 'not the image'}; {stem}.*)")
        os.remove(f"{stem}.img")
        writes.append(Write(t, flashlog.parse(f"{stem}.ops.log")))
    shutil.rmtree(scratch, ignore_errors=True)
    mode, mask = _lock_state(pristine)
    return Runs(writes, mode, sectors(mask))
