// The shell: start language, language switch, status wait, licence screen.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, waitForRequests } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function open(options) {
  const t = await env.newPage(options);
  await t.page.goto(env.site.url + '/');
  return t;
}

const notAccepted = {
  'GET /api/eula/status': { json: { accepted: false } },
  'GET /api/eula/text': { json: { text: 'Line one\n<b>not markup</b>\n  indented' } },
};

describe('start language', () => {
  const cases = [
    { name: 'en-US browser', locale: 'en-US', storage: null, title: 'Orvane Center Utility', select: 'en' },
    { name: 'ja-JP browser', locale: 'ja-JP', storage: null, title: 'Orvane Center ユーティリティ', select: 'ja' },
    { name: 'stored lang wins over the browser', locale: 'ja-JP', storage: { lang: 'en' }, title: 'Orvane Center Utility', select: 'en' },
    { name: 'stored ja in an en-US browser', locale: 'en-US', storage: { lang: 'ja' }, title: 'Orvane Center ユーティリティ', select: 'ja' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, context } = await open({ locale: c.locale, storage: c.storage });
      await page.locator('.utility-card').first().waitFor();
      assert.equal(await page.locator('h4.banner-title').textContent(), c.title);
      assert.equal(await page.locator('select.banner-lang-select').inputValue(), c.select);
      await context.close();
    });
  }

  test('switching to 日本語 changes every text at once, is stored and kept across a reload', async () => {
    const { page, context } = await open({ locale: 'en-US' });
    await page.getByText('Daemon Management').waitFor();
    await page.selectOption('select.banner-lang-select', 'ja');
    await page.getByText('デーモン管理').waitFor();
    assert.equal(await page.locator('h4.banner-title').textContent(), 'Orvane Center ユーティリティ');
    assert.equal(await page.getByText('Daemon Management').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'ja');
    await page.reload();
    await page.getByText('デーモン管理').waitFor();
    assert.equal(await page.locator('select.banner-lang-select').inputValue(), 'ja');
    await context.close();
  });
});

describe('licence screen', () => {
  test('shows the text as plain text with its line breaks, accept shows the panels', async () => {
    const { page, requests, context } = await open({ api: notAccepted });
    const card = page.locator('.utility-card');
    await card.getByRole('heading', { name: 'End User License Agreement' }).waitFor();
    const box = card.locator('div[style*="white-space: pre-wrap"]');
    assert.equal(await box.textContent(), 'Line one\n<b>not markup</b>\n  indented');
    assert.equal(await box.locator('b').count(), 0);
    // Only the licence card shows; the panels wait for the acceptance.
    assert.equal(await page.getByText('Daemon Management').count(), 0);
    await page.getByRole('button', { name: 'I Accept' }).click();
    await page.getByText('Daemon Management').waitFor();
    const accept = requests.find((r) => r.method === 'POST' && r.path === '/api/eula/accept');
    assert.equal(accept.body, null);
    await context.close();
  });

  test('a failed acceptance leaves the card; a second press sends again', async () => {
    const { page, requests, context } = await open({
      api: { ...notAccepted, 'POST /api/eula/accept': { status: 500, json: { success: false, error: 'disk full' } } },
    });
    await page.getByRole('button', { name: 'I Accept' }).click();
    await page.getByRole('button', { name: 'I Accept' }).click();
    await waitForRequests(requests, (rs) => rs.filter((r) => r.path === '/api/eula/accept').length === 2);
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole('heading', { name: 'End User License Agreement' }).count(), 1);
    assert.equal(await page.locator('.alert').count(), 0);
    await context.close();
  });

  test('decline asks; cancel returns to the buttons; confirm goes to /shell-exit', async () => {
    const { page, context } = await open({ api: notAccepted });
    await page.getByRole('button', { name: 'Decline' }).click();
    await page.getByText('Are you sure you want to close the application?').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'I Accept' }).waitFor();
    await page.getByRole('button', { name: 'Decline' }).click();
    await Promise.all([page.waitForURL('**/shell-exit'), page.getByRole('button', { name: 'Yes, close' }).click()]);
    // Without a desktop window the server answers the path with the page again.
    await page.getByRole('heading', { name: 'End User License Agreement' }).waitFor();
    await context.close();
  });

  test('with the licence accepted its text is never requested', async () => {
    const { page, requests, context } = await open();
    await page.getByText('Daemon Management').waitFor();
    assert.equal(requests.filter((r) => r.path === '/api/eula/text').length, 0);
    await context.close();
  });

  test('a licence text that cannot be fetched keeps the spinner', async () => {
    const { page, context } = await open({ api: { ...notAccepted, 'GET /api/eula/text': 'abort' } });
    await page.locator('.spinner-border[role=status]').waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.utility-card').count(), 0);
    await context.close();
  });
});

describe('status wait', () => {
  test('retries every second until a readable answer; a 401 counts as a failed attempt', async () => {
    let calls = 0;
    const { page, requests, context } = await open({
      api: {
        'GET /api/status': () => {
          calls += 1;
          if (calls === 1) return 'abort';
          if (calls === 2) return { status: 200, body: 'not json' };
          if (calls === 3) return { status: 401, json: { error: 'Unauthorized', success: false } };
          return { json: { needs_setup: true } };
        },
      },
    });
    await page.getByText('Initial Setup').waitFor({ timeout: 8000 });
    const times = requests.filter((r) => r.path === '/api/status').length;
    assert.equal(times, 4);
    await context.close();
  });

  test('an error object that is not 401 reads with the defaults: no setup', async () => {
    const { page, context } = await open({
      api: { 'GET /api/status': { status: 500, json: { success: false, error: 'database' } } },
    });
    await page.getByText('Daemon Management').waitFor();
    assert.equal(await page.getByText('Initial Setup').count(), 0);
    await context.close();
  });

  test('a duplicated member makes the answer unreadable', async () => {
    let calls = 0;
    const { page, requests, context } = await open({
      api: {
        'GET /api/status': () => (++calls === 1
          ? { body: '{"needs_setup":true,"needs_setup":false}', contentType: 'application/json' }
          : { json: { needs_setup: true } }),
      },
    });
    await page.getByText('Initial Setup').waitFor({ timeout: 5000 });
    assert.equal(requests.filter((r) => r.path === '/api/status').length, 2);
    await context.close();
  });
});
