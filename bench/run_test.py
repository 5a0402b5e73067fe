"""Tests of bench/run.py's bookkeeping: ranges, steadiness, the best of all
peer configurations, the layouts' CPU sets and cases, the rounds, the
estimate and the counters' output parsing. Run with
`python3 -m unittest discover -s bench -p '*_test.py'`."""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (after the path)

NAN = float("nan")


class RoundsFigures(unittest.TestCase):
    def test_spread_and_steadiness_leave_out_failed_rounds(self):
        cases = [
            # (rounds, median, lowest, highest, lowest / median)
            ([100, 90, 110, 95, 105], 100, 90, 110, 0.9),
            ([100, NAN, 80], 90, 80, 100, 80 / 90),
            ([50], 50, 50, 50, 1.0),
        ]
        for rounds, med, low, high, steady in cases:
            with self.subTest(rounds=rounds):
                self.assertEqual(run.spread(rounds), (med, low, high))
                self.assertAlmostEqual(run.steadiness(rounds), steady)
        self.assertTrue(all(math.isnan(v) for v in run.spread([NAN, NAN])))
        self.assertTrue(math.isnan(run.steadiness([])))

    def test_best_peer_is_the_best_of_every_configuration(self):
        values = {
            run.OURS: [90, 100, 95],
            "nginx": [50, 60, 55],
            "lighttpd": [70, 80, 75],
            "lighttpd (defaults)": [120, 110, NAN],  # its caches on: the best peer
            "h2o (defaults)": [100, 100, 100],
            "ring, sockets": [300, 300, 300],  # a yardstick, not a peer
        }
        peers = ["nginx", "lighttpd", "lighttpd (defaults)", "h2o (defaults)"]
        row = run.throughput_row(values, peers)
        self.assertEqual(row["best_peer"], "lighttpd (defaults)")
        self.assertEqual(row["best"], 115)
        self.assertAlmostEqual(row["ratio"], 95 / 115)
        self.assertAlmostEqual(row["ratio_range"][0], 90 / 115)
        self.assertAlmostEqual(row["ratio_range"][1], 100 / 115)
        self.assertAlmostEqual(row["steadiness"], 90 / 95)
        self.assertEqual(row["range"]["nginx"], (50, 60))

    def test_latency_rows_turn_the_ratios_over(self):
        values = {run.OURS: [0.5, 0.4, 0.8], "nginx": [5.0, 4.0, 6.0], "h2o (defaults)": [2.0, 3.0, 2.5]}
        row = run.throughput_row(values, ["nginx", "h2o (defaults)"], higher_is_better=False)
        self.assertEqual(row["best_peer"], "h2o (defaults)")
        self.assertAlmostEqual(row["ratio"], 2.5 / 0.5)
        # The worst round is the slowest one.
        self.assertAlmostEqual(row["ratio_range"][0], 2.5 / 0.8)
        self.assertAlmostEqual(row["ratio_range"][1], 2.5 / 0.4)
        self.assertAlmostEqual(row["steadiness"], 0.5 / 0.8)

    def test_memory_takes_one_configuration_of_each_peer(self):
        self.assertEqual(run.first_configs(["nginx", "lighttpd", "lighttpd (defaults)", "h2o (defaults)"]),
                         ["nginx", "lighttpd", "h2o (defaults)"])
        self.assertEqual(run.first_configs(["lighttpd (defaults)", "lighttpd"]), ["lighttpd (defaults)"])

    def test_no_peer_figure_gives_no_ratio(self):
        row = run.throughput_row({run.OURS: [1.0], "nginx": [NAN]}, ["nginx"])
        self.assertIsNone(row["best_peer"])
        self.assertIsNone(row["ratio"])

    def test_rounds_per_case(self):
        self.assertEqual([run.rounds_for(k) for k in ("small1_same", "small256", "404_16", "m100_4", "list16")],
                         [5, 5, 5, 3, 3])
        self.assertEqual([run.rounds_for(k, 2) for k in ("small16", "m1_16")], [2, 2])


class Layouts(unittest.TestCase):
    def test_cpu_sets_are_the_lowest_usable(self):
        usable = list(range(15))
        cases = [
            ("shared2", [0, 1], [0, 1]),
            ("shared7", list(range(7)), list(range(7))),
            ("split4", [0, 1, 2, 3], [4, 5, 6]),
        ]
        for name, servers, client in cases:
            with self.subTest(layout=name):
                self.assertEqual(run.layout_cpus(usable, run.LAYOUTS[name]), (servers, client))
        self.assertEqual(run.layout_cpus({9, 3, 5, 7, 1, 11, 13}, run.LAYOUTS["split4"]), ([1, 3, 5, 7], [9, 11, 13]))

    def test_too_few_cpus(self):
        self.assertIsNone(run.layout_cpus([0, 1, 2, 3, 4, 5], run.LAYOUTS["split4"]))
        self.assertIsNone(run.layout_cpus([0], run.LAYOUTS["shared2"]))

    def test_single_connection_rows_per_layout(self):
        def single(name):
            return [(c[0], c[5]) for c in run.layout_cases(run.LAYOUTS[name], run.CASES) if c[3] == 1]
        self.assertEqual(single("shared2"), [("small1_same", ("0", "0")), ("small1_split", ("0", "1"))])
        self.assertEqual(single("shared7"), [])
        self.assertEqual(single("split4"), [("small1_split", None)])
        self.assertEqual(len(run.layout_cases(run.LAYOUTS["split4"], run.CASES)), len(run.CASES) - 1)

    def test_default_run_estimate(self):
        # Ours, four peer configurations, three yardsticks; no other build.
        def plan(layout, keys):
            cases = run.layout_cases(run.LAYOUTS[layout], [c for c in run.CASES if c[0] in keys])
            count = [(1 + 4 + (3 if c[6] else 0)) for c in cases]
            return ([(run.rounds_for(c[0]), n, 0) for c, n in zip(cases, count)],
                    [(1, n, 0) for c, n in zip(cases, count) if c[0] in run.ENTRY_CASES])
        default = plan("shared2", [c[0] for c in run.CASES])
        runs = sum(rounds * servers for rounds, servers, _ in default[0])
        self.assertEqual(runs, 6 * 5 * 8 + 4 * 3 * 5)
        minutes = run.estimate_seconds([default], 3, extras=60) / 60
        self.assertLess(minutes, 20)
        # Another build adds a turn's start and stop to each of ours and its runs.
        turns = ([(r, s + 1, 2) for r, s, _ in default[0]], [(r, s + 1, 2) for r, s, _ in default[1]])
        self.assertGreater(run.estimate_seconds([turns], 3), run.estimate_seconds([default], 3))


class CounterOutput(unittest.TestCase):
    def write(self, text):
        fd, path = tempfile.mkstemp()
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_perf_events(self):
        path = self.write("# started on x\n\n12345,,raw_syscalls:sys_enter,4000,100.00,,\n"
                          "678,,syscalls:sys_enter_io_uring_enter,4000,100.00,,\n")
        self.assertEqual(run.perf_total(path), 12345)
        self.assertEqual(run.perf_total(path, run.RING_EVENT), 678)
        missing = self.write("<not counted>,,raw_syscalls:sys_enter,0,0.00,,\n")
        self.assertIsNone(run.perf_total(missing))
        self.assertIsNone(run.perf_total(missing, run.RING_EVENT))

    def test_strace_summary(self):
        summary = ("% time     seconds  usecs/call     calls    errors syscall\n"
                   "------ ----------- ----------- --------- --------- ----------------\n"
                   " 60.00    0.006000           3      2000           io_uring_enter\n"
                   " 40.00    0.004000           1      4001         1 openat\n"
                   "------ ----------- ----------- --------- --------- ----------------\n"
                   "100.00    0.010000           1      6001         1 total\n")
        path = self.write(summary)
        self.assertEqual(run.strace_total(path), 6001)
        self.assertEqual(run.strace_total(path, "io_uring_enter"), 2000)
        self.assertEqual(run.strace_total(path, "sendfile"), 0)
        self.assertIsNone(run.strace_total(self.write("strace: attach: no such process\n"), "io_uring_enter"))


if __name__ == "__main__":
    unittest.main()
