"""Runs every benchmark in one process and prints the ratios against NumPy and PyTorch.

    python bench/run.py [--suites bench_ops,...] [--json [DIR]] [--compare FILE [--current FILE]]

--json writes the run to a new file under DIR (bench/results by default): the machine (the
processor's model name, its vector instruction set and matrix/16-bit units), the commit, the
date, and per case zavra's time in every timed round with the other libraries' times and the
ratios. bench/make_performance_page.py makes docs/performance.md from those files.

--compare FILE lists the cases that got slower than in FILE, an earlier result, by more than
the noise of the two runs (the spread of their rounds); with --current the result compared is
an existing file and nothing is run. The exit status is 1 when a case got slower.
"""

import argparse
import datetime
import importlib
import json
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import common  # noqa: E402

SUITES = ["bench_calls", "bench_elementwise", "bench_matmul", "bench_autograd", "bench_tape", "bench_ops",
          "bench_losses", "bench_optim", "bench_threads", "bench_norms", "bench_indexing", "bench_conv",
          "bench_attention", "bench_models"]
RESULTS = os.path.join(HERE, "results")
FORMAT = 1

# The processor's 16-bit matrix units as /proc/cpuinfo names them: the products of
# bfloat16 and float16 tensors run on them where present.
UNIT_FLAGS = ("amx_bf16", "amx_fp16", "avx512_bf16", "avx512_fp16")


def free_threaded():
    return hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled()


def machine():
    """Processor model name, widest vector instruction set and matrix/16-bit units, from
    /proc/cpuinfo (Linux); what this process's zavra chose to run on them; the core count."""
    name, flags = platform.processor() or platform.machine(), set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name":
                    name = value.strip()
                elif key == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    isa = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else platform.machine()
    info = {"processor": name, "isa": isa, "units": [u for u in UNIT_FLAGS if u in flags], "cores": os.cpu_count()}
    try:
        import zavra_core

        info["kernels"] = zavra_core._kernels
        info["matmul_units"] = list(zavra_core._matmul_units())
    except (ImportError, AttributeError):
        pass
    return info


def commit():
    """The commit checked out (with "-dirty" when tracked files differ from it), or "unknown"."""
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout.strip()

    try:
        head = git("rev-parse", "HEAD")
        dirty = git("status", "--porcelain", "--untracked-files=no", "--", ".", ":(exclude)bench/results")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("-dirty" if dirty else "")


def versions():
    found = {"python": platform.python_version() + (" free-threaded" if free_threaded() else "")}
    for module in ("numpy", "torch"):
        try:
            found[module] = importlib.import_module(module).__version__
        except ImportError:
            pass
    return found


def slug(info):
    words = re.sub(r"\((r|tm)\)", "", info["processor"].lower())
    words = re.sub(r"[^a-z0-9]+", "-", words).strip("-")
    return "-".join([words or "unknown", info["isa"], *info["units"]])


def write_result(directory, cases, load):
    now = datetime.datetime.now(datetime.timezone.utc)
    info, head = machine(), commit()
    result = {"format": FORMAT, "machine": info, "commit": head, "date": now.isoformat(timespec="seconds"),
              "versions": versions(), "load_average": load, "cases": cases}
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"{now:%Y-%m-%dT%H%M%SZ}-{head[:7]}-{slug(info)}.json")
    with open(path, "w") as f:
        f.write(dumps(result))
    return path


def _rounded(value):
    """Figures to 5 significant digits: the runs' noise is far larger."""
    if isinstance(value, float):
        return float(f"{value:.5g}")
    if isinstance(value, dict):
        return {k: _rounded(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_rounded(v) for v in value]
    return value


def dumps(result):
    """A result as JSON with one line per case, so that files read and diff by case."""
    lines = [json.dumps({k: _rounded(v) for k, v in result.items() if k != "cases"}, indent=1)[:-2] + ","]
    cases = [json.dumps(_rounded(case)) for case in result["cases"]]
    lines.append(' "cases": [\n  ' + ",\n  ".join(cases) + "\n ]\n}\n")
    return "\n".join(lines)


def load_result(path):
    with open(path) as f:
        result = json.load(f)
    if not isinstance(result, dict) or not isinstance(result.get("cases"), list):
        raise ValueError(f"{path}: not a benchmark result (no list of cases)")
    return result


def spread(case):
    """Relative noise of a case: how far its median round lies above its best (0 for one round)."""
    rounds = sorted(case.get("rounds") or [])
    if len(rounds) < 2 or rounds[0] <= 0:
        return 0.0
    middle = len(rounds) // 2
    median = rounds[middle] if len(rounds) % 2 else (rounds[middle - 1] + rounds[middle]) / 2
    return median / rounds[0] - 1.0


def slower_cases(before, after):
    """(suite, name, seconds before, after, change, noise) for every case timed in both
    results whose best time grew by more than the two runs' spreads together. Cases
    without rounds (figures taken over from elsewhere) have no spread and are left out."""
    earlier = {(c["suite"], c["name"]): c for c in before["cases"] if c.get("rounds")}
    slower = []
    for case in after["cases"]:
        old = earlier.get((case["suite"], case["name"]))
        if old is None or not case.get("rounds"):
            continue
        change = case["seconds"] / old["seconds"] - 1.0
        noise = spread(old) + spread(case)
        if change > noise:
            slower.append((case["suite"], case["name"], old["seconds"], case["seconds"], change, noise))
    return slower


def machine_name(result):
    m = result.get("machine", {})
    return f"{m.get('processor', '?')} ({m.get('isa', '?')}; units: {', '.join(m.get('units', [])) or 'none'})"


def compare(before_path, after):
    before = load_result(before_path)
    if machine_name(before) != machine_name(after):
        print(f"note: {before_path} was measured on {machine_name(before)}, this result on {machine_name(after)}")
    slower = slower_cases(before, after)
    both = {(c["suite"], c["name"]) for c in before["cases"] if c.get("rounds")}
    timed = sum(1 for c in after["cases"] if c.get("rounds") and (c["suite"], c["name"]) in both)
    print(f"== against {os.path.basename(before_path)} (commit {before.get('commit', '?')[:10]}, "
          f"{before.get('date', '?')}): {len(slower)} of {timed} cases slower beyond the noise ==")
    for suite, name, old, new, change, noise in slower:
        print(f"  {suite}: {name}: {common.fmt_time(old).strip()} -> {common.fmt_time(new).strip()} "
              f"(+{change:.0%}, noise {noise:.0%})")
    return slower


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suites", help="comma-separated suites to run (default: all)")
    parser.add_argument("--json", nargs="?", const=RESULTS, metavar="DIR",
                        help=f"write the run to a new JSON file in DIR (default {os.path.relpath(RESULTS)})")
    parser.add_argument("--compare", metavar="FILE", help="list the cases slower than in this earlier result")
    parser.add_argument("--current", metavar="FILE", help="with --compare: compare this result instead of running")
    args = parser.parse_args(argv)
    if args.current and not args.compare:
        parser.error("--current needs --compare")

    if args.current:
        after = load_result(args.current)
    else:
        suites = args.suites.split(",") if args.suites else SUITES
        unknown = [s for s in suites if s not in SUITES]
        if unknown:
            parser.error(f"unknown suites {', '.join(unknown)}; known: {', '.join(SUITES)}")
        load_before = os.getloadavg()[0]
        for name in suites:
            print(f"== {name} ==")
            common.begin_suite(name + (" (free-threaded)" if free_threaded() else ""))
            importlib.import_module(name).main()
            print()
        after = {"machine": machine(), "cases": list(common.RECORDS)}
        if args.json:
            path = write_result(args.json, after["cases"], [load_before, os.getloadavg()[0]])
            print(f"result written to {os.path.relpath(path)}")
    if args.compare:
        return 1 if compare(args.compare, after) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
