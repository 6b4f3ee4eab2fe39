// Against the utility's real local server and handlers (LUMENPANE_UTILITY set;
// skipped otherwise): licence acceptance recorded in the home directory, the
// first administrator written to the register, and the status wait through
// the request guard's 401.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { setup, waitForRequests } = require('./harness');

const real = Boolean(process.env.LUMENPANE_UTILITY);
const pass = Object.fromEntries(['GET /api/status', 'GET /api/eula/status', 'GET /api/eula/text', 'POST /api/eula/accept',
  'POST /api/init-admin', 'GET /api/daemon/status', 'GET /api/server-config', 'GET /api/version'].map((k) => [k, 'pass']));

let env;
before(async () => { if (real) env = await setup(); });
after(async () => { if (env) await env.close(); });

const sql = (query) => execFileSync('sqlite3', [env.site.database, query], { encoding: 'utf8' }).trim();

test('accept the licence, then create the first administrator', { skip: !real && 'needs LUMENPANE_UTILITY' }, async () => {
  const { page, context } = await env.newPage({ api: pass });
  await page.goto(env.site.url + '/');
  await page.getByRole('heading', { name: 'End User License Agreement' }).waitFor();
  await page.getByRole('button', { name: 'I Accept' }).click();
  await page.getByText('Initial Setup').waitFor();
  assert.ok(fs.existsSync(path.join(env.site.home, '.eula_accepted')));
  const card = page.locator('.utility-card', { has: page.locator('h5', { hasText: 'Initial Setup' }) });
  await card.getByPlaceholder('Enter login ID (min 4 characters)').fill('admin');
  await card.getByPlaceholder('Enter password (min 8 characters)').fill('password1');
  await card.getByPlaceholder('Re-enter password').fill('password1');
  await card.getByRole('button', { name: 'Create Admin User' }).click();
  await page.getByText('Initial Setup').waitFor({ state: 'detached' });
  assert.equal(sql('SELECT login_id FROM user WHERE revoked = FALSE'), 'admin');
  assert.equal(sql("SELECT count(*) FROM user_to_user_group m JOIN user u ON u.uuid = m.user_uuid WHERE u.login_id = 'admin' AND m.user_group_uuid LIKE 'console-admin.user-group.%'"), '1');
  await context.close();
});

test('without the session cookie the status wait keeps retrying', { skip: !real && 'needs LUMENPANE_UTILITY' }, async () => {
  const { page, requests, context } = await env.newPage({ api: pass });
  await context.clearCookies();
  await page.goto(env.site.url + '/');
  await waitForRequests(requests, (rs) => rs.filter((r) => r.path === '/api/status').length >= 3, 6000);
  assert.equal(await page.locator('.utility-card').count(), 0);
  await page.locator('.spinner-border').first().waitFor();
  await context.close();
});
