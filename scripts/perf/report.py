"""The Markdown report, written from the figures of the measurements (measure.py, memguest.py,
serialflash.py) and the cost model (costmodel.py); and, with named columns, for comparing
revisions (compare.py): figures.tsv, the main figures of each command, and serialflash.tsv, those
of each SerialFlash write."""

from __future__ import annotations

from dataclasses import dataclass

import costmodel
import flashlog
import memguest
from measure import Figures
from memguest import Guest
from serialflash import Runs
from text import group, ms

# The limits the report holds the main build's figures against: bytes read, and instructions
# without the simulator. It asserts none of them.
TARGETS = [
    # command, bytes read, instructions
    ("print one /dev/mtd7", 262144, 1200000),
    ("print all /dev/mtd7", 262144, 1200000),
    ("set /dev/mtd7", 393217, 1900000),
    ("print one /dev/env", 131072, 800000),
    ("print all /dev/env", 131072, 800000),
    ("set /dev/env", 196609, 1500000),
]
# Peak RSS above the one-line program that a command may take, KiB.
RSS_LIMIT = 256

# The columns of figures.tsv.
FIGURE_COLUMNS = ["command", "read", "programmed", "erases", "instructions", "without C library", "ms"]
# The columns of serialflash.tsv: bytes, requests, and milliseconds of the flash alone.
SERIALFLASH_COLUMNS = ["transfer", "image", "read", "read back", "programmed", "erases", "locks", "erase ms",
                       "program ms", "read-back ms", "lock ms", "ms"]

BASELINE = "baseline"   # the one-line program, as the measurements name it
PROBE = "probe"         # read_copies


@dataclass
class Context:
    measured: str           # which tool: its commit, and whether the tree was changed
    variables: int
    records: int
    digest: str
    compiler: str
    machine: str
    rss_runs: int
    aslr_off: bool
    links: list[str]
    main_link: str          # the build the targets and the estimate use
    commands: list[str]


def row(cells: list[str]) -> str:
    """A table row; an empty cell stays empty."""
    return "|" + "|".join(f" {c} " if c else " " for c in cells) + "|"


def verdict(value: int, limit: int) -> str:
    return "met" if value <= limit else "**not met**"


class Report:
    def __init__(self, ctx: Context, figures: dict[tuple[str, str], Figures], guest: Guest, writes: Runs):
        self.ctx, self.fig, self.guest, self.writes = ctx, figures, guest, writes

    def of(self, name: str, link: str | None = None) -> Figures:
        return self.fig[(link or self.ctx.main_link, name)]

    def time_of(self, name: str) -> costmodel.BoardTime:
        f = self.of(name)
        return costmodel.board_time(f.traffic, f.profile.without_simulator)

    # --- figures.tsv ---------------------------------------------------------------------------
    def figure_rows(self) -> list[dict[str, str]]:
        rows = []
        for name in self.ctx.commands:
            f = self.of(name)
            rows.append(dict(zip(FIGURE_COLUMNS, [
                name, str(f.traffic.read), str(f.traffic.programmed), str(f.traffic.erases),
                str(f.profile.without_simulator), str(f.profile.without_its_calls),
                f"{self.time_of(name).total:.3f}"])))
        return rows

    def serialflash_rows(self) -> list[dict[str, str]]:
        rows = []
        for w in self.writes.writes:
            traffic, t = w.traffic, costmodel.write_time(w.traffic)
            rows.append(dict(zip(SERIALFLASH_COLUMNS, [
                w.transfer.name, str(w.transfer.size), str(traffic.read), str(traffic.read_back),
                str(traffic.programmed), str(traffic.erases), str(traffic.chip_locks),
                *(f"{v:.3f}" for v in (t.erase, t.program, t.read_back, t.lock, t.total))])))
        return rows

    # --- The Markdown --------------------------------------------------------------------------
    def markdown(self) -> str:
        parts = [self.head(), self.board_time(), self.flash(), self.instructions(), self.memset_callers(),
                 self.guest_rss(), self.targets(), self.serialflash(), self.cost_model()]
        return "\n\n".join("\n".join(p) for p in parts) + "\n"

    def head(self) -> list[str]:
        c = self.ctx
        return [
            "## Cost of each command on the reference workload",
            "",
            f"Tool: {c.measured}.",
            "",
            f"{c.variables} variables, {c.records} bytes of records, in both copies of /dev/mtd7 (NAND, 128 KiB copies)",
            f"and /dev/env (SPI NOR, 64 KiB copies) on the simulated board (images {c.digest}); Release builds,",
            f"{c.compiler}, {c.machine}. Every run starts from the same copy of the board. Instructions: callgrind,",
            "the whole process with the simulator preloaded, and without the simulator's own functions",
            f"(libflashsim.so). Peak RSS: median of {c.rss_runs} runs {'without' if c.aslr_off else 'with'} "
            "address-space randomisation, beside a one-line",
            "program writing to std::cerr, built and run the same way (simulator preloaded).",
        ]

    def board_time(self) -> list[str]:
        main = self.ctx.main_link
        lines = [
            "### Board time (estimate)",
            "",
            "Milliseconds, by the cost model at the end: flash from the simulator's log of each run, CPU from",
            f"the instructions without the simulator of the {main} build; the last total takes the CPU of",
            "the dynamic link instead.",
            "",
            f"| command | flash read (ms) | program (ms) | erase (ms) | lock/unlock (ms) | CPU (ms) | total, {main} (ms) "
            "| total, dynamic link (ms) | dominated by |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---|",
        ]
        for name in self.ctx.commands:
            t = self.time_of(name)
            total = float(f"{t.total:.3f}")
            dynamic = "-"
            if ("dynamic", name) in self.fig:
                dynamic = ms(total - t.cpu + costmodel.cpu_ms(self.of(name, "dynamic").profile.without_simulator))
            top, share = t.dominant()
            lines.append(f"| {name} | {ms(t.read)} | {ms(t.program)} | {ms(t.erase)} | {ms(t.lock)} | {ms(t.cpu)} "
                         f"| **{ms(total)}** | {dynamic} | {top} ({share:.0f} %) |")
        return lines

    def flash(self) -> list[str]:
        lines = [
            "### Flash traffic",
            "",
            "Bytes and requests from the simulator's log. Lock and unlock requests that reach the chip (a",
            "non-empty range accepted on the NOR), those that do not (empty ranges, refused requests), and",
            "the lock-state queries.",
            "",
            "| command | NAND read (bytes) | NAND programmed (bytes) | NAND erases | NOR read (bytes) "
            "| NOR programmed (bytes) | NOR erases | locks and unlocks reaching the chip | not reaching it "
            "| lock-state queries |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for name in self.ctx.commands:
            t = self.of(name).traffic
            lines.append(f"| {name} | {group(t.nand.read)} | {group(t.nand.programmed)} | {t.nand.erases} "
                         f"| {group(t.nor.read)} | {group(t.nor.programmed)} | {t.nor.erases} "
                         f"| {t.nand.chip_locks + t.nor.chip_locks} | {t.nand.idle_locks + t.nor.idle_locks} "
                         f"| {t.nand.queries + t.nor.queries} |")
        for link in self.ctx.links:
            for name in self.ctx.commands:
                if self.of(name, link).traffic != self.of(name).traffic:
                    lines += ["", f"Note: the flash traffic of {name} differs between the {link} and the "
                              f"{self.ctx.main_link} builds."]
        return lines

    def instructions(self) -> list[str]:
        lines = [
            "### Instructions, memory, system calls",
            "",
            "Instructions of the whole process; without the simulator's own functions (the figure the targets",
            "and the CPU estimate use); without all that runs on the simulator's behalf, C library included",
            "(its allocations, copies and file calls: a lower bound of the tool's own); the memset share:",
            "glibc clears large blocks with `rep stosb`, which callgrind counts as one instruction per byte",
            "(a 128 KiB clear shows as 131 K instructions), where the board takes a fraction of that; the",
            "CPU estimate keeps them, an upper bound. A Release build optimised for size (the default) has",
            "GCC emit some fills as an inline `rep stosb` instead of a call: the erased filler a NAND copy is",
            "written with (124 KiB, Environment::_storeImage, in every save to /dev/mtd7) counts under its",
            "function, not in that column.",
            "",
            "| link | command | instructions | without the simulator | without its C library calls too "
            "| of which memset | peak RSS (KiB) | over the one-line program | system calls |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for link in self.ctx.links:
            base = self.of(BASELINE, link)
            p = base.profile
            lines.append(f"| {link} | one line to std::cerr | {group(p.total)} | {group(p.without_simulator)} "
                         f"| {group(p.without_its_calls)} | {group(p.memset)} | {group(base.rss)} | | |")
            probe = self.of(PROBE, link).rss
            lines.append(f"| {link} | read_copies: the reads of /dev/env's two copies, then that line | | | | "
                         f"| {group(probe)} | {probe - base.rss} KiB | |")
            for name in self.ctx.commands:
                f = self.of(name, link)
                p = f.profile
                over = f.rss - base.rss
                within = f"within {RSS_LIMIT} KiB" if over <= RSS_LIMIT else f"**over {RSS_LIMIT} KiB**"
                lines.append(f"| {link} | {name} | {group(p.total)} | {group(p.without_simulator)} "
                             f"| {group(p.without_its_calls)} | {group(p.memset)} | {group(f.rss)} "
                             f"| {over} KiB, {within} | {group(f.calls)} |")
        return lines

    def memset_callers(self) -> list[str]:
        lines = [
            f"Where the memset instructions come from ({self.ctx.main_link}; caller: instructions (calls), "
            "callers of 1,000",
            "or more. In this tree calloc is called by the simulator alone, for its record of each open device):",
            "",
        ]
        for name in self.ctx.commands:
            callers = self.of(name).profile.callers_of_memset()
            text = "; ".join(f"{c}: {group(n)} ({calls})" for c, n, calls in callers) or "none"
            lines.append(f"- {name}: {text}")
        return lines

    def guest_rss(self) -> list[str]:
        main, guest = self.ctx.main_link, self.guest
        base = self.of(BASELINE).rss
        without = ""
        if not guest.note:
            g = guest.figures
            without = (f" Without the simulator (below) read_copies is "
                       f"{g[memguest.PROBE].peak - g[memguest.BASELINE].peak} KiB above it.")
        lines = [
            "### Peak RSS on the kernel's own drivers (x86-64 guest, fully static, no simulator)",
            "",
            "On the simulated board every command carries the flash simulator: its record of each open",
            "device, its stack frames and the C library's code that its stdio calls touch. read_copies",
            "makes only the flash requests of a print on /dev/env (for each 64 KiB copy: open, MEMGETINFO,",
            "read, close; the same requests as print one /dev/env in the simulator's log) and then writes the",
            f"one line. There ({main}) it peaks {self.of(PROBE).rss - base} KiB above the one-line program, and print one",
            f"/dev/env {self.of('print one /dev/env').rss - base} KiB.{without}",
            "The peak RSS of the simulated board shows the simulator's memory as much as the tool's, so the",
            "same commands are measured on the Linux kernel's own MTD drivers as well, where nothing but the",
            "tool runs in the process.",
            "",
        ]
        if guest.note:
            return lines + [f"Peak RSS on the kernel's drivers: {guest.note}."]
        c = self.ctx
        lines += [
            f"Guest: Linux {guest.kernel} under qemu-system-x86_64, the board of scripts/kernel-tests.sh mtd (mtdram",
            "as the SPI NOR flash with /dev/env on its sectors 6 and 7, nandsim partitions as /dev/mtd7), made",
            f"there by the tool as above ({c.variables} variables set on /dev/mtd7, then copied onto /dev/mtd7 and",
            f"twice onto /dev/env; both copies of each checked). The tool ({c.measured}) and the",
            f"programs of benchmarks/baseline built Release, fully static, with {c.compiler}, stripped. Each",
            f"figure is the median of {c.rss_runs} runs, each from the same flash (put back with erase and dd,",
            "checksums compared), address-space randomisation off, output to /dev/null. Peak RSS: the largest",
            "Rss of /proc/PID/smaps_rollup, sampled at every system call and at exit (tests/kernel/peakrss.c;",
            "resident pages go only in system calls). ru_maxrss is the kernel's own count, for comparison:",
            "this kernel folds a task's page faults into it in batches of 64 and at exit, so it misses a peak",
            "that ends before exit (read_copies unmaps its buffer before it exits). At the peak, the",
            "pages lie in: the executable's code and constants (the kernel maps a file's pages up to 64 KiB at",
            "a time around each fault, so this part moves in such steps), its data, bss and heap, the stack,",
            "and other anonymous mappings (blocks the C library maps on its own), from /proc/PID/smaps.",
            "",
            f"| command | peak RSS (KiB) | over the one-line program | limit {RSS_LIMIT} KiB "
            "| at the peak: code and constants / data and heap / stack / other (KiB) | ru_maxrss (KiB) |",
            "|---|---:|---:|---|---:|---:|",
        ]
        g = guest.figures
        vm_base = g[memguest.BASELINE].peak
        rows = [(memguest.BASELINE, memguest.BASELINE, False),
                (memguest.PROBE, "read_copies: the reads of /dev/env's two copies, then that line", False)]
        rows += [(name, name, True) for name in c.commands]
        for key, label, limited in rows:
            f = g[key]
            over = f"{f.peak - vm_base} KiB" if key != memguest.BASELINE else ""
            limit = ("within" if f.peak - vm_base <= RSS_LIMIT else "**over**") if limited else ""
            parts = f"{group(f.parts[0])} / {f.parts[1]} / {f.parts[2]} / {f.parts[3]}"
            lines.append(row([label, group(f.peak), over, limit, parts, group(f.maxrss)]))
        varied = "; ".join(f"{key}: {' '.join(g[key].runs)}" for key, _, _ in rows
                           if len(set(g[key].runs)) > 1)
        took = f"The guest's part of this report took {guest.seconds} s, beside the runs on the simulated board."
        lines.append("")
        if varied:
            lines.append(f"Runs that differ (peak/ru_maxrss/samples): {varied}. {took}")
        else:
            lines.append(f"Each program gave the same figures in all its runs. {took}")
        return lines

    def targets(self) -> list[str]:
        main = self.ctx.main_link
        lines = [
            f"### Targets ({main}, instructions without the simulator)",
            "",
            "The instruction targets count without the simulator's own functions; the last column counts",
            "without its C library calls too (the simulator reads its lock-mode file and allocates a record",
            "at every request it answers, work the board's kernel does not do in user space).",
            "",
            "| command | bytes read | target | | instructions | target | | without its C library calls too |",
            "|---|---:|---:|---|---:|---:|---|---:|",
        ]
        for name, read_max, instructions_max in TARGETS:
            f = self.of(name)
            read = f.traffic.read
            own, alone = f.profile.without_simulator, f.profile.without_its_calls
            lines.append(f"| {name} | {group(read)} | {group(read_max)} | {verdict(read, read_max)} | {group(own)} "
                         f"| {group(instructions_max)} | {verdict(own, instructions_max)} "
                         f"| {group(alone)}, {verdict(alone, instructions_max)} |")
        f = self.of("set /dev/env")
        written = f.traffic.nor.programmed
        lines += [
            "",
            f"set /dev/env programs {group(written)} bytes; the two images it leaves use {group(f.used)} bytes "
            "(up to the",
            f"last byte of each that is not erased): {verdict(written, f.used)}.",
        ]
        if ("dynamic", BASELINE) in self.fig and ("static-libstdc++", BASELINE) in self.fig:
            extra = (self.of(BASELINE, "dynamic").profile.without_simulator
                     - self.of(BASELINE, "static-libstdc++").profile.without_simulator)
            lines += [
                "",
                "The dynamic link adds the loading of libstdc++ to every command: the one-line program takes",
                f"{group(extra)} instructions more with it ({ms(costmodel.cpu_ms(extra))} ms on the board's CPU). "
                "Where boot time matters,",
                "link libstdc++ statically.",
            ]
        return lines

    def serialflash(self) -> list[str]:
        w = self.writes
        lines = [
            "### Writes of boot images with SerialFlash",
            "",
            "One SerialFlash write per run (tests/kernel/sftransfer.cpp: `sftransfer write REGION FILE`, built",
            f"against the {self.ctx.main_link} build's library), each from a fresh copy of the reference board",
            f"({w.lock_mode} locking, sectors {w.locked} locked); the images are seeded pseudo-random bytes, and each",
            "region was checked to hold its image afterwards. Flash traffic from the simulator's log; the",
            "read-back is every read after the transfer's last write.",
            "",
            "| transfer | NOR erase requests (sectors) | NOR programmed (bytes) | locks and unlocks reaching the chip "
            "| lock-state queries | NOR read (bytes) | of which read-back (bytes) |",
            "|---|---:|---:|---:|---:|---:|---:|",
        ]
        notes = []
        for x in w.writes:
            t = x.traffic.nor
            lines.append(f"| {x.transfer.name} | {t.erases} ({t.erase_units:g}) | {group(t.programmed)} "
                         f"| {t.chip_locks} | {t.queries} | {group(t.read)} | {group(t.read_back)} |")
            if x.traffic.nand != flashlog.ChipTraffic():
                notes.append(f"Note: the {x.transfer.name} write also made NAND requests, costed in its total.")
        lines += ["", *notes, *([""] if notes else []),
                  "Board time by the cost model, of the flash requests alone (the CPU's part, reading the image file",
                  "and comparing, is not counted):",
                  "",
                  "| transfer | image | erase | programming | read-back | locks | total | read-back's share |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        shares, notes, largest = [], [], set()
        for x in w.writes:
            t = costmodel.write_time(x.traffic)
            share = 100 * t.read_back / t.total if t.total > 0 else 0
            shares.append(share)
            size = x.transfer.size
            image = f"{size // 1024} KiB ({group(size)} bytes)" if size % 1024 == 0 else f"{group(size)} bytes"
            lines.append(f"| {x.transfer.name} | {image} | {group(ms(t.erase))} ms | {group(ms(t.program))} ms "
                         f"| {group(ms(t.read_back))} ms | {group(ms(t.lock))} ms | **{group(ms(t.total))} ms** "
                         f"| {share:.1f} % |")
            if t.other_read > 0:
                notes.append(f"The {x.transfer.name} write also reads before its last write: "
                             f"{group(ms(t.other_read))} ms, in its total.")
            parts = {"erase": t.erase, "programming": t.program, "read-back": t.read_back, "locks": t.lock}
            largest.add(max(parts, key=parts.get))
        lines += ["", *notes, *([""] if notes else [])]
        if max(shares, default=0) == 0:
            lines.append("This revision reads nothing back after a write: a write is not checked against the flash.")
            return lines
        lines += [
            "The read-back buys a write checked against the flash: a region that does not hold the image, as",
            "on a chip whose sectors stay locked (write-protect pin asserted) or one that drops bits, is",
            "reported with the first byte that differs (\"Verifying the bootstrap region of /dev/spi_m25p40",
            "failed at byte 4096\") instead of passing for a boot image the board can start from. It takes",
            f"{min(shares):.1f} to {max(shares):.1f} % of a write's board time, where the largest part is the "
            f"{' or the '.join(sorted(largest))}.",
        ]
        return lines

    def cost_model(self) -> list[str]:
        return ["### Cost model", "", "Typical datasheet figures; MB = 10^6 bytes.", "",
                *costmodel.table(), "", *costmodel.RULES]
