"""scripts/bench-table: targets checked across units, and benchmarks that
failed, did not finish or recorded nothing kept in the table.

    python3 -m unittest discover -s scripts/tests
"""

import importlib.machinery
import importlib.util
import json
import os
import unittest

_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench-table")
_loader = importlib.machinery.SourceFileLoader("bench_table", _path)
_spec = importlib.util.spec_from_loader("bench_table", _loader)
bench_table = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench_table)


def figure(bench, name, value, unit, reference=None, target=""):
    ratio = value / reference if reference else None
    return json.dumps({"bench": bench, "group": "g", "figure": name, "value": value, "unit": unit,
                       "reference": reference, "reference_name": "ref", "ratio": ratio, "target": target})


def mark(bench, event, exit_status=None):
    line = {"bench": bench, "event": event}
    if exit_status is not None:
        line["exit"] = exit_status
    return json.dumps(line)


class TargetTest(unittest.TestCase):
    def test_a_ratio_target_is_checked_on_the_ratio(self):
        met, off = bench_table.check({"ratio": 1.2, "value": 99, "target": "<= 1.3x"})
        self.assertTrue(met)
        self.assertAlmostEqual(off, 1.2 / 1.3)
        self.assertFalse(bench_table.check({"ratio": 0.8, "target": ">= 0.9x"})[0])

    def test_a_value_target_is_checked_across_units(self):
        # 120 MiB/s is 125.8 MB/s; 2,100 ms is more than 2 s.
        self.assertTrue(bench_table.check({"value": 120, "unit": "MiB/s", "target": ">= 125 MB/s"})[0])
        self.assertFalse(bench_table.check({"value": 2100, "unit": "ms", "target": "<= 2 s"})[0])

    def test_a_target_that_does_not_compare_is_shown_unchecked(self):
        self.assertIsNone(bench_table.check({"value": 3, "unit": "ms", "target": "independent of size"}))
        self.assertIsNone(bench_table.check({"value": 3, "unit": "ms", "target": ">= 300 MB/s"}))
        self.assertIsNone(bench_table.check({"value": None, "unit": "ms", "target": "<= 2 s"}))


class TableTest(unittest.TestCase):
    def test_every_benchmark_that_ran_has_a_line(self):
        text = bench_table.table([
            mark("a/bench_ok", "start"), figure("a/bench_ok", "fast thing", 45.0, "us", 41.0, "<= 1.1x"),
            mark("a/bench_ok", "end", 0),
            mark("b/bench_broken", "start"), mark("b/bench_broken", "end", 1),
            mark("c/quiet.bench.ts", "start"), mark("c/quiet.bench.ts", "end", 0),
            mark("d/cut.bench.ts", "start"), figure("d/cut.bench.ts", "slow thing", 3.0, "ms", 1.0, "<= 2x"),
            "not json",
        ])
        self.assertIn("fast thing", text)
        self.assertIn("1.10x", text)
        self.assertIn("b/bench_broken  -- FAILED (exit 1)", text)
        self.assertIn("c/quiet.bench.ts  -- recorded no figures", text)
        self.assertIn("d/cut.bench.ts  -- did not finish", text)
        self.assertIn("(1 unreadable line in the results)", text)
        self.assertIn("targets met: 1 of 2", text)
        self.assertIn("furthest from its target: d/cut.bench.ts, slow thing", text)


if __name__ == "__main__":
    unittest.main()
