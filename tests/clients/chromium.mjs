// Drives Debian's headless Chromium through playwright-core against the
// server and reports, as one JSON object on stdout, what the browser saw.
// The Python drivers (chromium_*.py) make the fixtures, start the server
// and judge the report.
//
// Usage: node chromium.mjs SCENARIO BASE_URL OUT_DIR [JSON_ARGS]
//   listing  open the root listing, follow links into a subdirectory and to
//            files, take screenshots
//   video    play each video page of JSON_ARGS.pages and seek into it
//   page     load an HTML page with its stylesheet, scripts and images
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [scenario, base, outDir, argsJson] = process.argv.slice(2);
const args = argsJson ? JSON.parse(argsJson) : {};
const kWait = 30000;

// Everything the browser reports while a scenario runs.
function watch(page, log) {
  page.on('console', (m) => log.console.push({ type: m.type(), text: m.text(), url: m.location().url }));
  page.on('pageerror', (e) => log.pageErrors.push(String(e)));
  page.on('requestfailed', (r) => log.failed.push({ url: r.url(), error: r.failure()?.errorText ?? '' }));
  page.on('response', async (r) => {
    const entry = { url: r.url(), status: r.status(), method: r.request().method(),
                    type: r.request().resourceType() };
    log.responses.push(entry);
    try {
      entry.requestHeaders = await r.request().allHeaders();
      entry.headers = await r.allHeaders();
    } catch (e) {
      entry.headersError = String(e);
    }
  });
}

async function links(page) {
  return page.$$eval('a', (as) => as.map((a) => ({ text: a.textContent, href: a.getAttribute('href'), url: a.href })));
}

async function listing(page) {
  const out = { steps: [] };
  const step = async (name, fn) => {
    const s = { name };
    out.steps.push(s);
    await fn(s);
    s.url = page.url();
  };
  await step('root', async (s) => {
    const resp = await page.goto(base + '/', { waitUntil: 'load', timeout: kWait });
    s.status = resp.status();
    s.contentType = resp.headers()['content-type'];
    s.links = await links(page);
    await page.screenshot({ path: join(outDir, 'root.png') });
  });
  await step('subdirectory', async (s) => {
    await Promise.all([
      page.waitForNavigation({ timeout: kWait }),
      page.getByRole('link', { name: args.subdirText, exact: true }).click(),
    ]);
    s.links = await links(page);
    await page.screenshot({ path: join(outDir, 'subdirectory.png') });
  });
  await step('file', async (s) => {
    const [resp] = await Promise.all([
      page.waitForNavigation({ timeout: kWait }),
      page.getByRole('link', { name: args.fileText, exact: true }).click(),
    ]);
    s.status = resp.status();
    s.contentType = resp.headers()['content-type'];
    s.text = await page.evaluate(() => document.body.innerText);
    s.bytes = (await resp.body()).toString('base64');
  });
  await step('back', async (s) => {
    await page.goBack({ timeout: kWait });
    s.links = await links(page);
  });
  await step('parent', async (s) => {
    await page.goBack({ timeout: kWait });
    s.links = await links(page);
  });
  // Every file link of the root listing, resolved and fetched by the page.
  out.files = await page.evaluate(async (hrefs) => {
    const results = [];
    for (const href of hrefs) {
      const url = new URL(href, document.baseURI).href;
      const resp = await fetch(url);
      const bytes = new Uint8Array(await resp.arrayBuffer());
      let binary = '';
      for (const b of bytes) binary += String.fromCharCode(b);
      results.push({ href, url, status: resp.status, bytes: btoa(binary) });
    }
    return results;
  }, out.steps[0].links.filter((l) => !l.href.endsWith('/')).map((l) => l.href));
  // A directory typed without its slash is redirected to it.
  await step('no slash', async (s) => {
    const resp = await page.goto(base + args.noSlashPath, { timeout: kWait });
    s.status = resp.status();
    s.redirectedFrom = resp.request().redirectedFrom()?.url() ?? null;
    s.links = await links(page);
  });
  return out;
}

async function video(page) {
  const out = { videos: [] };
  for (const pagePath of args.pages) {
    const v = { page: pagePath };
    out.videos.push(v);
    const resp = await page.goto(base + pagePath, { waitUntil: 'load', timeout: kWait });
    v.pageStatus = resp.status();
    Object.assign(v, await page.evaluate(async ({ wait, seekFraction }) => {
      const el = document.querySelector('video');
      const events = [];
      for (const type of ['loadedmetadata', 'canplay', 'playing', 'seeking', 'seeked', 'error', 'stalled']) {
        el.addEventListener(type, () => events.push(type));
      }
      const until = (test, label) => new Promise((resolve, reject) => {
        const started = performance.now();
        const tick = () => {
          if (el.error) return reject(new Error(`${label}: media error ${el.error.code} ${el.error.message}`));
          if (test()) return resolve();
          if (performance.now() - started > wait) return reject(new Error(`${label}: timed out`));
          setTimeout(tick, 20);
        };
        tick();
      });
      const r = { events };
      try {
        await until(() => el.readyState >= 1, 'metadata');
        r.duration = el.duration;
        r.width = el.videoWidth;
        r.height = el.videoHeight;
        await el.play();
        await until(() => el.currentTime > 0.5, 'playing from the start');
        r.playedTo = el.currentTime;
        el.pause();
        r.seekTarget = Math.round(el.duration * seekFraction * 10) / 10;
        el.currentTime = r.seekTarget;
        await until(() => !el.seeking && events.includes('seeked'), 'seek');
        r.afterSeek = el.currentTime;
        r.readyStateAfterSeek = el.readyState;
        await el.play();
        await until(() => el.currentTime > r.seekTarget + 0.5, 'playing after the seek');
        r.playedPastSeek = el.currentTime;
        el.pause();
        // The decoded picture at that point: the average colour of the frame.
        const canvas = document.createElement('canvas');
        canvas.width = el.videoWidth;
        canvas.height = el.videoHeight;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(el, 0, 0);
        const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        let lit = 0;
        for (let i = 0; i < px.length; i += 4) lit += px[i] + px[i + 1] + px[i + 2] > 60 ? 1 : 0;
        r.litFraction = lit / (px.length / 4);
      } catch (e) {
        r.failure = String(e);
      }
      r.error = el.error ? { code: el.error.code, message: el.error.message } : null;
      r.buffered = Array.from({ length: el.buffered.length }, (_, i) => [el.buffered.start(i), el.buffered.end(i)]);
      return r;
    }, { wait: kWait, seekFraction: args.seekFraction }));
  }
  return out;
}

async function htmlPage(page) {
  const out = {};
  const resp = await page.goto(base + args.path, { waitUntil: 'load', timeout: kWait });
  out.status = resp.status();
  out.contentType = resp.headers()['content-type'];
  // The page's scripts report through window.report; wait for all of them.
  await page.waitForFunction((keys) => keys.every((k) => window.report && k in window.report),
    args.reportKeys, { timeout: kWait }).catch((e) => { out.waitFailure = String(e); });
  out.report = await page.evaluate(() => window.report ?? null);
  out.styles = await page.evaluate(() => {
    const h1 = document.querySelector('h1');
    const box = document.querySelector('#box');
    return { h1Color: getComputedStyle(h1).color, boxWidth: getComputedStyle(box).width,
             boxBackground: getComputedStyle(box).backgroundImage };
  });
  out.images = await page.$$eval('img', (imgs) => imgs.map((img) => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth || 1;
    c.height = img.naturalHeight || 1;
    let pixel = null;
    try {
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      pixel = Array.from(ctx.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data);
    } catch (e) {
      pixel = String(e);
    }
    return { src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth,
             height: img.naturalHeight, centre: pixel };
  }));
  await page.screenshot({ path: join(outDir, 'page.png'), fullPage: true });
  return out;
}

const scenarios = { listing, video, page: htmlPage };

async function main() {
  const log = { console: [], pageErrors: [], failed: [], responses: [] };
  const profile = mkdtempSync(join(tmpdir(), 'orvane-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--autoplay-policy=no-user-gesture-required'],
      viewport: { width: 800, height: 600 },
      timeout: kWait,
    });
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(kWait);
    watch(page, log);
    const result = await scenarios[scenario](page);
    // Let late response events settle before reporting.
    await page.waitForTimeout(200);
    process.stdout.write(JSON.stringify({ ...result, ...log }));
  } catch (e) {
    process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e), ...log }));
  } finally {
    if (context) await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
}

await main();
