// Load benchmark of the page: sizes of the loader and the module (plain and
// gzip) and the time from navigation start to the first panel of the column,
// median of 10 page loads in headless Chromium. API answers come from the test
// server, the CDN files from local copies on a local HTTPS server (no request
// interception). "cold": a fresh browser context (empty cache) for each load;
// "warm": one context, as the desktop window's web view keeps its cache, the
// first load not counted.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { setup, defaultApi } = require('./harness');

function watch() {
  const t = (window.__lumenpaneTimes = {});
  const mark = (k) => { if (t[k] === undefined) t[k] = performance.now(); };
  document.addEventListener('DOMContentLoaded', () => mark('contentLoaded'));
  window.addEventListener('lumenpane-started', () => mark('started'));
  new MutationObserver((_, observer) => {
    if (document.querySelector('.utility-container .utility-card')) mark('firstPanel');
    if (document.querySelector('#licenseAccordion')) {
      mark('allPanels');
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function load(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => window.__lumenpaneTimes.allPanels !== undefined);
  return page.evaluate(() => window.__lumenpaneTimes);
}

function report(label, runs) {
  const median = (key) => {
    const s = runs.map((r) => r[key]).sort((a, b) => a - b);
    return ((s[4] + s[5]) / 2).toFixed(1);
  };
  console.log(`${label}: first panel ${median('firstPanel')} ms (runs: ${runs.map((r) => r.firstPanel.toFixed(0)).join(' ')}); ` +
    `DOMContentLoaded ${median('contentLoaded')} ms, module started ${median('started')} ms, all panels ${median('allPanels')} ms`);
}

async function main() {
  const site = process.env.LUMENPANE_SITE;
  for (const name of fs.readdirSync(site).filter((n) => /\.(js|wasm)$/.test(n))) {
    const bytes = fs.readFileSync(path.join(site, name));
    console.log(`${name}: ${bytes.length} bytes, gzip -9 ${zlib.gzipSync(bytes, { level: 9 }).length} bytes`);
  }
  const env = await setup({ serverApi: defaultApi(), cdnServer: true });
  const url = env.site.url + '/';
  const cold = [];
  for (let i = 0; i < 10; i++) {
    const { page, context } = await env.newPage({ api: null });
    await page.addInitScript(watch);
    cold.push(await load(page, url));
    await context.close();
  }
  const warm = [];
  const { page, context } = await env.newPage({ api: null });
  await page.addInitScript(watch);
  await load(page, url);
  for (let i = 0; i < 10; i++) warm.push(await load(page, url));
  await context.close();
  await env.close();
  report('cold', cold);
  report('warm', warm);
  console.log(`load average: ${require('node:os').loadavg().map((x) => x.toFixed(1)).join(' ')}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
