"""Measuring one program on the simulated board. Every run starts from a fresh copy of the
reference board:
  plain run     standard output, standard error (banner line removed: it carries the build's date
                and time), exit status and the simulator's request log, kept in the runs folder so
                that two builds can be compared byte for byte and request for request; the flash
                traffic (flashlog.py) and the bytes used by /dev/env's two images afterwards
  instructions  valgrind --tool=callgrind, the whole process with the simulator preloaded
                (callgrind.py splits off the simulator's share); deterministic for the same binary,
                inputs and paths
  peak RSS      /usr/bin/time -v, maximum resident set size, the median of RSS_RUNS runs with
                address-space randomisation off (setarch -R) where the system allows it
  system calls  strace -f -c, the simulator's own file work included
"""

from __future__ import annotations

import functools
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from typing import Optional

import board as boards
import callgrind
import flashlog
from callgrind import Profile
from flashlog import Traffic

# Where the two copies of /dev/env lie in the SPI NOR image (sectors 6 and 7).
ENV_COPIES = (0x60000, 0x70000)


@functools.cache
def aslr_off() -> list[str]:
    """The command prefix that runs a program without address-space randomisation, where the
    system allows it: with it the peak RSS varies by a few hundred KiB from run to run (the kernel
    maps a file's pages 64 KiB at a time around each fault, so where the libraries land matters)."""
    ok = shutil.which("setarch") and subprocess.run(
        ["setarch", "-R", "true"], stderr=subprocess.DEVNULL, check=False).returncode == 0
    return ["setarch", "-R"] if ok else []


@dataclass
class Figures:
    """What was measured of one program; a figure not measured for it is None."""
    traffic: Optional[Traffic] = None
    used: Optional[int] = None         # bytes used by /dev/env's two images after the run
    profile: Optional[Profile] = None
    rss: Optional[int] = None          # KiB
    calls: Optional[int] = None


def tag(name: str) -> str:
    """The file-name stem of a program's runs: "set /dev/env" -> "set-_dev_env"."""
    return name.replace(" ", "-").replace("/", "_")


class Measurer:
    """Measures programs on fresh copies of PRISTINE in the folder SCRATCH, keeping every run's
    files in RUNS under the prefix of the build (its link mode)."""

    def __init__(self, board: boards.SimBoard, pristine: str, scratch: str, runs: str, link: str,
                 rss_runs: int):
        self.board, self.pristine, self.scratch = board, pristine, scratch
        self.runs, self.link, self.rss_runs = runs, link, rss_runs

    def _path(self, name: str, suffix: str) -> str:
        return os.path.join(self.runs, f"{self.link}-{name}.{suffix}")

    def _fresh(self) -> None:
        boards.fresh(self.pristine, self.scratch)

    def plain(self, name: str, argv: list[str]) -> tuple[int, Traffic, int]:
        """The plain run: (status, flash traffic, bytes used by /dev/env's images afterwards)."""
        self._fresh()
        raw = self._path(name, "err.raw")
        status = self.board.run_to(self.scratch, argv, raw, self._path(name, "out"))
        with open(raw, "rb") as src, open(self._path(name, "err"), "wb") as dst:
            src.readline()
            shutil.copyfileobj(src, dst)
        os.remove(raw)
        with open(self._path(name, "status"), "w", encoding="utf-8") as f:
            f.write(f"{status}\n")
        log = self._path(name, "ops.log")
        shutil.copyfile(os.path.join(self.scratch, "ops.log"), log)
        spi = os.path.join(self.scratch, "spi.img")
        used = sum(boards.used_bytes(spi, offset) for offset in ENV_COPIES)
        return status, flashlog.parse(log), used

    def profile(self, name: str, argv: list[str]) -> Profile:
        self._fresh()
        out = self._path(name, "callgrind")
        self.board.run_to(self.scratch, ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
                          self._path(name, "valgrind.log"))
        return callgrind.parse(out)

    def peak_rss(self, name: str, argv: list[str]) -> Optional[int]:
        """The median peak RSS in KiB of rss_runs runs (the lower middle one of an even count)."""
        report = self._path(name, "time")
        peaks = []
        for _ in range(self.rss_runs):
            self._fresh()
            self.board.run(self.scratch, [*aslr_off(), "/usr/bin/time", "-v", "-o", report, *argv])
            with open(report, encoding="utf-8", errors="replace") as f:
                peaks += [int(m.group(1)) for m in re.finditer(r"Maximum resident set size[^:]*: (\d+)", f.read())]
        return sorted(peaks)[(len(peaks) + 1) // 2 - 1] if peaks else None

    def system_calls(self, name: str, argv: list[str]) -> Optional[int]:
        self._fresh()
        out = self._path(name, "strace")
        self.board.run(self.scratch, ["strace", "-f", "-c", "-o", out, *argv])
        with open(out, encoding="utf-8", errors="replace") as f:
            totals = [line.split() for line in f if line.split()[-1:] == ["total"]]
        return int(totals[-1][3]) if totals else None

    def requests(self, name: str, argv: list[str]) -> int:
        """A run whose standard error (and, when it succeeds, request log) is kept; its exit status."""
        self._fresh()
        status = self.board.run_to(self.scratch, argv, self._path(name, "err"))
        if status == 0:
            shutil.copyfile(os.path.join(self.scratch, "ops.log"), self._path(name, "ops.log"))
        return status

    def command(self, name: str, argv: list[str]) -> Figures:
        """Every figure of one command of the tool."""
        n = tag(name)
        _, traffic, used = self.plain(n, argv)
        return Figures(traffic=traffic, used=used, profile=self.profile(n, argv),
                       rss=self.peak_rss(n, argv), calls=self.system_calls(n, argv))
