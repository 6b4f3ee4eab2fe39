// The patching layer in a real page: fields keep focus, caret, composition
// and text the state did not take; classes another script set stay; the
// licence list survives renders.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function open(options = {}) {
  const t = await env.newPage(options);
  await t.page.goto(env.site.url + '/');
  await t.page.locator('.utility-card').first().waitFor();
  return t;
}

const card = (page, title) => page.locator('.utility-card', { has: page.locator('h5', { hasText: title }) });
const delayed = (ms, answer) => async () => { await new Promise((r) => setTimeout(r, ms)); return answer; };

test('focus and caret stay in a field while it and other panels render', async () => {
  const { page, context } = await open({
    api: {
      'GET /api/status': { json: { needs_setup: true } },
      // Answers arriving while typing render the whole page again.
      'GET /api/daemon/status': delayed(400, { json: { state: 'running' } }),
      'GET /api/version': delayed(600, { json: { utility_version: '1.2.1', os: 'linux', arch: 'x86_64' } }),
    },
  });
  const field = card(page, 'Initial Setup').getByPlaceholder('Enter login ID (min 4 characters)');
  await field.click();
  await page.keyboard.type('abcd', { delay: 60 });
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.type('X');
  await card(page, 'Version Information').locator('table').first().waitFor();
  await page.keyboard.type('Y');
  assert.equal(await field.inputValue(), 'abXYcd');
  assert.deepEqual(await field.evaluate((e) => [document.activeElement === e, e.selectionStart, e.selectionEnd]), [true, 4, 4]);
  await context.close();
});

test('text the state does not take stays in a number field; save sends the last valid number', async () => {
  const { page, requests, context } = await open();
  const c = card(page, 'Server Port and Certificate');
  await page.waitForFunction(() => !document.querySelector('.utility-card .btn-primary[disabled]'));
  const port = c.locator('input[type=number]').first();
  await port.fill('');
  await port.pressSequentially('80e');
  assert.equal(await port.evaluate((e) => e.validity.badInput), true);
  // Renders caused elsewhere leave the typed text alone.
  await c.locator('textarea').first().pressSequentially('10.0.0.1');
  assert.equal(await port.evaluate((e) => e.validity.badInput), true);
  await c.getByRole('button', { name: 'Save' }).click();
  await c.locator('.alert-success').waitFor();
  const sent = JSON.parse(requests.find((r) => r.method === 'POST').body);
  assert.equal(sent.port, 80);
  assert.deepEqual(sent.login_allowed_source_ips, ['10.0.0.1']);
  assert.equal(await port.evaluate((e) => e.validity.badInput), true);
  await context.close();
});

test('composed input reaches the field and the state once', async () => {
  const { page, requests, context } = await open({ api: { 'GET /api/status': { json: { needs_setup: true } } } });
  const field = card(page, 'Initial Setup').getByPlaceholder('Enter login ID (min 4 characters)');
  await field.click();
  await page.keyboard.type('ab');
  const cdp = await context.newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'に', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
  assert.equal(await field.inputValue(), 'abにほ');
  await cdp.send('Input.insertText', { text: '日本' });
  assert.equal(await field.inputValue(), 'ab日本');
  const c = card(page, 'Initial Setup');
  await c.getByPlaceholder('Enter password (min 8 characters)').fill('password1');
  await c.getByPlaceholder('Re-enter password').fill('password1');
  await c.getByRole('button', { name: 'Create Admin User' }).click();
  await page.getByText('Initial Setup').waitFor({ state: 'detached' });
  assert.equal(JSON.parse(requests.find((r) => r.path === '/api/init-admin').body).login_id, 'ab日本');
  await context.close();
});

test('classes set by another script stay when the element is patched', async () => {
  let reads = 0;
  const { page, context } = await open({
    api: { 'GET /api/daemon/status': () => ({ json: { state: ++reads === 1 ? 'running' : 'stopped' } }) },
  });
  const c = card(page, 'Daemon Management');
  await c.getByText('Running').waitFor();
  await c.locator('.badge').evaluate((e) => e.classList.add('foreign'));
  await c.locator('button[title=Refresh]').click();
  await c.getByText('Stopped').waitFor();
  const classes = (await c.locator('.badge').getAttribute('class')).split(' ').sort();
  assert.deepEqual(classes, ['badge', 'bg-danger', 'foreign', 'status-badge']);
  await context.close();
});

test('an open licence group stays open and the list is not rebuilt when the page renders again', async () => {
  const { page, context } = await open();
  await page.locator('#licenseAccordion').waitFor();
  await page.locator('#licenseAccordion .accordion-button').first().click();
  await page.waitForFunction(() => document.getElementById('collapseUtility').classList.contains('show'));
  await page.locator('#collapseUtility tbody tr').first().evaluate((e) => { e.dataset.marker = 'same'; });
  await page.selectOption('select.banner-lang-select', 'ja');
  await page.getByText('バージョン情報').waitFor();
  assert.equal(await page.locator('#collapseUtility').getAttribute('class'), 'accordion-collapse collapse show');
  assert.equal(await page.locator('#licenseAccordion .accordion-button').first().getAttribute('class'), 'accordion-button');
  assert.equal(await page.locator('#licenseAccordion .accordion-button').first().getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('#collapseUtility tbody tr').first().getAttribute('data-marker'), 'same');
  await context.close();
});
