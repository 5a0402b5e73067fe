// Asks Node's own fetch (undici) for each URL twice: once without following
// redirects, to see the first reply's status and Location as fetch reads
// them, and once following them as a program would. Prints one JSON array
// on stdout, an entry per URL.
//
// Usage: node fetch_follow.mjs BASE_URL JSON_PATHS
const [base, pathsJson] = process.argv.slice(2);
const out = [];
for (const path of JSON.parse(pathsJson)) {
  const entry = { path };
  try {
    const first = await fetch(base + path, { redirect: 'manual' });
    entry.firstStatus = first.status;
    entry.location = first.headers.get('location');
    await first.arrayBuffer();
    const last = await fetch(base + path);
    entry.status = last.status;
    entry.redirected = last.redirected;
    entry.url = last.url;
    entry.body = Buffer.from(await last.arrayBuffer()).toString('base64');
  } catch (e) {
    entry.error = `${e}${e.cause ? ` (${e.cause})` : ''}`;
  }
  out.push(entry);
}
process.stdout.write(JSON.stringify(out));
