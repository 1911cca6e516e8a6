"""Peak RSS on the Linux kernel's own MTD drivers, where nothing but the tool runs in the process.

scripts/kernel-tests.sh mtd-rss boots the x86-64 guest of the kernel tests (mtdram, nandsim) with
the tool and the programs of benchmarks/baseline built fully static (Release, the same compiler),
makes the reference workload there with the tool and measures each program RSS_RUNS times from
the same flash (tests/kernel/rss.sh, tests/kernel/peakrss.c). Its console lines
"rss|NAME|PEAK|MAXRSS|FILE DATA STACK ANON|RUNS" are the figures.

Without qemu-system-x86_64 or the x86-64 kernel in the kernel tests' cache, or when the guest gives
no verdict in time, the guest says why in its note and the report goes on without it. The guest
runs beside the measurements on the simulated board: it has its own build and its own flash.
"""

from __future__ import annotations

import glob
import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from typing import Optional

from common import fatal, remove, say, show

# The reference programs of benchmarks/baseline as the guest names them.
BASELINE = "one line to std::cerr"
PROBE = "reads of /dev/env's two copies"


@dataclass
class GuestFigures:
    peak: int                # KiB, median of the runs
    maxrss: int              # KiB, the kernel's ru_maxrss, median
    parts: list[int]         # KiB at the median run's peak: code and constants, data and heap, stack, other
    runs: list[str]          # run by run: "peak/maxrss/samples"


@dataclass
class Guest:
    note: str = ""           # why there are no figures; empty when there are
    kernel: str = ""
    seconds: int = 0
    figures: dict[str, GuestFigures] = field(default_factory=dict)
    process: Optional[subprocess.Popen] = None
    started: float = 0

    def stop(self) -> None:
        """Ends the guest's run when the report stops before it has waited for it."""
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait()


def _kernel_package(cache: str) -> str:
    package = ""
    for d in sorted(glob.glob(os.path.join(cache, "[0-9]*-amd64"))):
        try:
            with open(os.path.join(d, "ready"), encoding="utf-8") as f:
                ready = f.read().strip() == "mtdram nandsim"
        except OSError:
            ready = False
        if ready and os.access(os.path.join(cache, "busybox"), os.X_OK):
            package = "linux-image-" + os.path.basename(d)
    return package


def start(root: str, source: str, build: str, log: str, rss_runs: int, enabled: bool, timeout: int) -> Guest:
    """Starts the guest (scripts/kernel-tests.sh mtd-rss) for the tool of SOURCE, built in BUILD,
    its output in LOG; or tells why it cannot run."""
    guest = Guest()
    home = os.environ.get("HOME") or "/tmp"
    cache = os.environ.get("BOOTVARCTL_KERNEL_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(home, ".cache"), "bootvarctl-kernel")
    package = os.environ.get("BOOTVARCTL_KERNEL_PACKAGE", "")
    if not enabled:
        guest.note = "left out (PERF_VM=0)"
    elif not shutil.which("qemu-system-x86_64"):
        guest.note = "not measured: qemu-system-x86_64 is not installed (scripts/kernel-tests.sh mtd installs it)"
    elif not package:
        package = _kernel_package(cache)
        if not package:
            guest.note = f"not measured: no x86-64 kernel in {cache} (scripts/kernel-tests.sh mtd fetches it)"
    if guest.note:
        return guest
    say(f"peak RSS on the kernel's drivers: scripts/kernel-tests.sh mtd-rss ({package})")
    remove(console_of(build))
    env = dict(os.environ, BOOTVARCTL_KERNEL_CACHE=cache, BOOTVARCTL_KERNEL_PACKAGE=package,
               BOOTVARCTL_RSS_SOURCE=source, BOOTVARCTL_RSS_BUILD=build, BOOTVARCTL_RSS_RUNS=str(rss_runs),
               BOOTVARCTL_VM_TIMEOUT=str(timeout))
    guest.started = time.monotonic()
    with open(log, "wb") as out:
        guest.process = subprocess.Popen([os.path.join(root, "scripts", "kernel-tests.sh"), "mtd-rss"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
    return guest


def console_of(build: str) -> str:
    return os.path.join(build, "mtd-rss-guest", "console.log.txt")


def finish(guest: Guest, build: str, log: str, runs: str, names: list[str], timeout: int) -> None:
    """Waits for the guest started by start() and reads its figures of the programs NAMES."""
    if guest.process is None:
        return
    status = guest.process.wait()
    guest.process = None
    guest.seconds = int(time.monotonic() - guest.started)
    console = console_of(build)
    if os.path.isfile(console):
        shutil.copyfile(console, os.path.join(runs, "vm-rss.console.txt"))
    if status == 0:
        with open(console, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for line in lines:
            if line.startswith("rss|"):
                _, name, peak, maxrss, parts, each = (line.split("|", 5) + [""] * 6)[:6]
                guest.figures[name] = GuestFigures(int(peak), int(maxrss), [int(p) for p in parts.split()],
                                                   each.split())
            elif line.startswith("guest: kernel ") and "," in line:
                guest.kernel = line[len("guest: kernel "):].split(",", 1)[0]
        for name in [BASELINE, PROBE, *names]:
            if name not in guest.figures:
                fatal(f"the guest gave no figure for {name} ({log})")
    elif status == 1:
        show(log, tail=20)
        verdict = ""
        if os.path.isfile(console):
            with open(console, encoding="utf-8", errors="replace") as f:
                verdict = f.read()
        if "\nguest: verdict 1" in "\n" + verdict:
            fatal(f"the workload or a run in the guest was not what it should be ({log})")
        fatal(f"scripts/kernel-tests.sh mtd-rss failed ({log})")
    else:
        show(log, tail=5)
        guest.note = (f"not measured: the guest could not be set up or gave no verdict within {timeout} s "
                      f"(scripts/kernel-tests.sh mtd-rss exit status {status}; log: {log})")
        say(guest.note)

