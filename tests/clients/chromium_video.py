#!/usr/bin/env python3
"""Chromium: playing videos served by the server and seeking into them.

ffmpeg makes two test videos: a WebM (VP8) and an MP4 (H.264) whose index
(the moov box) sits at the end of the file, so the browser must fetch the
end with a Range request before it can play the beginning. Chromium plays
each from a page on the server, seeks far into it and plays on from there.
The server must answer the browser's Range requests with matching 206
replies, and the video must reach the seek position without a media error.
"""

import os
import re

import harness

SEEK_FRACTION = 0.8

# name, file, ffmpeg output options, duration in seconds, frame size
VIDEOS = [
    ("webm", "clip.webm", ["-c:v", "libvpx", "-b:v", "1M", "-deadline", "realtime",
                           "-cpu-used", "16", "-g", "10"], 10, (160, 90)),
    ("mp4", "movie file.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M",
                               "-g", "20", "-pix_fmt", "yuv420p"], 20, (640, 360)),
]


def make_video(path, options, seconds, size):
    done = harness.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%dx%d:rate=10" % size, "-t", str(seconds), "-threads", "2"] +
                       options + [path], timeout=120)
    if done.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s" % done.stderr.decode("utf-8", "replace"))


def parse_range(value):
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", value or "")
    return (int(m.group(1)), int(m.group(2)) if m.group(2) else None) if m else None


def body(binary, work, checks):
    src = os.path.join(work, "src")
    out = os.path.join(work, "out")
    os.makedirs(src)
    os.makedirs(out)
    pages = []
    sizes = {}
    for name, file_name, options, seconds, size in VIDEOS:
        make_video(os.path.join(src, file_name), options, seconds, size)
        sizes[file_name] = os.path.getsize(os.path.join(src, file_name))
        harness.write_file(src, name + ".html",
                           '<!doctype html>\n<title>%s</title>\n'
                           '<video src="%s" muted playsinline preload="metadata"></video>\n'
                           % (name, file_name.replace(" ", "%20")))
        pages.append("/%s.html" % name)

    with harness.Server(binary, src, checks):
        report = harness.run_chromium("video", out, {"pages": pages,
                                                     "seekFraction": SEEK_FRACTION})
    harness.check_browser_health(checks, report, "video", aborted_ok=[
        harness.BASE + "/" + file_name.replace(" ", "%20") for _, file_name, _, _, _ in VIDEOS])
    results = {v["page"]: v for v in report.get("videos", [])}

    for name, file_name, _options, seconds, size in VIDEOS:
        v = results.get("/%s.html" % name, {})
        what = name
        checks.equal(what + ": page status", v.get("pageStatus"), 200)
        checks.equal(what + ": playback ran through", v.get("failure"), None)
        checks.equal(what + ": media error", v.get("error"), None)
        checks.true(what + ": duration", abs((v.get("duration") or 0) - seconds) < 0.3,
                    repr(v.get("duration")))
        checks.equal(what + ": frame size", (v.get("width"), v.get("height")), size)
        target = v.get("seekTarget")
        checks.true(what + ": seek target far into the video",
                    target is not None and target >= seconds * SEEK_FRACTION - 0.2, repr(target))
        checks.true(what + ": position after the seek",
                    target is not None and abs((v.get("afterSeek") or -1) - target) < 0.15,
                    "at %r, sought %r" % (v.get("afterSeek"), target))
        checks.true(what + ": data at the seek position",
                    (v.get("readyStateAfterSeek") or 0) >= 2, repr(v.get("readyStateAfterSeek")))
        checks.true(what + ": plays on after the seek",
                    target is not None and (v.get("playedPastSeek") or 0) > target + 0.5,
                    repr(v.get("playedPastSeek")))
        checks.true(what + ": decoded picture is not blank", (v.get("litFraction") or 0) > 0.2,
                    repr(v.get("litFraction")))

        # The browser's requests for the video, as the server answered them.
        url = harness.BASE + "/" + file_name.replace(" ", "%20")
        media = [r for r in report.get("responses", []) if r["url"] == url]
        checks.true(what + ": the browser fetched the video", media, repr(report.get("responses")))
        ranged = []
        total = sizes[file_name]
        for r in media:
            asked = parse_range(r.get("requestHeaders", {}).get("range"))
            if asked is None:
                checks.equal(what + ": unranged reply status", r["status"], 200)
                continue
            first, last = asked
            last = total - 1 if last is None else min(last, total - 1)
            ranged.append(first)
            checks.equal(what + ": status for bytes=%d-" % first, r["status"], 206)
            checks.equal(what + ": Content-Range for bytes=%d-" % first,
                         r.get("headers", {}).get("content-range"),
                         "bytes %d-%d/%d" % (first, last, total))
            checks.equal(what + ": Content-Length for bytes=%d-" % first,
                         r.get("headers", {}).get("content-length"), str(last - first + 1))
        checks.true(what + ": the browser sent Range requests", ranged, repr(media))
        print("%s: %d bytes, ranges asked from %s" % (name, total, ranged))
        if name == "mp4":
            # The index at the end, and the seek, need ranges that do not
            # start at 0.
            checks.true(what + ": ranges from inside the file", any(f > 0 for f in ranged),
                        repr(ranged))


if __name__ == "__main__":
    harness.scenario_main("chromium_video", body)
