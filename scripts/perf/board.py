"""The simulated board of the measurements: the reference board, made and checked by the tool
itself, and a fresh copy of it for every run.

The reference workload (benchmarks/reference-env.txt): every variable set on /dev/mtd7 one at a
time, then the environment copied onto /dev/mtd7 (its other copy) and twice onto /dev/env (both of
its copies); both copies of each device must then be valid and hold every variable.
"""

from __future__ import annotations

import glob
import hashlib
import os
import re
import shutil
import subprocess
from dataclasses import dataclass

from common import fatal, remove, show


class SimBoard:
    """Runs programs on board folders with the flash simulator of one build preloaded
    (scripts/simboard), no faults injected."""

    def __init__(self, root: str, build: str):
        self.simboard = os.path.join(root, "scripts", "simboard")
        self.env = dict(os.environ, BUILD_DIR=build, FLASHSIM_FAULTS="", FLASHSIM_EXTRA="")

    def run(self, folder: str, argv: list[str], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) -> int:
        return subprocess.run([self.simboard, folder, *argv], env=self.env, stdout=stdout,
                              stderr=stderr, stdin=subprocess.DEVNULL, check=False).returncode

    def run_to(self, folder: str, argv: list[str], err_path: str, out_path: str | None = None) -> int:
        """Runs ARGV with its standard error in ERR_PATH (and its output in OUT_PATH, or nowhere)."""
        with open(err_path, "wb") as err, open(out_path or os.devnull, "wb") as out:
            return self.run(folder, argv, stdout=out, stderr=err)


def fresh(pristine: str, folder: str) -> None:
    """FOLDER becomes a copy of the board folder PRISTINE."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(pristine, folder, symlinks=True)


def _lines(path: str) -> list[str]:
    """The lines of a text file, the last one also when it has no line end."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    return lines[:-1] if text.endswith("\n") else lines


@dataclass
class Reference:
    variables: int     # variables of the workload
    records: int       # bytes of its records (key=value and the line end of each)
    digest: str        # the first 16 hex digits of the SHA-256 of the board's images, in name order


def make(board: SimBoard, tool: str, pristine: str, scratch: str, workload: str) -> Reference:
    """Makes the reference board in PRISTINE with TOOL (messages in SCRATCH) and checks it."""
    err = os.path.join(scratch, "setup.err")
    lines = _lines(workload)
    variables = 0
    for line in lines:
        if not line:
            continue
        key, _, value = line.partition("=")
        if board.run_to(pristine, [tool, "/dev/mtd7", key, value if _ else line], err) != 0:
            show(err)
            fatal(f"setting {key} failed")
        variables += 1
    for target in ("/dev/mtd7", "/dev/env", "/dev/env"):
        if board.run_to(pristine, [tool, "/dev/mtd7", target], err) != 0:
            show(err)
            fatal(f"copy onto {target} failed")
    os.remove(err)
    remove(os.path.join(pristine, "ops.log"))

    check = os.path.join(scratch, "check.err")
    for dev in ("/dev/mtd7", "/dev/env"):
        board.run_to(pristine, [tool, dev], check)
        with open(check, encoding="utf-8", errors="replace") as f:
            report = f.read().split("\n")
        valid = sum(1 for r in report if re.match(r"Env[01]\tCRC: ok\t", r))
        listing = report[report.index("CRC check: ok"):] if "CRC check: ok" in report else []
        found = sum(1 for r in listing if "=" in r)
        if valid != 2 or found != variables:
            show(check)
            fatal(f"{dev} does not hold the workload in both copies ({valid} valid, {found} variables)")
        remove(os.path.join(pristine, "ops.log"))
    os.remove(check)

    digest = hashlib.sha256()
    for image in sorted(glob.glob(os.path.join(pristine, "*.img"))):
        with open(image, "rb") as f:
            digest.update(f.read())
    return Reference(variables, sum(len(line) + 1 for line in lines), digest.hexdigest()[:16])



def used_bytes(image: str, offset: int, size: int = 65536) -> int:
    """Bytes of the image at OFFSET in IMAGE up to its last byte that is not erased (0xFF)."""
    with open(image, "rb") as f:
        f.seek(offset)
        return len(f.read(size).rstrip(b"\xff"))
