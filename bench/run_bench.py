#!/usr/bin/env python3
"""Times quillmere-cli against `sort -u`, `mawk '!a[$0]++'` and the literal run.

Generates the inputs with build/bench/gen_lines, runs every command on every input in turn
(round-robin, so machine noise spreads over all of them) and prints a Markdown table of
median wall times and peak memory. See bench/README.md.
"""

import argparse
import filecmp
import itertools
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import corpora

ROOT = Path(__file__).resolve().parent.parent
RESULT_FILES = ("过滤重复.txt", "出现过重复.txt", "未出现过重复.txt")
DISTINCT_FILE = RESULT_FILES[0]
LITERAL_LINES = 100_000  # the literal run is quadratic: only mixed-100k gets it
# Inputs shaped like real files, and gen_lines mixed: run at every size of --sizes, except
# that the four single kinds stop at 1M lines (real mixes them all).
TYPICAL = ("mixed", "real", "log", "prose", "url", "cjk")
SINGLE_KIND_MAX = 1_000_000
# --large adds these: minutes each, never in CI. About 2.8 GB each at the top.
LARGE = (("mixed", 50_000_000), ("mixed", 120_000_000), ("real", 40_000_000))
# name -> (gen_lines kind, count, lines in the file)
ADVERSARIAL = {
    "prefix": ("prefix", 1_000_000, 1_000_000),
    "runs": ("runs", 10_000, 10_000),
    "oneline": ("oneline", 50_000_000, 1),
    "tail": ("tail", 1_000_000, 1_000_000),
    "ab": ("ab", 1_000_000, 1_000_000),
    "prefixes": ("prefixes", 10_000, 10_000),
    "short": ("short", 10_000_000, 10_000_000),
}
COMMANDS = ("quillmere", "sort", "mawk", "literal")
CHUNK = 1 << 20


def log(message):
    print(message, file=sys.stderr, flush=True)


def short_count(n):
    for unit, size in (("M", 1_000_000), ("k", 1_000)):
        if n >= size and n % size == 0:
            return f"{n // size}{unit}"
    return str(n)


def parse_sizes(text):
    sizes = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        try:
            value = float(item)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {item!r}")
        if value < 1 or value != int(value):
            raise argparse.ArgumentTypeError(f"not a positive whole number: {item!r}")
        sizes.append(int(value))
    return sizes


def parse_adversarial(text):
    names = [name.strip() for name in text.split(",") if name.strip()]
    if names == ["none"]:
        return []
    unknown = [name for name in names if name not in ADVERSARIAL]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown input {', '.join(unknown)} (choose from {', '.join(ADVERSARIAL)} or none)")
    return names


def parse_kinds(text):
    names = [name.strip() for name in text.split(",") if name.strip()]
    if names == ["none"]:
        return []
    unknown = [name for name in names if name not in TYPICAL]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown kind {', '.join(unknown)} (choose from {', '.join(TYPICAL)} or none)")
    return names


def parse_corpora(text):
    names = [name.strip() for name in text.split(",") if name.strip()]
    if names == ["none"]:
        return []
    unknown = [name for name in names if name not in corpora.CORPORA]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown corpus {', '.join(unknown)} (choose from {', '.join(corpora.CORPORA)} "
            "or none)")
    return names


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Benchmark quillmere-cli against sort -u, mawk and the literal run.",
        epilog="Example: python3 bench/run_bench.py --sizes 1e5,1e6 --repeats 3 --json out.json")
    parser.add_argument("--sizes", type=parse_sizes, default=None,
                        help="line counts of the typical inputs (default 1e5,1e6,1e7)")
    parser.add_argument("--kinds", type=parse_kinds, default=list(TYPICAL), metavar="LIST",
                        help=f"typical kinds to run: any of {','.join(TYPICAL)}, or none "
                             "(default all)")
    parser.add_argument("--adversarial", type=parse_adversarial, default=None,
                        metavar="LIST",
                        help=f"hostile inputs: any of {','.join(ADVERSARIAL)}, or none "
                             "(default all)")
    parser.add_argument("--large", action="store_true",
                        help="also 50M and 120M lines of mixed and 40M lines of real "
                             "(about 2.8 GB each at the top; takes long)")
    parser.add_argument("--corpora", type=parse_corpora, default=[], metavar="LIST",
                        help="real text from Debian packages, made on first use (minutes; "
                             f"never in CI): any of {','.join(corpora.CORPORA)}")
    parser.add_argument("--repeats", type=int, default=None, metavar="K",
                        help="timed runs of each command on each input "
                             "(default 5, 3 for inputs of 10M lines or more)")
    parser.add_argument("--quick", action="store_true",
                        help="only the 100k and 1M inputs, 3 repeats")
    parser.add_argument("--mawk-max-lines", type=parse_sizes, default=None, metavar="N",
                        help="run mawk only on inputs of at most N lines (it is slow and "
                             "large on the biggest ones)")
    parser.add_argument("--no-literal", action="store_true",
                        help="skip the literal run (about 15 s a run on the 100k input)")
    parser.add_argument("--data", type=Path, default=ROOT / "bench" / "data",
                        help="scratch directory for inputs and outputs (default bench/data)")
    parser.add_argument("--build", type=Path, default=ROOT / "build",
                        help="build directory holding cli/ and bench/ (default build)")
    parser.add_argument("--seed", type=int, default=1, help="generator seed (default 1)")
    parser.add_argument("--regen", action="store_true",
                        help="generate the inputs again even if they exist")
    parser.add_argument("--json", type=Path, metavar="FILE",
                        help="also write every sample as JSON to FILE")
    args = parser.parse_args(argv)
    if args.sizes is None:
        args.sizes = [100_000, 1_000_000] if args.quick else [100_000, 1_000_000, 10_000_000]
    if args.adversarial is None:
        args.adversarial = [] if args.quick else list(ADVERSARIAL)
    if args.repeats is None and args.quick:
        args.repeats = 3
    if args.repeats is not None and args.repeats < 1:
        parser.error("--repeats must be at least 1")
    return args


class Input:
    def __init__(self, name, kind, count, lines, seed, data):
        self.name = name
        self.kind = kind
        self.count = count
        self.lines = lines
        self.seed = seed
        stem = f"{kind}-{count}-s{seed}"
        self.crlf = data / f"{stem}.txt"
        self.lf = data / f"{stem}.lf.txt"
        self.corpus = False

    @property
    def size(self):
        return self.crlf.stat().st_size


class Corpus(Input):
    """A real text with LF ends, read as it is by every command."""

    def __init__(self, name, path):
        self.name = name
        self.kind = "corpus"
        self.count = self.lines = corpora.count_lines(path)
        self.seed = None
        self.crlf = self.lf = path
        self.corpus = True


def make_inputs(args):
    inputs = [Input(f"{kind}-{short_count(n)}", kind, n, n, args.seed, args.data)
              for kind in args.kinds for n in args.sizes
              if kind in ("mixed", "real") or n <= SINGLE_KIND_MAX]
    if args.large:
        inputs += [Input(f"{kind}-{short_count(n)}", kind, n, n, args.seed, args.data)
                   for kind, n in LARGE if kind in args.kinds]
    for name in args.adversarial:
        kind, count, lines = ADVERSARIAL[name]
        inputs.append(Input(f"{name}-{short_count(count)}", kind, count, lines, args.seed,
                            args.data))
    return inputs


def generate(item, gen_lines, force):
    gen_time = gen_lines.stat().st_mtime
    if (not force and item.crlf.exists() and item.lf.exists()
            and min(item.crlf.stat().st_mtime, item.lf.stat().st_mtime) >= gen_time):
        return
    log(f"generating {item.name} ...")
    started = time.perf_counter()
    # Written under other names first, so an interrupted run never leaves a partial input.
    crlf_part = item.crlf.with_name(item.crlf.name + ".part")
    lf_part = item.lf.with_name(item.lf.name + ".part")
    subprocess.run([str(gen_lines), item.kind, "--count", str(item.count), "--seed",
                    str(item.seed), "--out", str(crlf_part), "--lf-out", str(lf_part)],
                   check=True)
    os.replace(crlf_part, item.crlf)
    os.replace(lf_part, item.lf)
    log(f"generated {item.name}: {item.size / 1e6:.1f} MB in "
        f"{time.perf_counter() - started:.1f} s")


def warm(path):
    # Chunked: an input can be larger than the memory left.
    with open(path, "rb") as f:
        while f.read(CHUNK):
            pass


# Runs the timed commands. A child's ru_maxrss never reads below its parent's own peak (fork
# and exec keep it), and this script's peak grows with the checks it makes. So the commands are
# started by a small process of their own, started before anything is read: its peak, a few
# MiB, is the floor of every figure.
SPAWNER = r"""
import json, os, resource, subprocess, sys, time
for request in sys.stdin:
    argv, stdout_path, stderr_path, env = json.loads(request)
    floor = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        started = time.perf_counter()
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=env)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
    print(json.dumps([os.waitstatus_to_exitcode(status), wall, usage.ru_maxrss, floor]),
          flush=True)
"""


class Spawner:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", SPAWNER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def run(self, argv, stdout_path, stderr_path, env):
        """Runs argv; returns (exit status, wall seconds, peak RSS in KiB, floor in KiB)."""
        request = [list(map(str, argv)), str(stdout_path), str(stderr_path), env]
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return tuple(json.loads(self.process.stdout.readline()))

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def command_line(name, item, tools, workdir):
    """argv and stdout file of command `name` on `item`, writing into `workdir`."""
    if name == "quillmere":
        newline = ["--newline=lf"] if item.corpus else []
        return [tools["quillmere"], *newline, str(item.crlf), "--out-dir", str(workdir)], \
            os.devnull
    if name == "literal":
        return [tools["literal"], str(item.crlf), "--out-dir", str(workdir)], os.devnull
    if name == "sort":
        return [tools["sort"], "-u", "-T", str(workdir), str(item.lf)], workdir / "out.txt"
    return [tools["mawk"], "!a[$0]++", str(item.lf)], workdir / "out.txt"


def same_lines(crlf_path, lf_path, ends=b"\r\n"):
    """True when the lines of crlf_path (`ends` ends) are those of lf_path (LF ends) without
    its blank line, which the result files never hold; read in chunks."""
    def lines(path, end):
        with open(path, "rb") as f:
            rest = b""
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                pieces = (rest + chunk).split(end)
                rest = pieces.pop()
                yield from pieces
            if rest:
                yield rest

    mawk_lines = (line for line in lines(lf_path, b"\n") if line)
    return all(mine == theirs for mine, theirs in
               itertools.zip_longest(lines(crlf_path, ends), mawk_lines))


def check_outputs(workdirs, corpus=False):
    """Compares the first repetition's outputs; returns {check name: 'OK' | 'MISMATCH'}."""
    checks = {}
    quill = workdirs.get("quillmere")
    if quill is None:
        return checks
    if "literal" in workdirs:
        literal = workdirs["literal"]
        # A file that got no record does not exist: both must agree on that too.
        same = all((quill / f).exists() == (literal / f).exists()
                   and (not (quill / f).exists()
                        or filecmp.cmp(quill / f, literal / f, shallow=False))
                   for f in RESULT_FILES)
        checks["literal"] = "OK" if same else "MISMATCH"
    if "mawk" in workdirs and (quill / DISTINCT_FILE).exists():
        # Generated lines hold no CR, so mawk keeps the same lines in the same order, and one
        # blank line, which the result files never hold.
        same = same_lines(quill / DISTINCT_FILE, workdirs["mawk"] / "out.txt",
                          b"\n" if corpus else b"\r\n")
        checks["mawk"] = "OK" if same else "MISMATCH"
    elif "sort" in workdirs and (quill / DISTINCT_FILE).exists():
        checks["sort"] = "OK" if same_set(quill / DISTINCT_FILE, workdirs["sort"] / "out.txt",
                                          corpus) else "MISMATCH"
    return checks


def same_set(crlf_path, sorted_path, lf_ends=False):
    """True when the lines of crlf_path (CR LF ends, or LF), sorted, are those of sorted_path
    (sort -u output, LF ends) without its blank line; for inputs too large for mawk."""
    ours = crlf_path.with_name("sorted.txt")
    env = dict(os.environ, LC_ALL="C")
    with open(crlf_path, "rb") as source, open(ours, "wb") as out:
        # Generated lines hold no CR of their own: dropping every CR leaves LF ends. A corpus
        # is written with LF ends already, and its lines may hold a CR.
        strip = subprocess.Popen(["cat"] if lf_ends else ["tr", "-d", "\\r"], stdin=source,
                                 stdout=subprocess.PIPE)
        subprocess.run(["sort", "-T", str(crlf_path.parent)], stdin=strip.stdout, stdout=out,
                       env=env, check=True)
        strip.stdout.close()
        strip.wait()
    with open(sorted_path, "rb") as theirs, open(ours, "rb") as mine:
        lines = (line for line in theirs if line != b"\n")
        same = all(a == b for a, b in itertools.zip_longest(mine, lines))
    ours.unlink()
    return same


def bench_input(item, commands, repeats, tools, args, spawner):
    warm(item.crlf)
    warm(item.lf)
    env = dict(os.environ, LC_ALL="C")
    samples = {name: {"wall_s": [], "maxrss_kib": [], "floor_kib": [], "failed": None}
               for name in commands}
    checks = {}
    for rep in range(repeats):
        # Each repetition starts one command later, so none always runs first.
        order = commands[rep % len(commands):] + commands[:rep % len(commands)]
        workdirs = {}
        try:
            for name in order:
                workdir = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=args.data))
                workdirs[name] = workdir
                argv, stdout_path = command_line(name, item, tools, workdir)
                # Beside the work directory: the out-dir must start empty.
                stderr_path = Path(f"{workdir}.stderr")
                status, wall, maxrss, floor = spawner.run(argv, stdout_path, stderr_path, env)
                stderr_text = stderr_path.read_text(errors="replace")
                stderr_path.unlink()
                if status != 0:
                    samples[name]["failed"] = f"exit {status}: {stderr_text.strip()[-300:]}"
                    log(f"[{item.name}] {name} FAILED ({status}): {stderr_text.strip()[-300:]}")
                    continue
                samples[name]["wall_s"].append(wall)
                samples[name]["maxrss_kib"].append(maxrss)
                samples[name]["floor_kib"].append(floor)
                log(f"[{item.name}] rep {rep + 1}/{repeats} {name}: {wall:.3f} s, "
                    f"{maxrss / 1024:.1f} MiB")
                if rep > 0:
                    shutil.rmtree(workdir)
                    del workdirs[name]
            if rep == 0:
                checks = check_outputs({n: d for n, d in workdirs.items()
                                        if samples[n]["failed"] is None}, item.corpus)
                for check, verdict in checks.items():
                    log(f"[{item.name}] check quillmere vs {check}: {verdict}")
        finally:
            for workdir in workdirs.values():
                shutil.rmtree(workdir, ignore_errors=True)
    return samples, checks


def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=3):
    if value is None:
        return "n/a"
    text = f"{value:.{digits}g}"
    # 999.99 rounds to "1e+03" with 3 digits.
    return f"{value:.0f}" if value >= 10 ** digits or (value >= 1 and "e" in text) else text


def ratio(a, b):
    return a / b if a is not None and b else None


def table(rows):
    header = ["input", "lines", "MB", "quillmere s", "ns/B", "quillmere peak MB", "mem B/B",
              "sort -u s", "mawk s", "literal s", "quillmere/sort", "quillmere/mawk",
              "literal/quillmere", "check"]
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i == 0 else "--:" for i in range(len(header))) + "|"]
    for row in rows:
        med = {name: median(row["samples"][name]["wall_s"]) if name in row["samples"] else None
               for name in COMMANDS}
        peak_kib = median(row["samples"]["quillmere"]["maxrss_kib"])
        floor_kib = max(row["samples"]["quillmere"]["floor_kib"], default=0)
        peak = None if peak_kib is None else peak_kib * 1024
        peak_text = fmt(None if peak is None else peak / 1e6)
        if peak_kib is not None and peak_kib <= floor_kib:
            peak_text = "≤ " + peak_text  # at the spawner's floor (see SPAWNER)
        failed = [n for n, s in row["samples"].items() if s["failed"]]
        verdicts = [f"{v} ({k})" if v != "OK" else v for k, v in row["checks"].items()]
        check = ", ".join(sorted(set(verdicts))) if verdicts else "–"
        if failed:
            check += "; failed: " + ", ".join(failed)
        cells = [row["name"], f"{row['lines']:,}", fmt(row["bytes"] / 1e6), fmt(med["quillmere"]),
                 fmt(None if med["quillmere"] is None else med["quillmere"] * 1e9 / row["bytes"]),
                 peak_text, fmt(None if peak is None else peak / row["bytes"]),
                 fmt(med["sort"]), fmt(med["mawk"]),
                 fmt(med["literal"]) if "literal" in row["samples"] else "–",
                 fmt(ratio(med["quillmere"], med["sort"])),
                 fmt(ratio(med["quillmere"], med["mawk"])),
                 fmt(ratio(med["literal"], med["quillmere"])) if "literal" in row["samples"]
                 else "–",
                 check]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def find_tools(args):
    tools = {
        "quillmere": args.build / "cli" / "quillmere-cli",
        "literal": args.build / "bench" / "literal_cli",
        "gen_lines": args.build / "bench" / "gen_lines",
        "memory_probe": args.build / "bench" / "memory_probe",
    }
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"run_bench.py: {path} is missing: build first "
                     f"(bash tools/quillmere.sh bench does)")
    for name in ("sort", "mawk"):
        path = shutil.which(name)
        if path is None:
            sys.exit(f"run_bench.py: {name} is not installed")
        tools[name] = Path(path)
    return {name: str(path) for name, path in tools.items()}


def memory_profile(tools):
    """What loads at random and fresh pages cost here: the large inputs' cost per byte
    against the 1M inputs' depends on it (bench/README.md)."""
    log("probing the machine's memory")
    try:
        result = subprocess.run([tools["memory_probe"], "1024"], capture_output=True,
                                text=True, timeout=300)
        return result.stdout.splitlines()
    except (OSError, subprocess.SubprocessError) as error:
        return [f"memory probe failed: {error}"]


def version(argv):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (result.stdout or result.stderr).splitlines()[0].strip()
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def main(argv):
    args = parse_args(argv)
    spawner = Spawner()
    args.data = args.data.resolve()
    args.build = args.build.resolve()
    tools = find_tools(args)
    args.data.mkdir(parents=True, exist_ok=True)
    inputs = make_inputs(args)
    for item in inputs:
        generate(item, Path(tools["gen_lines"]), args.regen)
    for name in args.corpora:
        inputs.append(Corpus(name, corpora.make(name, args.data, log)))

    memory = memory_profile(tools) if args.large else []
    rows = []
    started = time.perf_counter()
    for item in inputs:
        commands = ["quillmere", "sort"]
        if args.mawk_max_lines is None or item.lines <= args.mawk_max_lines[0]:
            commands.append("mawk")
        if item.kind == "mixed" and item.count == LITERAL_LINES and not args.no_literal:
            commands.append("literal")
        repeats = args.repeats or (3 if item.lines >= 10_000_000 else 5)
        samples, checks = bench_input(item, commands, repeats, tools, args, spawner)
        rows.append({"name": item.name, "kind": item.kind, "count": item.count,
                     "lines": item.lines, "bytes": item.size, "repeats": repeats,
                     "file": str(item.crlf), "samples": samples, "checks": checks})
    elapsed = time.perf_counter() - started
    spawner.close()

    command = shlex.join(["python3", os.path.relpath(sys.argv[0])] + argv)
    nproc = len(os.sched_getaffinity(0))
    print(f"command: {command}")
    print(f"nproc: {nproc}")
    print(f"sort: {version([tools['sort'], '--version'])}; "
          f"mawk: {version([tools['mawk'], '-W', 'version'])}")
    repeats = ", ".join(sorted({str(row["repeats"]) for row in rows}))
    print(f"medians of {repeats} interleaved runs per command; timed part took {elapsed:.0f} s")
    for line in memory:
        print(f"memory: {line}")
    print()
    print(table(rows))
    print()
    names = {"literal": "literal run (all three files)", "mawk": "mawk (过滤重复.txt)",
             "sort": "sort -u (过滤重复.txt, as a set)"}
    for row in rows:
        for check, verdict in row["checks"].items():
            print(f"check {row['name']}: quillmere-cli = {names[check]}: {verdict}")
    if args.json:
        report = {"command": command, "nproc": nproc, "timed_seconds": elapsed, "inputs": rows}
        if memory:
            report["memory"] = memory
        args.json.write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
        print(f"\nwrote {args.json}")
    mismatch = any(v != "OK" for row in rows for v in row["checks"].values())
    failed = any(s["failed"] for row in rows for s in row["samples"].values())
    return 1 if mismatch or failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
