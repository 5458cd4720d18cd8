#!/usr/bin/env python3
"""The benchmark report: one table from build/bench/results.csv, and a plot
of frame throughput against frame size in build/bench/frames.svg.

    bench/report.py [RESULTS_CSV] [SVG]

Each row of the table is one figure of the core beside one peer (the
subjects "core" and "core-<arch>" are the core, every other subject is a
peer). The column "core x" reads the same way on every row: above 1 the
core is ahead of the peer. For rates (units ending in "/s") it is core /
peer; for costs (ns, bytes, seconds, queued events) it is peer / core.
A target is met or missed; a figure missing from the file is shown as not
measured.
"""

import csv
import math
import os
import re
import shutil
import subprocess
import sys

FRAME_SIZES_KIB = (16, 64, 256, 1024)
FRAME_PEERS = ("core", "bare", "memcpy", "zeromq")


def higher_is_better(unit):
    return unit.endswith("/s")


def is_core(subject):
    return subject == "core" or subject.startswith("core-")


def read_results(path):
    """{figure: {subject: (value, unit)}}, later rows replacing earlier."""
    figures = {}
    order = []
    with open(path, newline="") as file:
        for row in csv.DictReader(file):
            try:
                value = float(row["value"])
            except (KeyError, TypeError, ValueError):
                continue
            figure = row.get("figure") or ""
            if figure not in figures:
                figures[figure] = {}
                order.append(figure)
            figures[figure][row.get("subject") or ""] = (value,
                                                         row.get("unit") or "")
    return figures, order


def advantage(core, peer, unit):
    """How far the core is ahead of the peer; None when it means nothing."""
    if math.isinf(core) or math.isinf(peer):
        return None
    if higher_is_better(unit):
        return core / peer if peer > 0 else None
    return peer / core if core > 0 else None


def show(value, unit):
    if math.isinf(value):
        return "none" if unit == "s" else "inf"
    if unit == "bytes":
        return "%.1f MiB" % (value / 1048576)
    if unit == "ns" and abs(value) >= 1e6:
        return "%.3g ms" % (value / 1e6)
    if unit == "ns" and abs(value) >= 1e4:
        return "%.3g us" % (value / 1e3)
    magnitude = abs(value)
    if magnitude >= 1e9:
        text = "%.3g G" % (value / 1e9)
    elif magnitude >= 1e6:
        text = "%.3g M" % (value / 1e6)
    elif magnitude >= 1e4:
        text = "%.3g k" % (value / 1e3)
    else:
        text = "%.4g" % value
    return "%s %s" % (text, unit)


# Targets on the "core x" ratio: (figure pattern, peer, least ratio, text).
# The text says it the way the goal was set; the ratio is that goal turned
# so that above 1 is the core ahead.
RATIO_TARGETS = (
    (r"frames/256KiB/producers:1", "bare", 0.9, ">= 0.9 x bare"),
    (r"frames/256KiB/producers:1", "zeromq", 1.2, ">= 1.2 x zeromq"),
    (r"frames/256KiB/producers:1", "memcpy", 0.85, ">= 0.85 x memcpy"),
    (r"small/producers:8", "zeromq", 1.5, ">= 1.5 x zeromq"),
    (r"small/producers:8", "bare", 1.0, ">= 1.0 x bare"),
    (r"latency/p50", "wakeup", 1 / 1.2, "<= 1.2 x wakeup"),
    (r"log[^/]*(/core.*)?", "atomic_load", 1 / 2, "<= 2 x atomic_load"),
    (r"broadcast.*", "thread_per_read", 5.0, ">= 5 x thread_per_read"),
    (r"save.*", "fsync_rename", 1 / 1.1, "<= 1.1 x fsync_rename"),
    (r"overload/peak_rss", "limit", 1.0, "<= limit"),
    # Recording N cameras (bench/media_recording.py) beside one ffmpeg per
    # camera: CPU seconds per stream-minute and memory per stream.
    (r"media/streams:1/cpu_per_stream_minute", "ffmpeg", 1 / 0.8,
     "<= 0.8 x ffmpeg"),
    (r"media/streams:16/cpu_per_stream_minute", "ffmpeg", 1 / 0.8,
     "<= 0.8 x ffmpeg"),
    (r"media/streams:64/cpu_per_stream_minute", "ffmpeg", 1 / 0.8,
     "<= 0.8 x ffmpeg"),
    (r"media/streams:1/memory_per_stream", "ffmpeg", 1 / 0.5,
     "<= 0.5 x ffmpeg"),
    (r"media/streams:16/memory_per_stream", "ffmpeg", 1 / 0.5,
     "<= 0.5 x ffmpeg"),
    (r"media/streams:64/memory_per_stream", "ffmpeg", 1 / 0.5,
     "<= 0.5 x ffmpeg"),
    # Live view to N clients (bench/web_live.py) beside one ffmpeg per
    # client: CPU seconds per client-minute.
    (r"web/live:\d+/cpu_per_client_minute", "ffmpeg", 1 / 0.2,
     "<= 0.2 x ffmpeg"),
)

# Targets that are not a ratio to a peer of the same figure.
OTHER_TARGETS = (
    # latency/p99 of the core against the core's own p50.
    ("latency/p99", "<= 10 x core p50"),
    # The log call of a plugin below its level, in ns.
    ("log/plugin", "core <= 15 ns"),
    ("overload/alloc_failures", "0 streams"),
    # Frames the 64 recordings lack against what the stand-in sent.
    ("media/streams:64/frames_lost", "0 frames"),
    # The delay from camera to live client (bench/web_live.py), 50 clients.
    ("web/live:50/delay_p99", "core < 1.5 s"),
)


def ratio_target(figure, peer):
    """(least ratio, text, pattern) of the target of a figure and peer."""
    for pattern, target_peer, least, text in RATIO_TARGETS:
        if target_peer == peer and re.fullmatch(pattern, figure):
            return least, text, pattern
    return None


def log_plugin_value(figures):
    """The log call of a plugin below its level: the core's row of a
    figure "log.../plugin..." (the one of "log_below_level/plugin_event")."""
    for figure, subjects in figures.items():
        if re.fullmatch(r"log[^/]*/plugin.*", figure) and "core" in subjects:
            return figure, subjects["core"]
    return None, None


def table(figures, order):
    """Rows of figure, core subject, value, peer, peer value, core x,
    target, verdict; and the counts of targets met and missed."""
    rows = []
    met = missed = 0
    seen = set()  # (figure pattern or name, peer) of the targets shown

    def verdict(ok):
        nonlocal met, missed
        if ok:
            met += 1
            return "met"
        missed += 1
        return "MISSED"

    plugin_figure, _ = log_plugin_value(figures)
    p50 = figures.get("latency/p50", {}).get("core")
    for figure in order:
        subjects = figures[figure]
        cores = [s for s in subjects if is_core(s)]
        peers = [s for s in subjects if not is_core(s)]
        if figure == plugin_figure:
            # The plugin's log call has a bound of its own, in ns.
            value, unit = subjects["core"]
            seen.add(("log/plugin", ""))
            rows.append([figure, "core", show(value, unit), "", "", "",
                         OTHER_TARGETS[1][1],
                         verdict(unit == "ns" and value <= 15)])
        for core in cores:
            value, unit = subjects[core]
            if figure == "overload/alloc_failures":
                seen.add((figure, ""))
                rows.append([figure, core, show(value, unit), "", "", "",
                             OTHER_TARGETS[2][1], verdict(value == 0)])
                continue
            if figure == "media/streams:64/frames_lost":
                seen.add((figure, ""))
                rows.append([figure, core, show(value, unit), "", "", "",
                             OTHER_TARGETS[3][1], verdict(value == 0)])
                continue
            if figure == "web/live:50/delay_p99" and core == "core":
                seen.add((figure, ""))
                rows.append([figure, core, show(value, unit), "", "", "",
                             OTHER_TARGETS[4][1],
                             verdict(unit == "s" and value < 1.5)])
                continue
            if figure == "latency/p99" and core == "core" and p50:
                seen.add((figure, ""))
                rows.append([
                    figure, core, show(value, unit), "core p50", show(*p50),
                    "%.2f" % (p50[0] / value) if value > 0 else "",
                    OTHER_TARGETS[0][1], verdict(value <= 10 * p50[0])
                ])
            elif not peers:
                rows.append([figure, core, show(value, unit), "", "", "", "",
                             ""])
            for peer in peers:
                peer_value, peer_unit = subjects[peer]
                ratio = advantage(value, peer_value, unit)
                target = ratio_target(figure, peer)
                text = shown_verdict = ""
                if target is not None:
                    seen.add((target[2], peer))
                    text = target[1]
                    shown_verdict = ("n/a" if ratio is None else
                                     verdict(ratio >= target[0]))
                rows.append([
                    figure, core, show(value, unit), peer,
                    show(peer_value, peer_unit),
                    "" if ratio is None else "%.2f" % ratio, text,
                    shown_verdict
                ])

    # Every target whose figure or peer is missing from the file.
    for pattern, peer, _, text in RATIO_TARGETS:
        if (pattern, peer) not in seen:
            name = pattern.replace("[^/]*(/core.*)?", "/core").replace(".*", "")
            rows.append([name, "core", "not measured", peer, "", "", text,
                         "-"])
    for name, text in OTHER_TARGETS:
        if (name, "") not in seen:
            peer = "core p50" if name == "latency/p99" else ""
            rows.append([name, "core", "not measured", peer, "", "", text,
                         "-"])
    return rows, met, missed


def print_table(rows, met, missed):
    header = ["figure", "core", "value", "peer", "peer value",
              "core x (>1: ahead)", "target", ""]
    widths = [max(len(str(r[i])) for r in rows + [header])
              for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths))
    print(line(header).rstrip())
    print("  ".join("-" * w for w in widths))
    previous = None
    for row in rows:
        shown = list(row)
        if row[0] == previous:
            shown[0] = ""
        previous = row[0]
        print(line(shown).rstrip())
    print()
    print("core x: core / peer for rates (/s), peer / core for costs (ns, "
          "bytes, s, events); above 1 the core is ahead.")
    print("overload/throttle_after \"none\": video was never throttled in "
          "the run.")
    print("targets: %d met, %d missed" % (met, missed))


def plot(figures, svg):
    """Frame throughput in GB/s against frame size, one panel for one
    producer and one for eight."""
    if shutil.which("gnuplot") is None:
        print("frames plot: gnuplot not installed (Debian gnuplot-nox)")
        return
    blocks = []
    plots = {}
    for producers in (1, 8):
        for subject in FRAME_PEERS:
            points = []
            for kib in FRAME_SIZES_KIB:
                row = figures.get("frames/%dKiB/producers:%d" %
                                  (kib, producers), {}).get(subject)
                if row is not None and row[1] == "frames/s":
                    points.append((kib, row[0] * kib * 1024 / 1e9))
            if points:
                name = "$%s%d" % (subject, producers)
                blocks.append("%s << EOD\n%s\nEOD\n" % (name, "\n".join(
                    "%d %g" % p for p in points)))
                plots.setdefault(producers, []).append(
                    "%s using 1:2 with linespoints title '%s'" %
                    (name, subject))
    if not plots:
        print("frames plot: no frame figures in the results")
        return
    script = "".join(blocks)
    script += ("set terminal svg size 1000,420 dynamic enhanced\n"
               "set output '%s'\n"
               "set multiplot layout 1,2 title 'Frame throughput against "
               "frame size'\n"
               "set logscale x 2\nset xtics (16, 64, 256, 1024)\n"
               "set xlabel 'frame size (KiB)'\nset ylabel 'GB/s'\n"
               "set yrange [0:*]\nset grid\n"
               "set key below horizontal maxrows 1 width 3\n") % svg
    for producers in (1, 8):
        title = "1 producer" if producers == 1 else "8 producers"
        script += "set title '%s'\n" % title
        if producers in plots:
            script += "plot " + ", ".join(plots[producers]) + "\n"
        else:
            script += ("set label 1 'not measured' at graph 0.4, graph 0.5\n"
                       "plot NaN notitle\nunset label 1\n")
    script += "unset multiplot\n"
    done = subprocess.run(["gnuplot"], input=script, text=True,
                          capture_output=True)
    if done.returncode != 0:
        print("frames plot: gnuplot failed: %s" % done.stderr.strip())
        return
    print("frames plot: %s" % svg)


def main(argv):
    results = argv[1] if len(argv) > 1 else "build/bench/results.csv"
    svg = argv[2] if len(argv) > 2 else os.path.join(
        os.path.dirname(results) or ".", "frames.svg")
    figures, order = {}, []
    if os.path.exists(results):
        figures, order = read_results(results)
    else:
        print("no results in %s: every figure is not measured" % results)
    print_table(*table(figures, order))
    plot(figures, svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
