#!/usr/bin/env python3
"""Chromium: an HTML page with its stylesheets, scripts and images.

The page is a directory's index.html. It pulls in a stylesheet that
imports another, a classic script that fetches JSON and starts a worker, a
module script that imports another module, and PNG, SVG, GIF and JPEG
images, plus a PNG without an extension that must be typed by its content.
Browsers refuse stylesheets, module scripts and worker scripts served with
the wrong media type, so every piece must arrive typed correctly: no
console error, every piece applied or run, every image decoded.
"""

import os

import harness

INDEX = """<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Orvane page</title>
<link rel="stylesheet" href="style.css">
<script src="app.js"></script>
<script type="module" src="module.mjs"></script>
</head>
<body>
<h1>Styled heading</h1>
<div id="box"></div>
<img src="img/logo.png" alt="png">
<img src="img/icon.svg" alt="svg">
<img src="img/dot.gif" alt="gif">
<img src="img/photo.jpg" alt="jpg">
<img src="img/no-extension" alt="sniffed">
</body>
</html>
"""

TEXT_FILES = {
    "site/index.html": INDEX,
    "site/style.css": '@import url("more.css");\n'
                      "h1 { color: rgb(1, 2, 3); }\n"
                      "#box { width: 123px; height: 20px;\n"
                      '       background-image: url("img/logo.png"); }\n',
    "site/more.css": "body { margin: 7px; }\n",
    "site/app.js": """window.report = window.report || {};
report.classic = 'classic ok';
fetch('data.json').then((r) => {
  report.jsonType = r.headers.get('content-type');
  return r.json();
}).then((j) => { report.json = j.value; }, (e) => { report.json = String(e); });
new Worker('worker.js').onmessage = (e) => { report.worker = e.data; };
""",
    "site/module.mjs": "import { answer } from './lib/helper.mjs';\n"
                       "window.report = window.report || {};\n"
                       "window.report.module = answer;\n",
    "site/lib/helper.mjs": "export const answer = 'module ok';\n",
    "site/worker.js": "postMessage('worker ok');\n",
    "site/data.json": '{"value": "json ok"}\n',
    "site/img/icon.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16">'
                         '<rect width="24" height="16" fill="rgb(0,128,255)"/></svg>\n',
}

# path below the site, Content-Type the server must send
TYPES = [
    ("", "text/html; charset=utf-8"),
    ("style.css", "text/css; charset=utf-8"),
    ("more.css", "text/css; charset=utf-8"),
    ("app.js", "text/javascript; charset=utf-8"),
    ("module.mjs", "text/javascript; charset=utf-8"),
    ("lib/helper.mjs", "text/javascript; charset=utf-8"),
    ("worker.js", "text/javascript; charset=utf-8"),
    ("data.json", "application/json"),
    ("img/logo.png", "image/png"),
    ("img/icon.svg", "image/svg+xml"),
    ("img/dot.gif", "image/gif"),
    ("img/photo.jpg", "image/jpeg"),
    ("img/no-extension", "image/png"),
]

# img src, natural size, colour at the centre, tolerance per channel
IMAGES = [
    ("img/logo.png", (40, 30), (200, 30, 60), 0),
    ("img/icon.svg", (24, 16), (0, 128, 255), 0),
    ("img/dot.gif", (8, 8), (255, 0, 0), 8),
    ("img/photo.jpg", (32, 24), (16, 224, 32), 12),
    ("img/no-extension", (10, 10), (90, 90, 250), 0),
]


def ffmpeg_image(path, colour, size):
    done = harness.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=0x%02X%02X%02X:s=%dx%d" % (colour + size), "-frames:v", "1",
                        path], timeout=60)
    if done.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s" % done.stderr.decode("utf-8", "replace"))


def build_tree(src):
    for rel, text in TEXT_FILES.items():
        harness.write_file(src, rel, text)
    harness.write_file(src, "site/img/logo.png", harness.solid_png(40, 30, (200, 30, 60)))
    harness.write_file(src, "site/img/no-extension", harness.solid_png(10, 10, (90, 90, 250)))
    ffmpeg_image(os.path.join(src, "site/img/dot.gif"), (255, 0, 0), (8, 8))
    ffmpeg_image(os.path.join(src, "site/img/photo.jpg"), (16, 224, 32), (32, 24))


def body(binary, work, checks):
    src = os.path.join(work, "src")
    out = os.path.join(work, "out")
    os.makedirs(out)
    build_tree(src)

    with harness.Server(binary, src, checks):
        report = harness.run_chromium("page", out, {
            "path": "/site/", "reportKeys": ["classic", "module", "json", "jsonType", "worker"]})
    harness.check_browser_health(checks, report, "page")
    checks.equal("page: status", report.get("status"), 200)
    checks.equal("page: all scripts reported", report.get("waitFailure"), None)
    checks.equal("page: script results", report.get("report"), {
        "classic": "classic ok", "module": "module ok", "json": "json ok",
        "jsonType": "application/json", "worker": "worker ok"})
    checks.equal("page: styles applied", report.get("styles"), {
        "h1Color": "rgb(1, 2, 3)", "boxWidth": "123px",
        "boxBackground": 'url("%s/site/img/logo.png")' % harness.BASE})

    # Each piece was fetched once or more, always 200 and typed correctly.
    seen = {}
    for r in report.get("responses", []):
        content_type = r.get("headers", {}).get("content-type")
        seen.setdefault(r["url"], []).append((r["status"], content_type))
    for rel, content_type in TYPES:
        url = harness.BASE + "/site/" + rel
        got = seen.get(url)
        if checks.true("%s fetched" % (rel or "index"), got, "responses for %s" % sorted(seen)):
            checks.equal("%s: status and Content-Type" % (rel or "index"), set(got),
                         {(200, content_type)})
    checks.equal("only the page's pieces were fetched",
                 sorted(set(seen) - {harness.BASE + "/site/" + rel for rel, _ in TYPES}), [])

    images = {img["src"]: img for img in report.get("images", [])}
    for src_attr, size, colour, tolerance in IMAGES:
        img = images.get(src_attr, {})
        checks.equal("%s: decoded" % src_attr, img.get("complete"), True)
        checks.equal("%s: size" % src_attr, (img.get("width"), img.get("height")), size)
        centre = img.get("centre")
        checks.true("%s: colour" % src_attr,
                    isinstance(centre, list) and all(abs(a - b) <= tolerance
                                                     for a, b in zip(centre[:3], colour)),
                    "centre pixel %r, want %r" % (centre, colour))
    # In the screenshot: the box painted with the stylesheet's background
    # image, 123 pixels wide, 7 pixels in (the imported stylesheet's body
    # margin), below the heading's line of text.
    shot = os.path.join(out, "page.png")
    if checks.true("page screenshot taken", os.path.exists(shot)):
        _, _, rows = harness.read_png(shot)
        painted = [(x, y) for y, row in enumerate(rows) for x, px in enumerate(row)
                   if px == (200, 30, 60)]
        xs = sorted({x for x, _ in painted})
        checks.true("background image painted", painted)
        if painted:
            checks.equal("box starts at the body margin", xs[0], 7)
            checks.equal("box is 123 pixels wide", xs[-1] - xs[0] + 1, 123)
            bands = harness.text_bands([row for row in rows[:min(y for _, y in painted)]])
            checks.equal("one line of text above the box", len(bands), 1)


if __name__ == "__main__":
    harness.scenario_main("chromium_page", body)
