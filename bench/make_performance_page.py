"""Makes docs/performance.md from the result files in bench/results (written by bench/run.py --json).

    python bench/make_performance_page.py            # rewrites docs/performance.md
    python bench/make_performance_page.py --check    # exit status 1 when the page is out of date

For every machine (processor model, vector instruction set, matrix/16-bit units) the page shows,
per benchmark suite, the latest result that has it, headed by the processor, the date and the
commit measured. The page is made from the files alone, so the same files always make the same page.
"""

import argparse
import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
PAGE = os.path.join(os.path.dirname(HERE), "docs", "performance.md")

# Suites in the order bench/run.py runs them, what each measures and how to read its table.
SUITES = {
    "bench_elementwise": ("Element-wise operations",
                          "Time per call, one thread; results are fresh arrays in every library."),
    "bench_matmul": ("Matrix products",
                     "One thread, CPU time of the calling thread. For 16-bit products NumPy's figure is its "
                     "counterpart of our path: widen to float32, float32 product, round. \"of zavra f32\": the "
                     "16-bit product's rate over our float32 product of the same shape. A unit's name in "
                     "parentheses: that row forced onto that path."),
    "bench_autograd": ("Training step of a small MLP",
                       "Forward, backward and every gradient read back as NumPy."),
    "bench_tape": ("Recording and backward, per node",
                   "CPU time per node of chains of recorded additions: the cost should not grow with the tape."),
    "bench_ops": ("Reductions and math functions", "Time per call, one thread."),
    "bench_losses": ("Softmax and losses", "CPU time per call, best of 7 rounds."),
    "bench_optim": ("Optimizer step", "One Adam step over about 2^20 float32 parameters, gradients already set."),
    "bench_threads": ("Two threads against one",
                      "Time per call on one thread, and two threads' throughput over one thread's (the same "
                      "work per thread; NumPy and PyTorch do the same on threads). \"machine\": what the "
                      "machine itself gives a second thread, on unshared cache-resident work (compute) and on "
                      "copies through the shared memory: the ceilings for the other ratios."),
    "bench_norms": ("Layer normalisation", "Forward and backward, CPU time per call, one thread."),
    "bench_indexing": ("Embedding and concatenation", "Forward and backward, CPU time per call, one thread."),
    "bench_conv": ("Convolutional networks",
                   "Forward and backward of a LeNet-style network and of a ResNet basic block, one thread."),
    "bench_attention": ("Scaled dot-product attention", "Forward and backward, causal, CPU time per call."),
    "bench_models": ("Training steps of the examples' models",
                     "Forward, backward and the AdamW update of examples/train_gpt.py's and examples/train_cnn.py's "
                     "models, the same models in PyTorch on the same batches; bf16: PyTorch under bf16 autocast."),
    "bench_mpi": ("Two MPI ranks against one",
                  "Run on its own (it launches mpirun), not by bench/run.py: samples per second of a 784-512-256-10 MLP "
                  "at a global batch of 512, 2 ranks over 1, each engine computing the gradients with the same "
                  "all-reduce; \"machine\": the machine's own two-core ratios."),
}
FREE_THREADED = " (free-threaded)"


def load_results(directory=RESULTS):
    results = []
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            result = json.load(f)
        result["file"] = os.path.basename(path)
        results.append(result)
    return results


def machine_key(result):
    m = result["machine"]
    return (m["processor"], m["isa"], tuple(m.get("units", [])))


def machine_title(key):
    processor, isa, units = key
    isa = {"avx512": "AVX-512", "avx2": "AVX2 only, no AVX-512"}.get(isa, isa)
    return f"{processor} ({isa}; matrix/16-bit units: {', '.join(units) or 'none'})"


def suite_order(suite):
    base = suite[:-len(FREE_THREADED)] if suite.endswith(FREE_THREADED) else suite
    names = list(SUITES)
    return (names.index(base) if base in names else len(names), base, suite != base)


def fmt_seconds(value):
    """Seconds, or a range of them, in the unit of the smallest: 2.08-2.3 ms."""
    values = value if isinstance(value, list) else [value]
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if values[0] >= scale or unit == "ns":
            return "-".join(three_digits(v / scale) for v in values) + f" {unit}"


def three_digits(value):
    """Three significant digits, never in exponent form (999.6 is 1000, not 1e+03)."""
    text = f"{value:.3g}"
    return f"{value:.0f}" if "e" in text else text


def fmt_number(value):
    if value == int(value) and abs(value) < 1e15:
        return f"{int(value):,}" if abs(value) >= 10 else f"{value:.2f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 0.1:
        return f"{value:.2f}"
    return f"{value:.2g}"


def fmt_percent(value):
    return f"{value:.1%}"


def fmt(value, number=fmt_number):
    """A figure, or a range over several runs ([low, high]) as low-high; "-" for none."""
    if value is None:
        return "-"
    if isinstance(value, list):
        return "-".join(number(v) for v in value)
    return number(value)


def spread(case):
    rounds = sorted(case.get("rounds") or [])
    if len(rounds) < 2:
        return None
    middle = len(rounds) // 2
    median = rounds[middle] if len(rounds) % 2 else (rounds[middle - 1] + rounds[middle]) / 2
    return median / rounds[0] - 1.0


def table(cases):
    peers = []
    metrics = []
    for case in cases:
        peers += [p for p in case.get("ratios", {}) if p not in peers]
        metrics += [m for m in case.get("metrics", {}) if m not in metrics]
    timed = any("seconds" in case for case in cases)
    spreads = any(spread(case) is not None for case in cases)
    header = ["case"] + (["zavra"] if timed else []) + [f"vs {p}" for p in peers] + metrics
    header += ["spread"] if spreads else []
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for case in cases:
        row = [case["name"].replace("|", "\\|")]
        if timed:
            row.append("-" if case.get("seconds") is None else fmt_seconds(case["seconds"]))
        row += [fmt(case.get("ratios", {}).get(p)) for p in peers]
        row += [fmt(case.get("metrics", {}).get(m), fmt_percent if "accuracy" in m else fmt_number) for m in metrics]
        if spreads:
            s = spread(case)
            row.append("-" if s is None else f"{s:.0%}")
        lines.append("| " + " | ".join(row) + " |")
    return lines


def latest_per_suite(results):
    """{suite: the latest result (by date, then file name) that has it}."""
    latest = {}
    for result in sorted(results, key=lambda r: (r["date"], r["file"])):
        for case in result["cases"]:
            latest[case["suite"]] = result
    return latest


def render(results):
    out = [
        "<!-- Made by bench/make_performance_page.py from bench/results/*.json: edit those, not this page. -->",
        "# Performance",
        "",
        "The latest figures of each benchmark suite on each machine they were run on, made from the result",
        "files in [`bench/results/`](../bench/results/) (one per run: machine, commit, date, and per case",
        "the times and ratios). Earlier runs stay in those files and in git.",
        "",
        "- **zavra**: the best time per call (per node, per sample where the case says so) over the",
        "  timed rounds. **vs NumPy**, **vs PyTorch**: zavra's time divided by theirs for the same work",
        "  (below 1: zavra is faster). PyTorch runs with one thread, NumPy's BLAS with one thread.",
        "- **spread**: how far the median round lies above the best one, the noise of that run.",
        "- A range (`1.72-1.74`) spans several runs; such figures were taken over from the README of",
        "  the commit named and say how they were measured beneath the heading.",
        "",
        "To add a result: `make bench` writes a new file to `bench/results/` and remakes this page",
        "(or `python bench/run.py --json`, then `python bench/make_performance_page.py`).",
        "`python bench/run.py --compare bench/results/<earlier>.json` lists the cases that got slower than",
        "that result by more than the two runs' spread. Leave `OPENBLAS_CORETYPE` and `OPENBLAS_L2_SIZE`",
        "unset for fair NumPy matrix figures.",
    ]
    machines = {}
    for result in results:
        machines.setdefault(machine_key(result), []).append(result)
    for key in sorted(machines, key=lambda k: max(r["date"] for r in machines[k]), reverse=True):
        out += ["", f"## {machine_title(key)}"]
        latest = latest_per_suite(machines[key])
        for suite in sorted(latest, key=suite_order):
            result = latest[suite]
            base = suite[:-len(FREE_THREADED)] if suite.endswith(FREE_THREADED) else suite
            title, note = SUITES.get(base, (base, ""))
            title += FREE_THREADED.replace("(", "(Python ") if suite != base else ""
            commit = result["commit"]
            out += ["", f"### {title}: {key[0]}, {result['date'][:10]}, commit {commit[:7]}{commit[40:]}", ""]
            about = [f"`bench/{base}.py`.", note]
            versions = result.get("versions")
            if versions:
                about.append("Versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()) + ".")
            load = result.get("load_average")
            if load:
                about.append(f"Load average {load[0]:.1f} before the run, {load[1]:.1f} after "
                             f"({result['machine'].get('cores', '?')} cores): other work shared the machine.")
            if result.get("source"):
                about.append(result["source"])
            out += [" ".join(part for part in about if part), ""]
            out += table([case for case in result["cases"] if case["suite"] == suite])
    out += ["", "## Every result file", "", "| date | commit | machine | suites | file |", "|---|---|---|---|---|"]
    for result in sorted(results, key=lambda r: (r["date"], r["file"]), reverse=True):
        suites = sorted({case["suite"] for case in result["cases"]}, key=suite_order)
        out.append(f"| {result['date'][:10]} | {result['commit'][:7]} | {machine_title(machine_key(result))} | "
                   f"{', '.join(suites)} | [{result['file']}](../bench/results/{result['file']}) |")
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit status 1 when the page differs from the results")
    parser.add_argument("--results", default=RESULTS, help="directory of result files")
    parser.add_argument("--output", default=PAGE, help="the page to write")
    args = parser.parse_args(argv)
    page = render(load_results(args.results))
    if args.check:
        try:
            with open(args.output) as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != page:
            print(f"{args.output} is out of date: run python bench/make_performance_page.py", file=sys.stderr)
            return 1
        return 0
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
