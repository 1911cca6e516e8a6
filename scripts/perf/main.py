#!/usr/bin/env python3
"""scripts/perf-report.sh: the cost of each command on the reference workload, on a simulated
board, and what it would take on the board itself. The pieces:

  build.py      the sources (this tree, or a revision in a temporary git worktree) and the builds
  board.py      the reference board, made and checked by the tool itself
  measure.py    the runs of one program: output and flash requests, callgrind, peak RSS, strace
  flashlog.py   the flash traffic of a run, per chip, from the simulator's request log
  callgrind.py  the instructions of a profile, split by who ran them
  memguest.py   peak RSS on the kernel's own MTD drivers, in a qemu guest
  serialflash.py  SerialFlash writes of boot images, their read-back included
  costmodel.py  the cost model: its figures, the board-time estimate, its table
  report.py     the Markdown report and figures.tsv
  compare.py    --compare: what a change saved, from two figures.tsv
  readme.py     the README's copy of the cost-model table

Nothing here asserts a figure: the targets are printed beside the table, met or not. The report
fails only when a tool is missing, a build fails or the workload is not what it should be.
"""

from __future__ import annotations

import filecmp
import os
import shutil
import signal
import subprocess
import sys
import time

import board as boards
import build
import compare
import measure
import memguest
import readme
import report as reports
import serialflash
from common import fatal, say, show
from measure import Figures

# The commands measured: name, arguments. Their names are also the guest's (tests/kernel/rss.sh).
COMMANDS = [
    ("print all /dev/mtd7", ["/dev/mtd7"]),
    ("print one /dev/mtd7", ["/dev/mtd7", "bootargs"]),
    ("set /dev/mtd7", ["/dev/mtd7", "bootdelay", "5"]),
    ("copy /dev/mtd7 to /dev/env", ["/dev/mtd7", "/dev/env"]),
    ("print all /dev/env", ["/dev/env"]),
    ("print one /dev/env", ["/dev/env", "bootargs"]),
    ("set /dev/env", ["/dev/env", "bootdelay", "5"]),
    ("copy /dev/env to /dev/mtd7", ["/dev/env", "/dev/mtd7"]),
]
NAMES = [name for name, _ in COMMANDS]
# The build whose figures the targets and the estimate use, when it is measured.
MAIN_LINK = "static-libstdc++"
TOOLS = ["valgrind", "strace", "/usr/bin/time", "cmake", "git"]


def usage(program: str) -> None:
    print(f"usage: {program} [--rev REV] [-o REPORT]\n"
          f"       {program} --compare BEFORE AFTER\n"
          f"       {program} --check-readme | --write-readme", file=sys.stderr)
    raise SystemExit(2)


def options(program: str, args: list[str]) -> dict:
    o = {"rev": "", "report": "", "compare": [], "readme": ""}
    while args:
        a = args.pop(0)
        if a == "--rev" and args:
            o["rev"] = args.pop(0)
        elif a == "--compare" and len(args) >= 2:
            o["compare"] = [args.pop(0), args.pop(0)]
        elif a == "-o" and args:
            o["report"] = args.pop(0)
        elif a in ("--check-readme", "--write-readme"):
            o["readme"] = a
        elif a.startswith("-") or o["report"]:
            usage(program)
        else:
            o["report"] = a
    return o


def absolute(root: str, path: str) -> str:
    return path if path.startswith("/") else os.path.join(root, path)


def compare_revisions(root: str, out_dir: str, revisions: list[str]) -> None:
    """--compare: each revision measured first unless build-perf/rev-<commit>/figures.tsv exists."""
    tsv = []
    for r in revisions:
        short = build.short_commit(r) or fatal(f"{r} is not a revision")
        measured = os.path.join(out_dir, f"rev-{short}")
        if not os.path.isfile(os.path.join(measured, "figures.tsv")):
            rc = subprocess.run([os.path.join(root, "scripts", "perf-report.sh"), "--rev", short,
                                 "-o", os.path.join(measured, "perf-report.md")],
                                stdout=subprocess.DEVNULL, check=False).returncode
            if rc != 0:
                raise SystemExit(rc)
        tsv.append(os.path.join(measured, "figures.tsv"))
    lines = compare.table(*tsv, *(build.short_commit(r) for r in revisions))
    lines += compare.serialflash_table(*(os.path.join(os.path.dirname(t), "serialflash.tsv") for t in tsv))
    print("\n".join(lines))


def measure_link(root: str, out_dir: str, tool_dir: str, link: str, pristine: str, runs: str,
                 rss_runs: int, figures: dict) -> None:
    """Every figure of the tool, the one-line program and read_copies of the build LINK."""
    m = measure.Measurer(boards.SimBoard(root, os.path.join(tool_dir, link)), pristine,
                         os.path.join(tool_dir, "board-run"), runs, link, rss_runs)
    baseline = os.path.join(out_dir, f"baseline-{link}")
    line = [os.path.join(baseline, "cerr_line")]
    figures[(link, reports.BASELINE)] = Figures(profile=m.profile("baseline", line), rss=m.peak_rss("baseline", line))
    # The reads of /dev/env's copies alone: they must succeed and make the requests of a print there.
    probe = [os.path.join(baseline, "read_copies")]
    if m.requests("read_copies", probe) != 0:
        show(os.path.join(runs, f"{link}-read_copies.err"))
        fatal("read_copies failed on the reference board")
    figures[(link, reports.PROBE)] = Figures(rss=m.peak_rss("read_copies", probe))
    tool = os.path.join(tool_dir, link, "tool", "bootvarctl")
    for name, args in COMMANDS:
        figures[(link, name)] = m.command(name, [tool, *args])


def write_tsv(path: str, columns: list[str], rows: list[dict[str, str]]) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(columns) + "\n")
        for row in rows:
            f.write("\t".join(row[c] for c in columns) + "\n")


def run(root: str, o: dict) -> None:
    env = os.environ.get
    out_dir = absolute(root, env("PERF_BUILD_DIR") or "build-perf")
    links = (env("PERF_LINKS") or "dynamic static-libstdc++").split()
    rss_runs = int(env("PERF_RSS_RUNS") or 3)
    vm_enabled = (env("PERF_VM") or "1") != "0"
    vm_timeout = int(env("PERF_VM_TIMEOUT") or 300)
    report_path = absolute(root, o["report"] or os.path.join(out_dir, "perf-report.md"))

    if o["compare"]:
        return compare_revisions(root, out_dir, o["compare"])
    if o["readme"]:
        path = os.path.join(root, "README.md")
        if not readme.update(path, write=o["readme"] == "--write-readme"):
            fatal("README.md: the cost model's table is not costmodel.py's (scripts/perf-report.sh --write-readme)")
        say("README.md: the cost model's table is costmodel.py's")
        return None
    for tool in TOOLS:
        if not shutil.which(tool):
            fatal(f"{tool} is missing (scripts/setup.sh installs it)")

    started = time.monotonic()
    os.makedirs(out_dir, exist_ok=True)
    source = build.Sources(root, out_dir, o["rev"], report_path)
    guest = memguest.Guest()
    main_link = MAIN_LINK if MAIN_LINK in links else links[0]
    sftransfer = None
    try:
        compiler = build.build_all(root, source, out_dir, links)
        main_build = os.path.join(source.tool_dir, main_link)
        sftransfer = serialflash.Program(root, source.tool_src, main_build, build.compiler_of(main_build)[0],
                                         main_link, source.tool_dir)
        sftransfer.start()
        runs = os.path.join(source.tool_dir, "runs")
        pristine = os.path.join(source.tool_dir, "board")
        for d in (pristine, runs):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        vm_dir = os.path.join(source.tool_dir, "vm-rss")
        vm_log = os.path.join(runs, "vm-rss.log")
        guest = memguest.start(root, source.tool_src, vm_dir, vm_log, rss_runs, vm_enabled, vm_timeout)

        first = boards.SimBoard(root, os.path.join(source.tool_dir, links[0]))
        reference = boards.make(first, os.path.join(source.tool_dir, links[0], "tool", "bootvarctl"), pristine,
                                runs, os.path.join(root, "benchmarks", "reference-env.txt"))
        figures: dict = {}
        for link in links:
            measure_link(root, out_dir, source.tool_dir, link, pristine, runs, rss_runs, figures)
        shutil.rmtree(os.path.join(source.tool_dir, "board-run"), ignore_errors=True)
        writes = serialflash.measure(boards.SimBoard(root, main_build), sftransfer.path(), pristine,
                                     os.path.join(source.tool_dir, "board-serialflash"), runs)
        for link in links:
            probe = os.path.join(runs, f"{link}-read_copies.ops.log")
            if not filecmp.cmp(probe, os.path.join(runs, f"{link}-print-one-_dev_env.ops.log"), shallow=False):
                fatal(f"read_copies does not make the flash requests of print one /dev/env ({probe})")
        memguest.finish(guest, vm_dir, vm_log, runs, NAMES, vm_timeout)
    finally:
        guest.stop()
        if sftransfer:
            sftransfer.stop()
        source.close()

    ctx = reports.Context(
        measured=source.measured, variables=reference.variables, records=reference.records,
        digest=reference.digest, compiler=compiler, machine=os.uname().machine, rss_runs=rss_runs,
        aslr_off=bool(measure.aslr_off()), links=links,
        main_link=main_link, commands=NAMES)
    r = reports.Report(ctx, figures, guest, writes)
    write_tsv(os.path.join(source.tool_dir, "figures.tsv"), reports.FIGURE_COLUMNS, r.figure_rows())
    write_tsv(os.path.join(source.tool_dir, "serialflash.tsv"), reports.SERIALFLASH_COLUMNS, r.serialflash_rows())
    text = r.markdown()
    with open(os.path.join(source.tool_dir, "perf-table.md"), "w", encoding="utf-8") as f:
        f.write(text)
    os.makedirs(os.path.dirname(report_path), exist_ok=True)
    with open(report_path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(report_path + ".tmp", report_path)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    say(f"{report_path}, runs in {runs}, {int(time.monotonic() - started)} s")
    return None


def main() -> None:
    # Set by scripts/perf-report.sh for this interpreter alone; the measured programs get the
    # environment the script was given.
    os.environ.pop("PYTHONCOERCECLOCALE", None)
    # A report stopped by a signal ends the guest it started (see run()).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: sys.exit(128 + number))
    program, args = sys.argv[1], sys.argv[2:]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.chdir(root)
    run(root, options(program, args))


if __name__ == "__main__":
    main()
