#!/usr/bin/env python3
"""The media figure: the real core recording N cameras of 1080p H.264 at
about 4 Mbit/s (NetCamera.so to Recorder.so), beside what an operator would
run instead, one ffmpeg per camera stream-copying into MP4 segments.

    bench/media_recording.py [--results=PATH] [--cache=DIR] [--seconds=S]
                             [--streams=1,16,64] [--peer-only|--core-only]
                             [--smoke] BUILD_DIR

BUILD_DIR is a build tree with core/dvrcore, sample-plugins/{LogPI,
NetCamera,Recorder}.so and tools/test_camera/test-camera (the release build
is the one measured). The clip is encoded once with ffmpeg's libx264 and
kept in DIR (default: the "bench" folder beside BUILD_DIR); each stream has
a stand-in camera of its own playing it (see StandIn), which costs little
since nothing is encoded. --results=PATH appends rows
"figure,subject,value,unit" (with the header when the file is new or
empty); --peer-only measures ffmpeg alone, --core-only the core alone;
--smoke runs 1 and 2 streams for 5 seconds. Counts above what the machine
allows (see machine_allows) are skipped. DVR_MEDIA_KEEP=1 keeps the work
folders (core directory, recordings, logs).

Per N, subject "core" and then subject "ffmpeg", once all N streams are
being written (every recording file exists and is not empty), over S
seconds (default 30):
  media/streams:N/cpu_per_stream_minute  CPU seconds (utime + stime of the
      core with its plugins, or the sum over the ffmpeg processes) per
      stream and per minute; the core's less the idle core's
  media/streams:N/memory_per_stream      the mean of one sample a second,
      per stream: of the core its resident memory (VmRSS) less the idle
      core's, in which the libraries cancel out; of the ffmpeg processes
      their proportional set size (Pss), so that the libraries they share
      count once among them
and, at the largest N, for the core:
  media/streams:N/frames_lost            frames missing inside the
      recordings against what the stand-ins sent over the same span (see
      tally)
The idle core is the same core and plugins with a cameras.xml that lists no
camera.
"""

import argparse
import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT, RATE, GOP, KBITS = 1920, 1080, 25, 25, 4000
TICKS = os.sysconf("SC_CLK_TCK")
PLUGINS = ("LogPI.so", "NetCamera.so", "Recorder.so")


class BenchError(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_for(what, check, seconds):
    """Polls `check` until it returns something true, or raises after
    `seconds` naming `what`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError("no %s within %d s" % (what, seconds))
        time.sleep(0.1)


def cpu_seconds(pid):
    """utime + stime of a process (all its threads), 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as file:
            fields = file.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # Fields 14 and 15 of stat(5); the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_bytes(pid, key):
    """A figure of smaps_rollup ("Rss:", "Pss:") in bytes, 0 once gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as file:
            for line in file:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def stop_process(process, sig, seconds=30):
    """Sends `sig` (if given), waits up to `seconds`, then kills; the exit
    status."""
    if process.poll() is None:
        if sig is not None:
            process.send_signal(sig)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            log("  %s did not stop within %d s: killed" %
                (os.path.basename(process.args[0]), seconds))
            process.kill()
            process.wait()
    return process.returncode


def encoded_clip(cache, seconds):
    """The 1080p H.264 clip, at least `seconds` long, kept in `cache`.
    Encoding the pattern runs at about real time, so 20 s of it (a whole
    number of key-frame intervals) are encoded once and looped by stream
    copy to the length wanted."""
    os.makedirs(cache, exist_ok=True)
    stem = os.path.join(cache, "clip-h264-%dx%d-%dfps-%dk" %
                        (WIDTH, HEIGHT, RATE, KBITS))
    base = stem + "-20s.mp4"
    if not os.path.exists(base):
        log("  encoding the 20 s pattern once into %s" % base)
        partial = stem + ".partial.mp4"
        subprocess.run([
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
            "-f", "lavfi", "-i",
            "testsrc2=size=%dx%d:rate=%d" % (WIDTH, HEIGHT, RATE), "-t", "20",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
            "-b:v", "%dk" % KBITS, "-maxrate", "%dk" % KBITS, "-bufsize",
            "%dk" % (2 * KBITS), "-g", str(GOP),
            # No B-frames, as most cameras send.
            "-bf", "0", "-an", partial
        ], check=True)
        os.rename(partial, base)
    loops = -(-seconds // 20)
    path = "%s-%ds.mp4" % (stem, 20 * loops)
    if not os.path.exists(path):
        partial = path + ".partial.mp4"
        subprocess.run([
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
            "-stream_loop", str(loops - 1), "-i", base, "-c", "copy", partial
        ], check=True)
        os.rename(partial, path)
    return path


class StandIn:
    """One stand-in camera serving the clip to one recorder. One per
    stream: the stand-in's shared media stalls when many clients ask for
    it within a few milliseconds, as the camera plugin's threads do; a
    stand-in playing a file costs little beside the recorders."""

    def __init__(self, build, clip, work, number):
        self.errors = open(
            os.path.join(work, "test-camera-%02d.err" % number), "w+")
        self.process = subprocess.Popen(
            [os.path.join(build, "tools/test_camera/test-camera"), "--file",
             clip, "--port", "0"], stdout=subprocess.PIPE,
            stderr=self.errors, text=True)
        self.url = None

    def wait_url(self):
        """Its URL, once it prints it (within 30 s)."""
        if self.url is None:
            ready, _, _ = select.select([self.process.stdout], [], [], 30)
            line = self.process.stdout.readline().strip() if ready else ""
            if not line.startswith("rtsp://"):
                raise BenchError("test-camera printed no URL (%r)" % line)
            self.url = line
        return self.url

    def stop(self):
        """Stops it; the frames it says it sent (None if it does not)."""
        if self.errors.closed:
            return None
        stop_process(self.process, signal.SIGINT)
        self.errors.seek(0)
        sent = re.search(r"sent (\d+) frames", self.errors.read())
        self.errors.close()
        return int(sent.group(1)) if sent else None


def start_stand_ins(build, clip, work, streams):
    stand_ins = []
    try:
        for number in range(1, streams + 1):
            stand_ins.append(StandIn(build, clip, work, number))
        for stand_in in stand_ins:
            stand_in.wait_url()
    except (BenchError, OSError):
        for stand_in in stand_ins:
            stand_in.stop()
        raise
    return stand_ins


def settle(paths_of, seconds=2, deadline=30):
    """Waits until the files `paths_of()` names stop growing for `seconds`
    (what was sent before the stand-ins stopped is then on disk)."""
    last = None
    still_since = time.monotonic()
    ends = time.monotonic() + deadline
    while time.monotonic() < ends:
        sizes = sorted((p, os.path.getsize(p)) for p in paths_of()
                       if os.path.exists(p))
        if sizes != last:
            last, still_since = sizes, time.monotonic()
        elif time.monotonic() - still_since >= seconds:
            return
        time.sleep(0.2)


def stage_core(build, work, cameras):
    core = os.path.join(work, "core")
    os.makedirs(os.path.join(core, "plugins"))
    shutil.copy(os.path.join(build, "core/dvrcore"), core)
    for plugin in PLUGINS:
        shutil.copy(os.path.join(build, "sample-plugins", plugin),
                    os.path.join(core, "plugins"))
    with open(os.path.join(core, "useraccounts.xml"), "w") as file:
        file.write("<Accounts/>\n")
    path = os.path.join(core, "cameras.xml")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write("<Cameras>\n")
        for number, url in enumerate(cameras, 1):
            file.write('  <Camera number="%d" name="cam%02d" url="%s" '
                       'transport="tcp" period="5m"/>\n' %
                       (number, number, url))
        file.write("</Cameras>\n")
    return core


def start_core(core):
    out = open(os.path.join(core, "core.out"), "w")
    process = subprocess.Popen(["./dvrcore"], cwd=core, stdout=out,
                               stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
    out.close()
    return process


def non_empty(paths):
    count = 0
    for path in paths:
        try:
            count += os.path.getsize(path) > 0
        except OSError:
            pass
    return count


def measure(pids, seconds, key):
    """CPU seconds used by `pids` over `seconds`, and their summed memory
    figure `key` (the mean of one sample a second)."""
    start = sum(cpu_seconds(pid) for pid in pids)
    began = time.monotonic()
    samples = []
    while time.monotonic() - began < seconds:
        samples.append(sum(memory_bytes(pid, key) for pid in pids))
        time.sleep(max(0.0, min(1.0, began + seconds - time.monotonic())))
    used = sum(cpu_seconds(pid) for pid in pids) - start
    elapsed = time.monotonic() - began
    return used * seconds / elapsed, sum(samples) / len(samples)


def frame_times(path):
    """The pts of every video packet of one MP4 file, in seconds, sorted
    (packets are counted, nothing is decoded)."""
    done = subprocess.run([
        "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "packet=pts_time", "-of", "csv=p=0", path
    ], capture_output=True, text=True)
    if done.returncode != 0:
        return []
    times = []
    for line in done.stdout.split():
        try:
            times.append(float(line.strip(",")))
        except ValueError:
            pass
    return sorted(times)


def tally(sent, files_of):
    """Frames over all streams: (held, lost inside the recordings, sent
    less held). The stand-in sends RATE frames a second with no gap, and
    the recorder keeps the stream's times, so from the first frame a file
    holds to its last it sent span x RATE + 1 frames; those missing are
    lost. Each file is counted on its own (a new period may restart the
    times). Sent less held adds the edges: frames sent before a recording
    starts or still on their way at the stop (None if a stand-in gave no
    count). `files_of(i)` lists the files of stream i (0 up)."""
    held = lost = 0
    edges = 0
    for index, count in enumerate(sent):
        stream_held = 0
        for path in files_of(index):
            times = frame_times(path)
            if not times:
                continue
            stream_held += len(times)
            expected = round((times[-1] - times[0]) * RATE) + 1
            lost += max(0, expected - len(times))
        held += stream_held
        edges = None if edges is None or count is None else (
            edges + count - stream_held)
    return held, lost, edges


def run_core(build, clip, streams, seconds, idle):
    work = tempfile.mkdtemp(prefix="dvr-media-core.")
    stand_ins = []
    core_process = None
    try:
        stand_ins = start_stand_ins(build, clip, work, streams)
        core = stage_core(build, work, [s.url for s in stand_ins])
        core_process = start_core(core)
        recordings = os.path.join(core, "recordings")
        mp4s = lambda: glob.glob(recordings + "/**/*.mp4", recursive=True)
        wait_for(
            "recording of all %d streams" % streams, lambda: non_empty(mp4s(
            )) >= streams or core_process.poll() is not None, 30 + streams)
        if core_process.poll() is not None:
            raise BenchError("the core ended during the run (%s/core.out)" %
                             core)
        time.sleep(2)  # every stream past its start-up
        cpu, rss = measure([core_process.pid], seconds, "Rss:")
        sent = [s.stop() for s in stand_ins]
        settle(mp4s)
        status = stop_process(core_process, signal.SIGTERM)
        if status != 0:
            raise BenchError("the core's stop ended with status %d" % status)
        # cameras.xml names camera i+1 "camNN"; its files carry the name.
        held, lost, edges = tally(
            sent, lambda i: [
                p for p in mp4s()
                if re.search(r"(^|/)cam%02d[_/]" % (i + 1), p[len(recordings):])
            ])
        return {
            "cpu": (cpu - idle["cpu"]) / streams / (seconds / 60),
            "memory": (rss - idle["memory"]) / streams,
            "held": held, "lost": lost, "edges": edges,
            "sent": sum(x or 0 for x in sent)
        }
    finally:
        if core_process is not None and core_process.poll() is None:
            core_process.kill()
            core_process.wait()
        for stand_in in stand_ins:
            stand_in.stop()
        clean(work)


def run_idle_core(build, seconds):
    work = tempfile.mkdtemp(prefix="dvr-media-idle.")
    process = None
    try:
        core = stage_core(build, work, [])
        process = start_core(core)
        wait_for("status report of the idle core",
                lambda: os.path.exists(os.path.join(core, "plugins.xml")) or
                process.poll() is not None, 30)
        if process.poll() is not None:
            raise BenchError("the idle core ended (%s/core.out)" % core)
        time.sleep(1)
        cpu, rss = measure([process.pid], seconds, "Rss:")
        stop_process(process, signal.SIGTERM)
        return {"cpu": cpu, "memory": rss}
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        clean(work)


def run_peer(build, clip, streams, seconds):
    work = tempfile.mkdtemp(prefix="dvr-media-ffmpeg.")
    stand_ins = []
    peers = []
    try:
        stand_ins = start_stand_ins(build, clip, work, streams)
        for i, stand_in in enumerate(stand_ins):
            folder = os.path.join(work, "cam%02d" % (i + 1))
            os.makedirs(folder)
            with open(os.path.join(folder, "ffmpeg.err"), "w") as errors:
                peers.append(
                    subprocess.Popen([
                        "ffmpeg", "-hide_banner", "-loglevel", "error",
                        "-nostdin", "-rtsp_transport", "tcp", "-i",
                        stand_in.url, "-c", "copy", "-f", "segment",
                        "-segment_time", "300", "-segment_format", "mp4",
                        "-reset_timestamps", "1", "out%03d.mp4"
                    ], cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=errors))
        mp4s = lambda: glob.glob(work + "/cam*/out*.mp4")
        wait_for(
            "recording of all %d ffmpeg streams" % streams,
            lambda: non_empty(mp4s()) >= streams or any(
                p.poll() is not None for p in peers), 30 + streams)
        if any(p.poll() is not None for p in peers):
            raise BenchError("an ffmpeg ended during the run (%s)" % work)
        time.sleep(2)
        cpu, pss = measure([p.pid for p in peers], seconds, "Pss:")
        sent = [s.stop() for s in stand_ins]
        # At the end of its stream ffmpeg writes the index and ends.
        for peer in peers:
            stop_process(peer, None)
        held, lost, edges = tally(
            sent, lambda i: glob.glob(work + "/cam%02d/out*.mp4" % (i + 1)))
        return {
            "cpu": cpu / streams / (seconds / 60),
            "memory": pss / streams,
            "held": held, "lost": lost, "edges": edges,
            "sent": sum(x or 0 for x in sent)
        }
    finally:
        for peer in peers:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        for stand_in in stand_ins:
            stand_in.stop()
        clean(work)


def clean(work):
    # DVR_MEDIA_KEEP=1 keeps the core directories, recordings and logs.
    if os.environ.get("DVR_MEDIA_KEEP"):
        log("  kept %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def append_rows(path, rows):
    """Appends rows "figure,subject,value,unit" to the results file, with
    the header when the file is new or empty."""
    new = not os.path.exists(path) or os.path.getsize(path) == 0
    with open(path, "a") as file:
        if new:
            file.write("figure,subject,value,unit\n")
        for row in rows:
            file.write(",".join(row) + "\n")


def counts_wanted(text, allowed):
    counts = []
    for part in text.split(","):
        if not part.isdigit() or int(part) < 1:
            raise SystemExit("media_recording.py: --streams takes counts "
                             "above 0 separated by commas")
        if int(part) <= allowed:
            counts.append(int(part))
        else:
            log("media: %s streams skipped: this machine allows %d" %
                (part, allowed))
    return counts


def machine_allows():
    """Streams this machine can take without the run measuring its own
    shortage: 8 per core (a stream costs its stand-in and its recorder a
    few per cent of one each) and 64 MiB each of available memory."""
    available = 0
    with open("/proc/meminfo") as file:
        for line in file:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) * 1024
    return min(8 * (os.cpu_count() or 1), available // (64 << 20))


def main(argv):
    parser = argparse.ArgumentParser(
        prog="media_recording.py",
        description="CPU and memory per recorded stream, the core beside "
        "one ffmpeg per stream")
    parser.add_argument("build")
    parser.add_argument("--results")
    parser.add_argument("--cache")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--streams", default="1,16,64")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--peer-only", action="store_true")
    only.add_argument("--core-only", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    cache = args.cache or os.path.join(os.path.dirname(build), "bench")
    if args.smoke:
        args.seconds, args.streams = 5, "1,2"
    if args.seconds < 1:
        raise SystemExit("media_recording.py: --seconds takes 1 or more")
    counts = counts_wanted(args.streams, machine_allows())
    needed = [os.path.join(build, "tools/test_camera/test-camera")]
    if not args.peer_only:
        needed.append(os.path.join(build, "core/dvrcore"))
        needed += [os.path.join(build, "sample-plugins", p) for p in PLUGINS]
    for path in needed:
        if not os.path.exists(path):
            raise SystemExit("media_recording.py: %s missing (build %s "
                             "first)" % (path, build))
    # Each stand-in plays the clip once: long enough for the slowest
    # start-up the run waits for, the settling and the window.
    clip = encoded_clip(cache, 2 * (30 + max(counts, default=1)) +
                       args.seconds)
    rows = []
    failed = False
    idle = None
    for streams in counts:
        figure = "media/streams:%d/" % streams
        subjects = ["core", "ffmpeg"]
        if args.peer_only or args.core_only:
            subjects = ["ffmpeg" if args.peer_only else "core"]
        for subject in subjects:
            log("media (%s): %d streams of %dx%d H.264 at %d kbit/s for %d s"
                % (subject, streams, WIDTH, HEIGHT, KBITS, args.seconds))
            try:
                if subject == "core":
                    if idle is None:
                        idle = run_idle_core(build, 5)
                        log("  idle core: RSS %.1f MiB, %.3f CPU s per "
                            "5 s" % (idle["memory"] / 1048576, idle["cpu"]))
                        idle["cpu"] *= args.seconds / 5
                    got = run_core(build, clip, streams, args.seconds, idle)
                else:
                    got = run_peer(build, clip, streams, args.seconds)
            except (BenchError, OSError, subprocess.SubprocessError) as error:
                log("  %s failed: %s" % (subject, error))
                failed = True
                continue
            log("  %.3f CPU s per stream-minute, %.1f MiB per stream; the "
                "recordings hold %d frames, lost inside them %d; the "
                "stand-ins sent %d (%s more than held: the edges)" %
                (got["cpu"], got["memory"] / 1048576, got["held"],
                 got["lost"], got["sent"],
                 "?" if got["edges"] is None else got["edges"]))
            rows.append((figure + "cpu_per_stream_minute", subject,
                         "%.4f" % got["cpu"], "s"))
            rows.append((figure + "memory_per_stream", subject,
                         "%.0f" % got["memory"], "bytes"))
            if subject == "core" and streams == max(counts):
                rows.append((figure + "frames_lost", subject,
                             str(got["lost"]), "frames"))
    if args.results:
        append_rows(args.results, rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
