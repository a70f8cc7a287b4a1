"""Figures of a benchmark for the table that scripts/run-bench prints at the end.

Each call appends one JSON line to the file named by KORVANTIS_BENCH_RESULTS
(nothing happens when it is unset, as when a benchmark runs on its own). The
line carries the benchmark's name from KORVANTIS_BENCH_NAME. A figure and its
reference are in the same unit; the ratio is figure / reference.
"""

import json
import math
import os


def _finite(x):
    return float(x) if x is not None and math.isfinite(x) else None


def _append(line):
    path = os.environ.get("KORVANTIS_BENCH_RESULTS")
    if not path:
        return
    line = dict(line, bench=os.environ.get("KORVANTIS_BENCH_NAME", ""))
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(line, ensure_ascii=False) + "\n")


def record(group, figure, value, unit, reference=None, reference_name="", target=""):
    """One figure; target is text such as "<= 1.3x" (on the ratio) or ">= 300 MB/s" (on the value)."""
    value, reference = _finite(value), _finite(reference)
    ratio = value / reference if value is not None and reference else None
    _append({"group": group, "figure": figure, "value": value, "unit": unit, "reference": reference,
             "reference_name": reference_name, "ratio": ratio, "target": target})


def skipped(reason):
    """The benchmark measured nothing here, and why."""
    _append({"skipped": reason})
