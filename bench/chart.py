#!/usr/bin/python3
"""Draws the benchmark ratios from bench/results.json as an SVG bar chart.

Usage: bench/chart.py [--json bench/results.json] [--svg bench/results.svg]

run.py writes the JSON after every run, so the chart can be redrawn without
running the benchmark again. Its shape:

  {"run": "2026-12-14 08:59", "servers": ["orvane", "nginx", ...],
   "cases": [{"label": "...", "higher_is_better": true,
              "values": {"orvane": 25872.0, "nginx": ..., ...},
              "ratio": 0.93,
              "cpu_per_request_us": {"orvane": 31.0, ...}}, ...]}

"ratio" is oriented so that above 1 means this server did better than the
best peer: ours / best peer where higher is better (throughput), best peer /
ours where lower is better (latency). "cpu_per_request_us", the server's CPU
time per request in microseconds, is optional: when any case has it, a second
panel shows ours / lowest peer for it (below 1 means we used less CPU).

Runs with Debian's python3-matplotlib (/usr/bin/python3).
"""
import argparse
import json
import os

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

OURS = "orvane"
HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_ratios(cases):
    """Ours / lowest peer CPU per request, for the cases that have it."""
    rows = []
    for case in cases:
        cpu = case.get("cpu_per_request_us")
        if not cpu or cpu.get(OURS) is None:
            continue
        peers = [v for name, v in cpu.items() if name != OURS and v]
        if peers:
            rows.append((case["label"], cpu[OURS] / min(peers)))
    return rows


def bar_panel(ax, rows, title, xlabel, better_above):
    labels = [label for label, _ in rows]
    values = [value for _, value in rows]
    good = [(v >= 1.0) == better_above for v in values]
    y = range(len(rows))
    ax.barh(y, values, color=["#3a7d44" if g else "#b5533c" for g in good], height=0.6)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel(xlabel, fontsize=9)
    ax.set_title(title, fontsize=10, loc="left")
    for i, v in enumerate(values):
        ax.text(v, i, f" {v:.2f}", va="center", fontsize=8)
    ax.set_xlim(0, max(values + [1.0]) * 1.15)
    ax.grid(axis="x", linewidth=0.3)


def draw(data, svg_path):
    cases = [c for c in data["cases"] if c.get("ratio") is not None]
    if not cases:
        raise SystemExit("chart.py: no ratios to draw")
    ratio_rows = [(c["label"] + ("" if c.get("higher_is_better", True) else " (best peer / ours)"), c["ratio"])
                  for c in cases]
    cpu_rows = cpu_ratios(data["cases"])
    panels = 2 if cpu_rows else 1
    heights = [len(ratio_rows)] + ([len(cpu_rows)] if cpu_rows else [])
    fig, axes = plt.subplots(panels, 1, figsize=(10, 0.38 * sum(heights) + 1.6 * panels),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    peers = ", ".join(s for s in data["servers"] if s != OURS)
    bar_panel(axes[0][0], ratio_rows,
              f"{OURS} against the best of {peers} per case (run {data['run']})",
              "ratio (above 1: ours better)", better_above=True)
    if cpu_rows:
        bar_panel(axes[1][0], cpu_rows, "server CPU time per request, ours / lowest peer",
                  "ratio (below 1: ours used less CPU)", better_above=False)
    fig.tight_layout()
    # A fixed hash salt and no date keep the SVG the same for the same data.
    plt.rcParams["svg.hashsalt"] = "orvane-bench"
    fig.savefig(svg_path, format="svg", metadata={"Date": None})
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", default=os.path.join(HERE, "results.json"))
    ap.add_argument("--svg", default=os.path.join(HERE, "results.svg"))
    args = ap.parse_args()
    with open(args.json) as f:
        data = json.load(f)
    draw(data, args.svg)
    print(f"chart.py: wrote {args.svg}")


if __name__ == "__main__":
    main()
