#!/usr/bin/env python3
"""The soak run's driver and judge (tests/soak/soak.sh stages and calls it).

run: starts vigild with the core, both writing to a pseudo-terminal so
that the core's console is live (its allocation report would show there),
feeds vigild commands on its standard input (echo packets and level deltas
for the soak plugins), samples the core's resident memory once a second,
then sends "stop" and waits for vigild to report how the core ended.

judge: reads what the run left (samples, console, the plugins' counters,
the status report) and prints the summary and the verdict; exit status 0
when every check passed.

Standard library only: Debian's python3 runs it as it is.
"""

import argparse
import json
import os
import pty
import random
import re
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

MIB = 1024.0

# Supervisor packet types the soak plugin answers.
PACKET_DELTA = 100
PACKET_ECHO = 101

# The levels a delta moves a plugin between; -1 clears a level and a
# second -1 brings the plugin's own default back.
LEVELS = [-1, 0, 25, 50, 75, 100]
DEFAULT_LEVEL = 50  # what the soak plugin states at load

SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                   "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:")


def signed32(value):
    return value - (1 << 32) if value >= (1 << 31) else value


def status_figures(pid):
    """VmRSS in KiB, threads, open descriptors and CPU seconds used of a
    process; None once gone."""
    rss = threads = None
    try:
        with open(f"/proc/{pid}/status", encoding="ascii",
                  errors="replace") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat", encoding="ascii",
                  errors="replace") as stat:
            # Fields after the command's closing parenthesis: utime and
            # stime are the 12th and 13th.
            fields = stat.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None
    if rss is None or threads is None:
        return None
    return rss, threads, fds, cpu


class Console:
    """Copies the pseudo-terminal to a file and watches for the lines the
    run waits on. Runs on a thread of its own: a terminal nobody reads
    would block the core's console writes."""

    started_re = re.compile(rb"vigild: started core .* \(pid (\d+)\)")

    def __init__(self, master, path):
        self.master = master
        self.file = open(path, "wb")
        self.lock = threading.Lock()
        self.core_pid = None
        self.core_started = False
        self.closed = False
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def pump(self):
        pending = b""
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.5)
                if not ready:
                    continue
                data = os.read(self.master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not data:
                break
            self.file.write(data)
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                self.watch(line)
        self.file.flush()
        with self.lock:
            self.closed = True

    def watch(self, line):
        with self.lock:
            if self.core_pid is None:
                match = self.started_re.search(line)
                if match:
                    self.core_pid = int(match.group(1))
            if b"successfully started core version" in line:
                self.core_started = True

    def state(self):
        with self.lock:
            return self.core_pid, self.core_started, self.closed

    def finish(self, timeout):
        self.thread.join(timeout)
        self.file.flush()


class DeltaModel:
    """What the core's levels should be after each delta, as the core
    applies them: a new level in -1..100 replaces the current one, and -1
    on a plugin that has none brings back its default."""

    def __init__(self, ids):
        self.levels = {pid: DEFAULT_LEVEL for pid in ids}
        self.up = self.down = 0
        self.wanted = None

    def next_delta(self, rng):
        target = rng.choice(sorted(self.levels))
        current = self.levels[target]
        wanted = rng.choice([v for v in LEVELS if v != current] + [-1])
        self.wanted = wanted
        if wanted == -1 and current == -1:
            new = DEFAULT_LEVEL
        elif wanted != current:
            new = wanted
        else:
            new = current
        if new > current:
            self.up += 1
        elif new < current:
            self.down += 1
        self.levels[target] = new
        document = ('<Qorv Delta="1"><Modules><Module>'
                    f'<Plugin ID="{signed32(target)}" LogLevel="{wanted}"/>'
                    '</Module></Modules></Qorv>')
        return target, document


def run(args):
    out = args.out
    ids = [int(x, 0) for x in args.ids.split(",")]
    rng = random.Random(args.seed)
    master, slave = pty.openpty()
    console = Console(master, os.path.join(out, "console.log"))
    env = dict(os.environ)
    vigild = subprocess.Popen([args.vigild, args.core], stdin=subprocess.PIPE,
                              stdout=slave, stderr=slave, env=env,
                              start_new_session=True)
    os.close(slave)
    with open(os.path.join(out, "vigild.pid"), "w", encoding="ascii") as f:
        f.write(f"{vigild.pid}\n")

    stop_asked = threading.Event()

    def on_signal(signum, frame):
        del signum, frame
        stop_asked.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    facts = {"seconds": args.seconds, "echoes_sent": [], "deltas_sent": 0, "deltas": [],
             "started": False, "interrupted": False, "hang": False,
             "vigild_status": None, "core_pid": None, "samples": 0}

    def send(line):
        try:
            vigild.stdin.write((line + "\n").encode())
            vigild.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    # The core is up once it has said so; a start that takes a minute has
    # gone wrong, even under ThreadSanitizer.
    deadline = time.monotonic() + 60
    core_pid = None
    while time.monotonic() < deadline and vigild.poll() is None:
        core_pid, started, _ = console.state()
        if started and core_pid is not None:
            facts["started"] = True
            break
        time.sleep(0.1)
    facts["core_pid"] = core_pid
    if core_pid is not None:
        with open(os.path.join(out, "core.pid"), "w", encoding="ascii") as f:
            f.write(f"{core_pid}\n")

    model = DeltaModel(ids)
    csv = open(os.path.join(out, "rss.csv"), "w", encoding="ascii")
    csv.write("seconds,rss_kib,threads,fds,cpu_s\n")
    if facts["started"]:
        begin = time.monotonic()
        # No packets in the last seconds: every echo and delta sent has
        # been answered and applied before the stop.
        quiet = min(5, max(1, args.seconds // 10))
        echo = 0
        tick = 0
        while not stop_asked.is_set() and vigild.poll() is None:
            figures = status_figures(core_pid)
            elapsed = time.monotonic() - begin
            if figures is None:
                break
            csv.write(f"{elapsed:.1f},{figures[0]},{figures[1]},{figures[2]},"
                      f"{figures[3]:.2f}\n")
            csv.flush()
            facts["samples"] += 1
            if elapsed >= args.seconds:
                break
            if elapsed < args.seconds - quiet:
                for _ in range(args.echoes):
                    echo += 1
                    target = rng.choice(ids)
                    if send(f"packet 0x{target:08x} {PACKET_ECHO} e{echo}"):
                        facts["echoes_sent"].append(echo)
                if tick % args.delta_every == 0:
                    target, document = model.next_delta(rng)
                    carrier = rng.choice(ids)
                    if send(f"packet 0x{carrier:08x} {PACKET_DELTA} {document}"):
                        facts["deltas_sent"] += 1
                        facts["deltas"].append(
                            [round(elapsed, 1), f"0x{carrier:08x}",
                             f"0x{target:08x}", model.wanted,
                             model.levels[target]])
            tick += 1
            # Paced against the start, so that a slow sample does not
            # stretch the run.
            time.sleep(max(0.0, begin + tick - time.monotonic()))
    csv.close()
    facts["interrupted"] = stop_asked.is_set()
    facts["levels"] = {f"0x{k:08x}": v for k, v in model.levels.items()}
    facts["levels_up"] = model.up
    facts["levels_down"] = model.down

    # The stop: the core closes and unloads its plugins and reports; give
    # it two minutes (ThreadSanitizer slows everything down), then see
    # where it hangs and kill it.
    send("stop")
    try:
        vigild.stdin.close()
    except OSError:
        pass
    try:
        facts["vigild_status"] = vigild.wait(timeout=args.stop_timeout)
    except subprocess.TimeoutExpired:
        facts["hang"] = True
        if core_pid is not None:
            backtrace(core_pid, os.path.join(out, "hang.txt"))
            try:
                os.kill(core_pid, signal.SIGKILL)
            except OSError:
                pass
        vigild.kill()
        facts["vigild_status"] = vigild.wait()
    console.finish(10)
    with open(os.path.join(out, "run.json"), "w", encoding="ascii") as f:
        json.dump(facts, f, indent=1)
    return 0


def backtrace(pid, path):
    """The threads of a core that does not stop, for the report."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"the core (pid {pid}) did not stop in time\n")
        try:
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex",
                            "thread apply all bt"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=60, check=False)
        except (OSError, subprocess.TimeoutExpired):
            for task in sorted(os.listdir(f"/proc/{pid}/task")):
                try:
                    with open(f"/proc/{pid}/task/{task}/stat",
                              encoding="ascii") as stat:
                        f.write(stat.read())
                    with open(f"/proc/{pid}/task/{task}/wchan",
                              encoding="ascii") as wchan:
                        f.write(f"  wchan {wchan.read()}\n")
                except OSError:
                    pass


def read_stats(core_dir):
    plugins = {}
    directory = os.path.join(core_dir, "plugins")
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".so.stats"):
            continue
        values = {}
        with open(os.path.join(directory, name), encoding="ascii") as f:
            for line in f:
                key, _, value = line.strip().partition(" ")
                values[key] = value
        plugins[name[:-len(".so.stats")]] = values
    return plugins


def total(plugins, key, role=None):
    return sum(int(p.get(key, 0)) for p in plugins.values()
               if role is None or p.get("role") == role)


def median_between(samples, start, end):
    values = [rss for t, rss in samples if start <= t < end]
    return statistics.median(values) if values else None


def judge(args):
    out = args.out
    with open(os.path.join(out, "run.json"), encoding="ascii") as f:
        facts = json.load(f)
    with open(os.path.join(out, "console.log"), "rb") as f:
        console = f.read().decode("utf-8", errors="replace").replace("\r", "")
    console = re.sub(r"\x1b\[[0-9;]*m", "", console)  # the console's colours
    samples = []
    threads = []
    fds = []
    cpu = []
    with open(os.path.join(out, "rss.csv"), encoding="ascii") as f:
        next(f)
        for line in f:
            t, rss, thread_count, fd_count, cpu_s = line.strip().split(",")
            samples.append((float(t), int(rss) / MIB))
            threads.append(int(thread_count))
            fds.append(int(fd_count))
            cpu.append(float(cpu_s))
    plugins = read_stats(args.core_dir)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(facts["started"], "the core did not report its start within 60 s")
    check(not facts["interrupted"], "the run was interrupted")
    check(not facts["hang"],
          "the core did not stop within %d s (threads in hang.txt)"
          % args.stop_timeout)
    exit_line = re.search(r"vigild: core (exited with status|was killed by "
                          r"signal) (\d+).*", console)
    check(facts["vigild_status"] == 0 and exit_line is not None and
          exit_line.group(1).startswith("exited") and exit_line.group(2) == "0",
          "the core did not end cleanly (%s; vigild's exit status %s)" %
          (exit_line.group(0) if exit_line else "vigild reported no end",
           facts["vigild_status"]))
    duration = samples[-1][0] if samples else 0.0
    check(duration + 2 >= facts["seconds"],
          "the core ended early, after %.0f of %d s" % (duration,
                                                      facts["seconds"]))

    leaks = re.findall(r"address 0x[0-9a-f]+ leaked by plugins \[[0-9a-f,]*\]",
                       console)
    check(not leaks, "allocation report: %d blocks never released, first: %s"
          % (len(leaks), leaks[0] if leaks else ""))
    reports = [line for line in console.splitlines()
               if any(mark in line for mark in SANITIZER_MARKS)]
    check(not reports, "sanitizer reports: %d, first: %s"
          % (len(reports), reports[0] if reports else ""))

    expected = args.producers + args.subscribers
    check(len(plugins) == expected,
          "%d of %d plugins wrote their counters at unload"
          % (len(plugins), expected))
    bad = total(plugins, "badData")
    check(bad == 0, "%d deliveries with damaged data (see plugins/*.journal)"
          % bad)
    check(total(plugins, "badQueries") == 0, "level queries out of range")
    for name, p in plugins.items():
        if p.get("role") == "subscriber":
            check(p["retained"] == p["released"],
                  "%s retained %s blocks and released %s"
                  % (name, p["retained"], p["released"]))
    frames = total(plugins, "frames")
    frames_accepted = total(plugins, "framesAccepted")
    check(frames_accepted > 0, "no video frame was accepted")
    check(total(plugins, "eventsAccepted") > 0, "no small event was accepted")
    check(total(plugins, "writes") > 0, "no event was delivered")
    check(total(plugins, "reads") > 0, "no context read was made")

    # Both ways over the supervisor channel: every echo asked for came back.
    echoed = {int(n) for n in re.findall(r'"echo 0x[0-9a-f]{8} e(\d+)"',
                                         console)}
    sent = set(facts["echoes_sent"])
    check(sent <= echoed, "%d of %d echo packets got no answer"
          % (len(sent - echoed), len(sent)))
    check(total(plugins, "deltas") == facts["deltas_sent"],
          "%d level deltas sent, %d reached a plugin"
          % (facts["deltas_sent"], total(plugins, "deltas")))
    records = len(re.findall(r'^vigild: record \d+ bytes: "soak 0x', console,
                             re.MULTILINE))
    # The status report written after the last delta holds the levels the
    # deltas should have left.
    level_errors = []
    report = ""
    try:
        with open(os.path.join(args.core_dir, "plugins.xml"),
                  encoding="utf-8") as f:
            report = f.read()
        for pid, level in facts["levels"].items():
            match = re.search(r'<Plugin ID="%d"[^>]* LogLevel="(-?\d+)"'
                              % signed32(int(pid, 16)), report)
            if not match or int(match.group(1)) != level:
                level_errors.append("%s: %s, expected %d" % (
                    pid, match.group(1) if match else "absent", level))
    except OSError as error:
        level_errors.append(str(error))
    core_level = re.search(r'<Plugin ID="-2147483648"[^>]* LogLevel="(-?\d+)"',
                           report)
    check(core_level is not None and core_level.group(1) == "0",
          "the core's level was not 0 to the end, so an allocation report "
          "could not have shown")
    check(not level_errors or facts["deltas_sent"] == 0,
          "levels after the deltas: " + "; ".join(level_errors))

    # Growth. The first minute fills what a process keeps for good (the
    # allocator's caches and page heap, the queue's storage, the pool of
    # context-read threads, the blocks that subscribers hold), so it does
    # not count. After it the working set only wanders around a level set
    # by the random share of held blocks; a leak shows as a level that
    # keeps rising. Medians of whole minutes ignore the odd peak, and the
    # second minute is compared with the last one. The tolerance, the
    # larger of 16 MiB and 10 % of the second minute, is above what the
    # held blocks can swing (a few hundred at a time, at most 512 for each
    # subscriber) plus the allocator's slow settling after the first
    # minute (about 5 MiB in ten minutes, and as much again in the next
    # fifty), and below what an hour at the full rates adds when one 64-byte
    # record leaks for every 15 events raised, or one video frame every 5
    # seconds. Runs shorter than three minutes have no minute to compare.
    rss = {"start": samples[0][1] if samples else 0,
           "end": samples[-1][1] if samples else 0,
           "max": max((v for _, v in samples), default=0)}
    after_minute = [v for t, v in samples if t >= 60]
    rss["minute"] = after_minute[0] if after_minute else None
    growth_text = "not judged (shorter than 3 minutes)"
    if duration >= 180:
        second = median_between(samples, 60, 120)
        last = median_between(samples, duration - 60, duration + 1)
        tolerance = max(16.0, 0.10 * second)
        growth = last - second
        growth_text = ("median of minute 2 %.1f MiB, of the last minute "
                       "%.1f MiB: %+.1f MiB (tolerance %.1f MiB)"
                       % (second, last, growth, tolerance))
        check(growth <= tolerance, "memory grew after the first minute: "
              + growth_text)
        # The trend as a figure for the record: the least-squares slope of
        # the samples of the run's second half, once the settling is over.
        later = [(t, v) for t, v in samples if t >= duration / 2]
        mean_t = statistics.fmean(t for t, _ in later)
        mean_v = statistics.fmean(v for _, v in later)
        spread = sum((t - mean_t) ** 2 for t, _ in later)
        if spread > 0:
            slope = sum((t - mean_t) * (v - mean_v) for t, v in later) / spread
            growth_text += "; trend over the second half %+.1f MiB an hour" % (
                slope * 3600)
        with open(os.path.join(out, "plot.env"), "w", encoding="ascii") as f:
            f.write(f"second_minute={second:.2f}\nlast_minute={last:.2f}\n"
                    f"last_from={(duration - 60) / 60:.3f}\n")

    statistics_lines = re.findall(r"core event queue size: .*", console)
    # The core's own figures of its heap (the bytes in use, and what the
    # allocator holds), which it reports once a minute at level 0; for the
    # plot, at the minute of the run they came, by the console's clock.
    started = re.search(r"^(\d\d):(\d\d):(\d\d) core +successfully started",
                        console, re.MULTILINE)
    heap = []
    with open(os.path.join(out, "heap.csv"), "w", encoding="ascii") as f:
        f.write("minutes,allocated_mib,heap_mib\n")
        for match in re.finditer(r"^(\d\d):(\d\d):(\d\d) core +heap size"
                                 r"\[(\d+)\], allocated\[(\d+)\]", console,
                                 re.MULTILINE):
            heap.append(int(match.group(5)) / MIB / MIB)
            if started:
                at = sum(int(match.group(i)) * m for i, m in
                         ((1, 3600), (2, 60), (3, 1)))
                start = sum(int(started.group(i)) * m for i, m in
                            ((1, 3600), (2, 60), (3, 1)))
                f.write("%.2f,%.2f,%.2f\n" % (((at - start) % 86400) / 60,
                                               heap[-1],
                                               int(match.group(4)) / MIB / MIB))
    heap_text = ("%d reports: first %.1f MiB, second %.1f MiB, last %.1f MiB, "
                 "max %.1f MiB" % (len(heap), heap[0], heap[min(1, len(heap) - 1)],
                                   heap[-1], max(heap)) if heap else "none")
    events_raised = sum(total(plugins, key) for key in (
        "frames", "events", "logs", "queries", "broadcasts", "contextCloses",
        "supervisor", "readRaised", "deltas"))
    lines = [
        "soak: %.1f minutes sampled (%d samples), %d producers, "
        "%d subscribers" % (duration / 60, len(samples), args.producers,
                            args.subscribers),
        "  events raised: %d (frames %d, %d accepted; small %d; log messages "
        "%d; level queries %d; broadcasts %d; context closes %d; supervisor "
        "records %d; in-context %d, %d accepted)" % (
            events_raised, frames, frames_accepted, total(plugins, "events"),
            total(plugins, "logs"), total(plugins, "queries"),
            total(plugins, "broadcasts"), total(plugins, "contextCloses"),
            total(plugins, "supervisor"), total(plugins, "readRaised"),
            total(plugins, "readAccepted")),
        "  delivered: %d writes, %d configuration documents, %d context reads"
        % (total(plugins, "writes"), total(plugins, "configs"),
           total(plugins, "reads")),
        "  blocks: %d retained, %d released (%d of them at close), at most "
        "%d held by one subscriber" % (
            total(plugins, "retained"), total(plugins, "released"),
            total(plugins, "releasedAtClose"),
            max((int(p.get("maxHeld", 0)) for p in plugins.values()),
                default=0)),
        "  supervisor: %d echo packets sent, %d answered; %d level deltas "
        "(%d up, %d down); %d records from the producers shown by vigild"
        % (len(sent), len(sent & echoed), facts["deltas_sent"],
           facts["levels_up"], facts["levels_down"], records),
        "  RSS: start %.1f MiB, after 1 min %s, end %.1f MiB, max %.1f MiB"
        % (rss["start"], "%.1f MiB" % rss["minute"]
           if rss["minute"] is not None else "-", rss["end"], rss["max"]),
        "  growth: " + growth_text,
        "  heap allocated, as the core reports it: " + heap_text,
        "  threads: %d to %d, descriptors: %d to %d, core CPU %.0f %% of "
        "one core on average" % (
            min(threads, default=0), max(threads, default=0),
            min(fds, default=0), max(fds, default=0),
            100 * (cpu[-1] - cpu[0]) / duration if duration > 0 else 0),
        "  last queue statistics: " + (statistics_lines[-1]
                                       if statistics_lines else "none"),
        "  allocation report: %s" % ("none" if not leaks else
                                     "%d lines" % len(leaks)),
    ]
    for failure in failures:
        lines.append("  FAILED: " + failure)
    lines.append("verdict: " + ("PASS" if not failures else "FAIL"))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "summary.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0 if not failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--vigild", required=True)
    r.add_argument("--core", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--seconds", type=int, required=True)
    r.add_argument("--ids", required=True, help="systemIDs, comma separated")
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--echoes", type=int, default=2, help="echo packets a second")
    r.add_argument("--delta-every", type=int, default=5,
                   help="seconds between level deltas")
    r.add_argument("--stop-timeout", type=int, default=120)
    j = sub.add_parser("judge")
    j.add_argument("--out", required=True)
    j.add_argument("--core-dir", required=True)
    j.add_argument("--producers", type=int, required=True)
    j.add_argument("--subscribers", type=int, required=True)
    j.add_argument("--stop-timeout", type=int, default=120)
    args = parser.parse_args()
    return run(args) if args.command == "run" else judge(args)


if __name__ == "__main__":
    sys.exit(main())
