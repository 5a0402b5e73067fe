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

"yardsticks", optional, names servers of "servers" that are a ruler rather
than peers (see bench/README.md): they never count as the best or lowest
peer, and where a case has "yardstick_ratios" ({yardstick: ratio oriented
like "ratio"}) or their CPU time, grey hatched bars beside ours show them.

"ratio_range", optional: [ours' lowest round / best peer, ours' highest
round / best peer], oriented like "ratio"; drawn as an error bar on ours.
Other fields run.py writes ("range", "steadiness", "best_peer", "layout", the
other CPU figures and the counts) are for RESULTS.md readers and are not
drawn. With several layouts, each case's label starts with its layout.

"builds", optional, names servers of "servers" that are other builds of ours
(bench/run.sh --also): they never count as peers and are not drawn beside
ours; instead each build gets a panel of its own with "ours_to_build"
({build: ours / it, oriented like "ratio"}) per case, above 1 meaning ours
did better than that build. Their "build_ratios" (a build / best peer) stay
in the JSON and RESULTS.md only.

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


def cpu_ratios(cases, yardsticks, builds=()):
    """Ours / lowest peer CPU per request, for the cases that have it, with
    each yardstick's CPU / lowest peer beside it ({yardstick: ratio})."""
    rows = []
    for case in cases:
        cpu = case.get("cpu_per_request_us")
        if not cpu or cpu.get(OURS) is None:
            continue
        peers = [v for name, v in cpu.items() if name != OURS and name not in yardsticks and name not in builds
                 and v]
        if peers:
            lowest = min(peers)
            rows.append((case["label"], cpu[OURS] / lowest,
                         {y: cpu[y] / lowest for y in yardsticks if cpu.get(y) is not None}))
    return rows


YARDSTICK_SHADES = ["#9a9a9a", "#c4c4c4", "#6e6e6e", "#dedede"]


def bar_panel(ax, rows, title, xlabel, better_above, yardsticks=(), ranges=None):
    """Bars of (label, ours, {yardstick: value}) rows; each row's yardsticks,
    when it has them, are drawn as thinner grey hatched bars below ours.
    `ranges`, one (low, high) or None per row, are drawn as error bars on
    ours."""
    labels = [label for label, _, _ in rows]
    values = [value for _, value, _ in rows]
    shown = [y for y in yardsticks if any(y in extra for _, _, extra in rows)]
    height = 0.8 / (1 + len(shown)) if shown else 0.6
    top = -0.4 + height / 2 if shown else 0.0
    good = [(v >= 1.0) == better_above for v in values]
    y = range(len(rows))
    ax.barh([i + top for i in y], values, color=["#3a7d44" if g else "#b5533c" for g in good], height=height,
            label=OURS if shown else None)
    everything = list(values)
    bars = [(i, v, r) for i, (v, r) in enumerate(zip(values, ranges or [None] * len(rows)))
            if r is not None and None not in r]
    if bars:
        ax.errorbar([v for _, v, _ in bars], [i + top for i, _, _ in bars],
                    xerr=[[max(0.0, v - r[0]) for _, v, r in bars], [max(0.0, r[1] - v) for _, v, r in bars]],
                    fmt="none", ecolor="black", elinewidth=0.8, capsize=2)
        everything += [r[1] for _, _, r in bars]
    for i, v in enumerate(values):
        at = max([v] + [r[1] for j, _, r in bars if j == i])
        ax.text(at, i + top, f" {v:.2f}", va="center", fontsize=8 if not shown else 6)
    for k, name in enumerate(shown):
        at = [(i, extra[name]) for i, (_, _, extra) in enumerate(rows) if extra.get(name) is not None]
        offset = top + (k + 1) * height
        ax.barh([i + offset for i, _ in at], [v for _, v in at], height=height,
                color=YARDSTICK_SHADES[k % len(YARDSTICK_SHADES)], hatch="///", edgecolor="white", linewidth=0,
                label=f"yardstick: {name} (not a peer)")
        for i, v in at:
            ax.text(v, i + offset, f" {v:.2f}", va="center", fontsize=6, color="#555555")
        everything += [v for _, v in at]
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel(xlabel, fontsize=9)
    ax.set_title(title, fontsize=10, loc="left")
    ax.set_xlim(0, max(everything + [1.0]) * 1.15)
    ax.grid(axis="x", linewidth=0.3)
    if shown:
        ax.legend(fontsize=7, loc="lower right")


def draw(data, svg_path):
    cases = [c for c in data["cases"] if c.get("ratio") is not None]
    if not cases:
        raise SystemExit("chart.py: no ratios to draw")
    yardsticks = data.get("yardsticks", [])
    builds = data.get("builds", [])
    ratio_rows = [(c["label"] + ("" if c.get("higher_is_better", True) else " (best peer / ours)"), c["ratio"],
                   {y: v for y, v in c.get("yardstick_ratios", {}).items() if v is not None})
                  for c in cases]
    ratio_ranges = [c.get("ratio_range") for c in cases]
    cpu_rows = cpu_ratios(data["cases"], yardsticks, builds)
    build_rows = []
    for b in builds:
        rows = [(c["label"] + ("" if c.get("higher_is_better", True) else f" ({b} / ours)"),
                 c["ours_to_build"][b], {}) for c in data["cases"]
                if c.get("ours_to_build", {}).get(b) is not None]
        if rows:
            build_rows.append((b, rows))
    panels = 1 + bool(cpu_rows) + len(build_rows)
    # Rows grow with the yardsticks' bars beside ours.
    row = 0.38 * (1 + 0.5 * len(yardsticks))
    heights = ([len(ratio_rows)] + ([len(cpu_rows)] if cpu_rows else []) +
               [len(rows) * 0.38 / row for _, rows in build_rows])
    fig, axes = plt.subplots(panels, 1, figsize=(10, row * sum(heights) + 1.6 * panels),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    peers = ", ".join(s for s in data["servers"] if s != OURS and s not in yardsticks and s not in builds)
    bar_panel(axes[0][0], ratio_rows,
              f"{OURS} against the best of {peers} per case (run {data['run']})",
              "ratio (above 1: ours better; bars: ours' lowest to highest round)", better_above=True,
              yardsticks=yardsticks, ranges=ratio_ranges)
    if cpu_rows:
        bar_panel(axes[1][0], cpu_rows, "server CPU time per request, ours / lowest peer",
                  "ratio (below 1: ours used less CPU)", better_above=False, yardsticks=yardsticks)
    for k, (b, rows) in enumerate(build_rows):
        bar_panel(axes[1 + bool(cpu_rows) + k][0], rows, f"{OURS} against the build {b!r} per case, ours / {b}",
                  "ratio (above 1: ours better)", better_above=True)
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
