"""The sources measured and their builds.

The tool and the simulator come from the working tree or from a revision REV, checked out in a
temporary git worktree under the build folder (so that a revision is measured on the simulator it
was tested with); the workload, the baseline programs and these scripts always come from the
working tree, so that both sides of a comparison are measured alike. Every build is Release, as
the board ships it; the baseline programs (benchmarks/baseline) are built with the tool's compiler
and link mode.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess

from common import fatal, show

JOBS = 2


def _git(*args: str, cwd: str | None = None) -> str:
    r = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def short_commit(revision: str) -> str:
    commit = _git("rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")
    return _git("rev-parse", "--short", commit) if commit else ""


class Sources:
    """Where the tool is built from (tool_src), where its builds and runs go (tool_dir), and how
    the report names it (measured)."""

    def __init__(self, root: str, out_dir: str, rev: str, report: str):
        self.root, self.worktree = root, ""
        if rev:
            commit = _git("rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}") or fatal(f"{rev} is not a revision")
            short = _git("rev-parse", "--short", commit)
            self.worktree = os.path.join(out_dir, f"src-{short}")
            shutil.rmtree(self.worktree, ignore_errors=True)
            _git("worktree", "prune")
            log = os.path.join(out_dir, "worktree.log")
            with open(log, "wb") as f:
                added = subprocess.run(["git", "worktree", "add", "--detach", self.worktree, commit], stdout=f,
                                       stderr=subprocess.STDOUT, check=False).returncode == 0
            if not added:
                show(log)
                self.worktree = ""
                fatal(f"no worktree of {rev}")
            self.tool_src = self.worktree
            self.tool_dir = os.path.join(out_dir, f"rev-{short}")
            self.measured = f'{short}, "{_git("log", "-1", "--format=%s", commit)}"'
        else:
            self.tool_src = root
            self.tool_dir = out_dir
            # The report being rewritten does not make the tree measured another one.
            self.measured = _git("rev-parse", "--short", "HEAD") or "this tree"
            mine = report[len(root) + 1:] if report.startswith(root + "/") else report
            if _git("status", "--porcelain", "--untracked-files=no", "--", ".", f":(exclude){mine}"):
                self.measured += " with uncommitted changes"
            self.measured += " (working tree)"
        os.makedirs(self.tool_dir, exist_ok=True)

    def close(self) -> None:
        if self.worktree:
            if subprocess.run(["git", "-C", self.root, "worktree", "remove", "--force", self.worktree],
                              capture_output=True, check=False).returncode != 0:
                shutil.rmtree(self.worktree, ignore_errors=True)
            subprocess.run(["git", "-C", self.root, "worktree", "prune"], capture_output=True, check=False)
            self.worktree = ""


def _logged(command: list[str], log: str, append: bool = False) -> bool:
    with open(log, "ab" if append else "wb") as f:
        return subprocess.run(command, stdout=f, stderr=subprocess.STDOUT, check=False).returncode == 0


def _tool(src: str, folder: str, link: str) -> None:
    """The tool and the simulator of SRC, built in FOLDER with the link mode LINK."""
    configure = [
        "cmake", "-S", src, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", f"-DBOOTVARCTL_LINK={link}",
        "-DBOOTVARCTL_WERROR=ON"]
    if not _logged(configure, f"{folder}.configure.log"):
        show(f"{folder}.configure.log")
        fatal(f"configuring {folder} failed")
    if not _logged(["cmake", "--build", folder, "-j", str(JOBS), "--target", "bootvarctl", "flashsim"],
                   f"{folder}.build.log"):
        show(f"{folder}.build.log")
        fatal(f"building {folder} failed")


def compiler_of(folder: str) -> tuple[str, str]:
    """The C++ compiler of a configured build folder, and its name and version for the report."""
    with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8") as f:
        m = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=(.*)$", f.read(), re.M)
    compiler = m.group(1) if m else "c++"
    version = subprocess.run([compiler, "-dumpfullversion"], capture_output=True, text=True, check=False)
    return compiler, f"{os.path.basename(compiler)} {version.stdout.strip() if version.returncode == 0 else ''}"


def build_all(root: str, sources: Sources, out_dir: str, links: list[str]) -> str:
    """Builds the tool, the simulator and the baseline programs for each link mode; returns the
    compiler's name and version."""
    described = ""
    for link in links:
        folder = os.path.join(sources.tool_dir, link)
        _tool(sources.tool_src, folder, link)
        compiler, described = compiler_of(folder)
        baseline = os.path.join(out_dir, f"baseline-{link}")
        log = f"{baseline}.log"
        if not (_logged(["cmake", "-S", os.path.join(root, "benchmarks", "baseline"), "-B", baseline,
                         "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_CXX_COMPILER={compiler}",
                         f"-DBOOTVARCTL_LINK={link}"], log)
                and _logged(["cmake", "--build", baseline], log, append=True)):
            show(log)
            fatal("building the one-line program failed")
    return described
