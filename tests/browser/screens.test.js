// Saves screenshots of the main screens for review (under the build
// directory's browser-artifacts/screenshots).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, artifacts } = require('./harness');

let env;
const dir = path.join(artifacts, 'screenshots');
before(async () => { env = await setup(); fs.mkdirSync(dir, { recursive: true }); });
after(async () => { await env.close(); });

const screens = [
  {
    name: 'licence-en', locale: 'en-US', ready: 'h5',
    api: {
      'GET /api/eula/status': { json: { accepted: false } },
      'GET /api/eula/text': { json: { text: 'END USER LICENSE AGREEMENT\n\n1. Grant of licence.\n2. Restrictions.\n' } },
    },
  },
  { name: 'panels-setup-en', locale: 'en-US', ready: '#licenseAccordion', api: { 'GET /api/status': { json: { needs_setup: true } } } },
  {
    name: 'panels-ja', locale: 'ja-JP', ready: '#licenseAccordion',
    api: {
      'GET /api/daemon/status': { json: { state: 'stopped', detail: 'SERVICE_NAME: OrvaneCenter\n        STATE              : 1  STOPPED' } },
      'GET /api/update/check': { json: { current_version: '1.2.1', latest_version: '1.3.0', update_available: true, security: true, notes_url: 'https://example.invalid/notes' } },
    },
  },
  {
    name: 'settings-certificate-en', locale: 'en-US', ready: '#licenseAccordion',
    api: {
      'GET /api/server-config': { json: { port: 8443, has_cert: true, has_key: true, retention_period_days: 30, cert_cn: 'center.example', cert_san: ['center.example', '10.0.0.5'], cert_valid_from: '2024-01-01 00:00:00 UTC', cert_valid_to: '2034-01-01 00:00:00 UTC', cert_algorithm: '1.2.840.113549.1.1.11', login_allowed_source_ips: ['10.0.0.0/8'] } },
      'GET /api/update/check': { json: { current_version: '1.2.1', update_available: true, latest_version: '1.3.0', install: { state: 'installing', version: '1.3.0' } } },
      'GET /api/update/status': { json: { state: 'installing', version: '1.3.0' } },
    },
    after: async (page) => {
      await page.locator('#licenseAccordion .accordion-button').first().click();
      await page.waitForFunction(() => document.getElementById('collapseUtility').classList.contains('show'));
      await page.waitForTimeout(400);
    },
  },
];

for (const s of screens) {
  test(`screenshot ${s.name}`, async () => {
    // A window tall enough for the whole column: the fixed banner stays on top.
    const { page, context, errors } = await env.newPage({ locale: s.locale, api: s.api, viewport: { width: 900, height: 2000 } });
    await page.goto(env.site.url + '/');
    await page.locator(s.ready).first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    if (s.after) await s.after(page);
    const file = path.join(dir, `${s.name}.png`);
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
