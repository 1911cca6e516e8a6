"""Instructions of a callgrind profile (one event, Ir), split by who ran them.

In the profile every cost line belongs to the function of the last "fn=" (in the object of the last
"ob="), as that function's own cost, unless it follows a "calls=" line: then it is the inclusive
cost of that call, to the function of the last "cfn=" in the object of the last "cob=" (the
caller's own object when the call has no "cob="). Names are compressed: the first "(N) name"
defines N, a later "(N)" alone refers to it.
"""

from __future__ import annotations

import re
from collections import defaultdict
from dataclasses import dataclass, field

SIMULATOR = re.compile(r"libflashsim\.so$")
MEMSET = "memset"
# Callers of memset below this many instructions are left out of the list.
CALLER_FLOOR = 1000

_NAME = re.compile(r"\((\d+)\)(?: (.*))?$")


@dataclass
class Profile:
    total: int = 0        # the whole process (the profile's summary)
    simulator: int = 0    # the own cost of the functions of libflashsim.so
    on_behalf: int = 0    # the inclusive cost of the calls into libflashsim.so from other objects:
                          # the simulator's own and the C library's work it asks for
    memset: int = 0       # the own cost of the functions whose name holds "memset"
    # caller of memset (outside it) -> [inclusive instructions of its memset calls, calls]
    memset_callers: dict = field(default_factory=lambda: defaultdict(lambda: [0, 0]))

    @property
    def without_simulator(self) -> int:
        return self.total - self.simulator

    @property
    def without_its_calls(self) -> int:
        return self.total - self.on_behalf

    def callers_of_memset(self) -> list[tuple[str, int, int]]:
        """(caller, instructions, calls) of memset, the largest first, from CALLER_FLOOR on."""
        rows = [(name, cost, calls) for name, (cost, calls) in self.memset_callers.items()
                if cost >= CALLER_FLOOR]
        return sorted(rows, key=lambda r: (r[1], f"{r[0]}: {r[1]:,} ({r[2]})"), reverse=True)


def _caller(function: str, in_simulator: bool) -> str:
    name = function.replace("(anonymous namespace)::", "").split("(", 1)[0]
    return name + " (simulator)" if in_simulator else name


def parse(path: str) -> Profile:
    p = Profile()
    objects: dict[str, str] = {}
    functions: dict[str, str] = {}

    def ref(text: str, names: dict[str, str]) -> str:
        m = _NAME.match(text)
        if not m:
            names.setdefault(text, text)
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return m.group(1)

    def in_simulator(obj: str) -> bool:
        return bool(SIMULATOR.search(objects.get(obj, "")))

    own_by_object: dict[str, int] = defaultdict(int)
    own_by_function: dict[str, int] = defaultdict(int)
    ob = cob = fn = cfn = ""
    call = False
    calls = 0
    with open(path, encoding="utf-8", errors="replace") as profile:
        for line in profile:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                ob = cob = ref(line[3:], objects)
            elif line.startswith("fn="):
                fn = ref(line[3:], functions)
                cob = ob
            elif line.startswith("cob="):
                cob = ref(line[4:], objects)
            elif line.startswith("cfn="):
                cfn = ref(line[4:], functions)
            elif line.startswith("calls="):
                call = True
                calls = int(line[6:].split()[0])
            elif line[:1] in "0123456789+-*" and line:
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if call:
                    if in_simulator(cob) and not in_simulator(ob):
                        p.on_behalf += cost
                    caller = functions.get(fn, "")
                    if MEMSET in functions.get(cfn, "") and MEMSET not in caller:
                        entry = p.memset_callers[_caller(caller, in_simulator(ob))]
                        entry[0] += cost
                        entry[1] += calls
                    call = False
                    cob = ob
                else:
                    own_by_object[ob] += cost
                    own_by_function[fn] += cost
            elif line.startswith("summary:"):
                p.total = int(line.split()[1])
    p.simulator = sum(c for o, c in own_by_object.items() if in_simulator(o))
    p.memset = sum(c for f, c in own_by_function.items() if MEMSET in functions.get(f, ""))
    return p
