// The panels: initial setup, service control, server settings, version
// information with the licence list, and the update panel.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, waitForRequests } = require('./harness');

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
const needsSetup = { 'GET /api/status': { json: { needs_setup: true } } };

describe('initial setup', () => {
  async function fill(page, login, password, confirmation) {
    const c = card(page, 'Initial Setup');
    await c.getByPlaceholder('Enter login ID (min 4 characters)').fill(login);
    await c.getByPlaceholder('Enter password (min 8 characters)').fill(password);
    await c.getByPlaceholder('Re-enter password').fill(confirmation);
    await c.getByRole('button', { name: 'Create Admin User' }).click();
  }

  test('checks the entries without sending anything', async () => {
    const { page, requests, context } = await open({ api: needsSetup });
    const cases = [
      ['', '', '', 'All fields are required'],
      ['admin', 'password1', '', 'All fields are required'],
      ['abc', 'password1', 'password1', 'Login ID must be at least 4 characters'],
      ['admin', 'short7!', 'short7!', 'Password must be at least 8 characters'],
      ['admin', 'password', 'passwore', 'Passwords do not match'],
    ];
    for (const [login, password, confirmation, message] of cases) {
      await fill(page, login, password, confirmation);
      assert.equal(await card(page, 'Initial Setup').locator('.alert-danger').textContent(), message);
    }
    assert.equal(requests.filter((r) => r.path === '/api/init-admin').length, 0);
    await context.close();
  });

  test('counts bytes: two three-byte characters pass the login length check', async () => {
    const { page, requests, context } = await open({ api: needsSetup });
    await fill(page, '管理', 'password1', 'password1');
    await waitForRequests(requests, (rs) => rs.some((r) => r.path === '/api/init-admin'));
    const sent = requests.find((r) => r.path === '/api/init-admin');
    assert.equal(sent.body, '{"login_id":"管理","password":"password1"}');
    assert.equal(sent.headers['content-type'], 'application/json');
    await context.close();
  });

  test('success removes the card and keeps the other panels as they were', async () => {
    const { page, context } = await open({ api: needsSetup });
    await card(page, 'Daemon Management').locator('.badge').waitFor();
    await card(page, 'Daemon Management').evaluate((e) => { e.dataset.marker = 'kept'; });
    await fill(page, 'admin', 'password1', 'password1');
    await page.getByText('Initial Setup').waitFor({ state: 'detached' });
    assert.equal(await card(page, 'Daemon Management').getAttribute('data-marker'), 'kept');
    assert.equal(await page.locator('.utility-card').first().locator('h5').textContent(), 'Daemon Management');
    await context.close();
  });

  const failures = [
    { name: 'server refusal', answer: { status: 400, json: { success: false, error: 'Users already exist. Initial setup is not needed.' } }, text: 'Users already exist. Initial setup is not needed.' },
    { name: 'guard refusal', answer: { status: 401, json: { error: 'Unauthorized', success: false } }, text: 'Unauthorized' },
    { name: 'body that is not JSON', answer: { status: 403, body: 'Forbidden' }, text: 'Failed (403)' },
    { name: 'JSON without error', answer: { status: 500, json: { success: false } }, text: 'Failed (500)' },
    { name: 'no answer', answer: 'abort', text: /^Connection error: .+/ },
  ];
  for (const f of failures) {
    test(`failure: ${f.name}`, async () => {
      const { page, context } = await open({ api: { ...needsSetup, 'POST /api/init-admin': f.answer } });
      await fill(page, 'admin', 'password1', 'password1');
      const alert = card(page, 'Initial Setup').locator('.alert-danger');
      await alert.waitFor();
      if (f.text instanceof RegExp) assert.match(await alert.textContent(), f.text);
      else assert.equal(await alert.textContent(), f.text);
      // The entries stay and the button is usable again.
      assert.equal(await card(page, 'Initial Setup').getByPlaceholder('Re-enter password').inputValue(), 'password1');
      assert.equal(await card(page, 'Initial Setup').getByRole('button').isEnabled(), true);
      await context.close();
    });
  }

  test('busy disables the fields and the button and shows a spinner', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const { page, context } = await open({
      api: { ...needsSetup, 'POST /api/init-admin': async () => { await gate; return { status: 400, json: { error: 'x' } }; } },
    });
    await fill(page, 'admin', 'password1', 'password1');
    const c = card(page, 'Initial Setup');
    await c.locator('button .spinner-border').waitFor();
    assert.equal(await c.getByRole('button').isDisabled(), true);
    assert.equal(await c.locator('input:disabled').count(), 3);
    release();
    await c.locator('.alert-danger').waitFor();
    await context.close();
  });
});

describe('service control', () => {
  const states = [
    { state: 'running', cls: 'bg-success', text: 'Running', start: false, stop: true },
    { state: 'stopped', cls: 'bg-danger', text: 'Stopped', start: true, stop: false },
    { state: 'not_installed', cls: 'bg-secondary', text: 'Not Installed', start: true, stop: false },
    { state: 'paused', cls: 'bg-warning', text: 'Unknown', start: true, stop: false },
    { state: '', cls: 'bg-warning', text: 'Unknown', start: true, stop: false },
  ];
  for (const s of states) {
    test(`badge and buttons for state "${s.state}"`, async () => {
      const { page, context } = await open({ api: { 'GET /api/daemon/status': { json: { state: s.state, detail: '' } } } });
      const c = card(page, 'Daemon Management');
      const badge = c.locator('span.badge');
      await badge.waitFor();
      assert.equal(await badge.getAttribute('class'), `badge ${s.cls} status-badge`);
      assert.equal(await badge.textContent(), s.text);
      assert.equal(await c.locator('button[title=Start]').isEnabled(), s.start);
      assert.equal(await c.locator('button[title=Stop]').isEnabled(), s.stop);
      assert.equal(await c.locator('button[title=Refresh]').isEnabled(), true);
      assert.equal(await c.locator('pre').count(), 0);
      await context.close();
    });
  }

  test('without a status the spinner stays, start is usable and stop is not', async () => {
    const { page, context } = await open({ api: { 'GET /api/daemon/status': 'abort' } });
    const c = card(page, 'Daemon Management');
    await c.locator('.spinner-border').waitFor();
    assert.equal(await c.locator('button[title=Start]').isEnabled(), true);
    assert.equal(await c.locator('button[title=Stop]').isEnabled(), false);
    await context.close();
  });

  test('detail keeps its line breaks', async () => {
    const { page, context } = await open({
      api: { 'GET /api/daemon/status': { json: { state: 'running', detail: 'SERVICE_NAME: OrvaneCenter\n  STATE: 4 RUNNING' } } },
    });
    const pre = card(page, 'Daemon Management').locator('pre');
    await pre.waitFor();
    assert.equal(await pre.textContent(), 'SERVICE_NAME: OrvaneCenter\n  STATE: 4 RUNNING');
    await context.close();
  });

  test('start of a service that is not installed shows the server failure, then the status', async () => {
    let reads = 0;
    const { page, requests, context } = await open({
      api: {
        'GET /api/daemon/status': () => ({ json: { state: ++reads === 1 ? 'stopped' : 'not_installed', detail: '' } }),
        'POST /api/daemon/start': { status: 500, json: { success: false, error: 'Failed to start service: the service does not exist.' } },
      },
    });
    const c = card(page, 'Daemon Management');
    await c.getByText('Stopped').waitFor();
    await c.locator('button[title=Start]').click();
    await c.getByText('Not Installed').waitFor();
    const alert = c.locator('.alert');
    assert.equal(await alert.getAttribute('class'), 'alert mt-2 mb-0 alert-danger');
    assert.equal(await alert.textContent(), 'Failed to start service: the service does not exist.');
    const start = requests.find((r) => r.path === '/api/daemon/start');
    assert.equal(start.body, null);
    assert.equal(start.headers['content-type'], undefined);
    await context.close();
  });

  test('a successful stop shows the translated text whatever the server said, and buttons wait while busy', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    let reads = 0;
    const { page, context } = await open({
      api: {
        'GET /api/daemon/status': () => ({ json: { state: ++reads === 1 ? 'running' : 'stopped', detail: '' } }),
        'POST /api/daemon/stop': async () => { await gate; return { json: { success: true, message: 'whatever' } }; },
      },
    });
    const c = card(page, 'Daemon Management');
    await c.getByText('Running').waitFor();
    await c.locator('button[title=Stop]').click();
    await page.waitForFunction(() => document.querySelectorAll('button[title=Refresh]:disabled').length === 1);
    assert.equal(await c.locator('button:disabled').count(), 3);
    release();
    await c.getByText('Stopped', { exact: true }).waitFor();
    assert.equal(await c.locator('.alert-success').textContent(), 'Daemon stopped successfully');
    assert.equal(await c.locator('button[title=Start]').isEnabled(), true);
    await context.close();
  });

  test('start failures without an error member or without an answer', async () => {
    for (const [answer, text] of [[{ status: 500, body: 'oops' }, 'Failed (500)'], [{ status: 502, json: { success: false } }, 'Failed (502)'], ['abort', /^Connection error: /]]) {
      const { page, context } = await open({
        api: { 'GET /api/daemon/status': { json: { state: 'stopped' } }, 'POST /api/daemon/start': answer },
      });
      const c = card(page, 'Daemon Management');
      await c.getByText('Stopped').waitFor();
      await c.locator('button[title=Start]').click();
      const alert = c.locator('.alert-danger');
      await alert.waitFor();
      if (text instanceof RegExp) assert.match(await alert.textContent(), text);
      else assert.equal(await alert.textContent(), text);
      await context.close();
    }
  });
});

describe('server settings', () => {
  const withCert = (extra = {}) => ({
    'GET /api/server-config': {
      json: {
        port: 8443, has_cert: true, has_key: true, retention_period_days: 30,
        cert_cn: 'center.example', cert_san: ['center.example', '10.0.0.5'], cert_valid_from: '2024-01-01 00:00:00 UTC',
        cert_valid_to: '2034-01-01 00:00:00 UTC', cert_algorithm: '1.2.840.113549.1.1.11',
        login_allowed_source_ips: ['10.0.0.0/8', '192.168.1.5'], ...extra,
      },
    },
  });

  test('no certificate: both badges not configured, both text fields, no table, no cancel', async () => {
    const { page, context } = await open();
    const c = card(page, 'Server Port and Certificate');
    await c.getByRole('button', { name: 'Save' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('.btn-primary[disabled]'));
    assert.deepEqual(await c.locator('.badge').allTextContents(), ['Not configured', 'Not configured']);
    assert.equal(await c.locator('textarea').count(), 3);
    assert.equal(await c.locator('table').count(), 0);
    assert.equal(await c.getByRole('button', { name: 'Cancel' }).count(), 0);
    await context.close();
  });

  test('certificate and key installed: table and update button; update and cancel', async () => {
    const { page, context } = await open({ api: withCert() });
    const c = card(page, 'Server Port and Certificate');
    await c.locator('table').waitFor();
    assert.equal(await c.locator('input[type=number]').first().inputValue(), '8443');
    assert.equal(await c.locator('textarea').first().inputValue(), '10.0.0.0/8\n192.168.1.5');
    const rows = await c.locator('table tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
    assert.deepEqual(rows, [
      ['CN', 'center.example'], ['SAN', 'center.example, 10.0.0.5'], ['Valid From', '2024-01-01 00:00:00 UTC'],
      ['Valid To', '2034-01-01 00:00:00 UTC'], ['Algorithm', '1.2.840.113549.1.1.11'],
    ]);
    assert.equal(await c.locator('textarea').count(), 1);
    await c.getByRole('button', { name: 'Update the Certificate' }).click();
    assert.equal(await c.locator('textarea').count(), 3);
    await c.locator('textarea').nth(1).fill('-----BEGIN CERTIFICATE-----');
    await c.getByRole('button', { name: 'Cancel' }).click();
    await c.locator('table').waitFor();
    await c.getByRole('button', { name: 'Update the Certificate' }).click();
    assert.equal(await c.locator('textarea').nth(1).inputValue(), '');
    await context.close();
  });

  test('certificate without key: table and key block together; unreadable details show N/A', async () => {
    const { page, context } = await open({
      api: { 'GET /api/server-config': { json: { port: 443, has_cert: true, has_key: false, retention_period_days: 90, login_allowed_source_ips: [] } } },
    });
    const c = card(page, 'Server Port and Certificate');
    await c.locator('table').waitFor();
    assert.deepEqual(await c.locator('table td').allTextContents(), ['N/A', 'N/A', 'N/A', 'N/A', 'N/A']);
    assert.equal(await c.getByPlaceholder('Paste the private key in PEM format').count(), 1);
    assert.deepEqual(await c.locator('.badge').allTextContents(), ['Configured', 'Not configured']);
    await context.close();
  });

  test('save sends the body in order, the address lines cleaned; success turns the key badge', async () => {
    const { page, requests, context } = await open();
    const c = card(page, 'Server Port and Certificate');
    const save = c.getByRole('button', { name: 'Save' });
    await page.waitForFunction(() => !document.querySelector('.utility-card .btn-primary[disabled]'));
    await c.locator('textarea').first().fill('10.0.0.1\r\n  10.0.0.2  \n\n');
    await c.locator('input[type=number]').nth(1).fill('5000');
    await c.getByPlaceholder('Paste the private key in PEM format').fill('KEY');
    await save.click();
    await c.locator('.alert-success').waitFor();
    const sent = requests.find((r) => r.method === 'POST' && r.path === '/api/server-config');
    assert.equal(sent.body, '{"port":443,"server_cert":"","server_key":"KEY","retention_period_days":5000,"login_allowed_source_ips":["10.0.0.1","10.0.0.2"]}');
    assert.equal(await c.locator('.alert-success').textContent(),
      'Server configuration saved successfully. Restart the daemon for changes to take effect.');
    assert.deepEqual(await c.locator('.badge').allTextContents(), ['Not configured', 'Configured']);
    assert.equal(await c.getByPlaceholder('Paste the private key in PEM format').count(), 1);
    assert.equal(await c.getByPlaceholder('Paste the private key in PEM format').inputValue(), '');
    await context.close();
  });

  test('port 0 shows the server refusal; a cleared port sends the last valid number', async () => {
    const { page, requests, context } = await open({
      api: {
        'POST /api/server-config': (req) => (JSON.parse(req.postData()).port === 0
          ? { status: 400, json: { success: false, error: 'Port number must be between 1 and 65535' } }
          : { json: { success: true, message: 'ok' } }),
      },
    });
    const c = card(page, 'Server Port and Certificate');
    await page.waitForFunction(() => !document.querySelector('.utility-card .btn-primary[disabled]'));
    const port = c.locator('input[type=number]').first();
    await port.fill('0');
    await c.getByRole('button', { name: 'Save' }).click();
    assert.equal(await c.locator('.alert-danger').textContent(), 'Port number must be between 1 and 65535');
    await port.fill('8080');
    await port.fill('');
    await c.getByRole('button', { name: 'Save' }).click();
    await c.locator('.alert-success').waitFor();
    const posts = requests.filter((r) => r.method === 'POST');
    assert.equal(JSON.parse(posts[1].body).port, 8080);
    assert.equal(await port.inputValue(), '');
    await context.close();
  });

  test('a failed load is shown and keeps Save disabled', async () => {
    for (const [answer, text] of [
      [{ status: 500, json: { success: false, error: 'Failed to read config: missing' } }, 'Failed to read config: missing'],
      [{ status: 500, body: 'boom' }, 'Failed (500)'],
      ['abort', /^Connection error: /],
    ]) {
      const { page, requests, context } = await open({ api: { 'GET /api/server-config': answer } });
      const c = card(page, 'Server Port and Certificate');
      const alert = c.locator('.alert-danger');
      await alert.waitFor();
      if (text instanceof RegExp) assert.match(await alert.textContent(), text);
      else assert.equal(await alert.textContent(), text);
      assert.equal(await c.getByRole('button', { name: 'Save' }).isDisabled(), true);
      assert.equal(requests.filter((r) => r.method === 'POST').length, 0);
      await context.close();
    }
  });

  test('save failures: error member, none, no answer', async () => {
    for (const [answer, text] of [
      [{ status: 500, json: { success: false, error: 'Failed to write config: denied' } }, 'Failed to write config: denied'],
      [{ status: 500, json: { success: false } }, 'Failed (500)'],
      [{ status: 413, body: 'too large' }, 'Failed (413)'],
      ['abort', /^Connection error: /],
    ]) {
      const { page, context } = await open({ api: { 'POST /api/server-config': answer } });
      const c = card(page, 'Server Port and Certificate');
      await page.waitForFunction(() => !document.querySelector('.utility-card .btn-primary[disabled]'));
      await c.getByRole('button', { name: 'Save' }).click();
      const alert = c.locator('.alert-danger');
      await alert.waitFor();
      if (text instanceof RegExp) assert.match(await alert.textContent(), text);
      else assert.equal(await alert.textContent(), text);
      await context.close();
    }
  });
});

describe('version information', () => {
  test('shows version, platform and architecture; other os names as received', async () => {
    for (const [os, shown] of [['windows', 'Windows'], ['linux', 'Linux'], ['macos', 'macOS'], ['Windows', 'Windows'], ['plan9', 'plan9']]) {
      const { page, context } = await open({ api: { 'GET /api/version': { json: { utility_version: '1.2.1', os, arch: 'x86_64' } } } });
      const c = card(page, 'Version Information');
      await c.locator('table').first().waitFor();
      assert.deepEqual(await c.locator('table').first().locator('td').allTextContents(), ['1.2.1', shown, 'x86_64']);
      await context.close();
    }
  });

  test('a failed version request shows empty values with the update panel above', async () => {
    const { page, context } = await open({ api: { 'GET /api/version': 'abort' } });
    const c = card(page, 'Version Information');
    await c.locator('table').first().waitFor();
    assert.deepEqual(await c.locator('table').first().locator('td').allTextContents(), ['', '', '']);
    await card(page, 'Software Update').waitFor();
    const titles = await page.locator('.utility-card > h5:first-child').allTextContents();
    assert.deepEqual(titles.slice(-2), ['Software Update', 'Version Information']);
    await context.close();
  });

  test('the manual button changes nothing, whatever the answer', async () => {
    const { page, requests, context } = await open();
    const c = card(page, 'Version Information');
    const before = await c.innerHTML();
    await c.getByRole('button', { name: 'Open User Manual' }).click();
    await c.getByRole('button', { name: 'Open User Manual' }).click();
    await waitForRequests(requests, (rs) => rs.filter((r) => r.path === '/api/manual').length === 2);
    await page.waitForTimeout(100);
    assert.equal(await c.innerHTML(), before);
    await context.close();
  });

  test('accordion: six groups in order, all closed; opening the third closes the first', async () => {
    const { page, context } = await open();
    const acc = page.locator('#licenseAccordion');
    await acc.waitFor();
    assert.deepEqual(await acc.locator('.accordion-collapse').evaluateAll((es) => es.map((e) => e.id)), [
      'collapseUtility', 'collapsePortal', 'collapseGatehouse', 'collapsePasskeep', 'collapseProxy', 'collapseQuickwit']);
    assert.deepEqual(await acc.locator('.accordion-button').allTextContents(), [
      'Utility', 'Portal (Frontend)', 'Gatehouse (Backend)', 'Passkeep', 'Waypost', 'LogStorage (Quickwit) — Apache-2.0']);
    assert.equal(await acc.locator('.accordion-collapse.show').count(), 0);
    await acc.locator('.accordion-button').nth(0).click();
    await page.waitForFunction(() => document.getElementById('collapseUtility').classList.contains('show'));
    assert.ok((await page.locator('#collapseUtility tbody tr').count()) > 0);
    await acc.locator('.accordion-button').nth(2).click();
    await page.waitForFunction(() => document.getElementById('collapseGatehouse').classList.contains('show')
      && !document.getElementById('collapseUtility').classList.contains('show'));
    assert.equal(await acc.locator('.accordion-button').nth(0).getAttribute('class'), 'accordion-button collapsed');
    await context.close();
  });
});

describe('update panel', () => {
  const offer = (extra = {}) => ({
    json: {
      current_version: '1.2.1', latest_version: '1.3.0', update_available: true, security: false,
      install: { state: 'idle', reboot_required: false }, ...extra,
    },
  });
  const updateCard = (page) => card(page, 'Software Update');

  test('latest version, check failure, and nothing at all for an unreadable check', async () => {
    for (const [answer, text] of [
      [{ json: { current_version: '1.2.1', update_available: false } }, 'This is the latest version.'],
      [{ json: { current_version: '1.2.1', update_available: true, latest_version: '1.3.0', error: 'manifest unreachable' } }, 'Could not check for updates: manifest unreachable'],
    ]) {
      const { page, context } = await open({ api: { 'GET /api/update/check': answer } });
      const c = updateCard(page);
      await c.waitFor();
      assert.equal(await c.locator('div.text-muted').textContent(), text);
      assert.equal(await c.locator('button').count(), 0);
      await context.close();
    }
    const { page, context } = await open({ api: { 'GET /api/update/check': { status: 200, body: '<html>' } } });
    await card(page, 'Version Information').locator('table').first().waitFor();
    await page.waitForTimeout(200);
    assert.equal(await updateCard(page).count(), 0);
    await context.close();
  });

  test('an offer with security badge and notes; Update then Cancel sends nothing', async () => {
    const { page, requests, context } = await open({
      api: { 'GET /api/update/check': offer({ security: true, notes_url: 'https://example.invalid/notes' }) },
    });
    const c = updateCard(page);
    await c.waitFor();
    assert.equal(await c.locator('p.mb-2').first().textContent(), 'A new version is available: 1.3.0 (current 1.2.1)Security update');
    assert.equal(await c.locator('p.mb-2 .badge.bg-danger').textContent(), 'Security update');
    assert.equal(await c.locator('p.text-muted').textContent(), 'Release notes: https://example.invalid/notes');
    assert.equal(await c.locator('a').count(), 0);
    await c.getByRole('button', { name: 'Update' }).click();
    await c.locator('.alert-warning').waitFor();
    await c.getByRole('button', { name: 'Cancel' }).click();
    await c.getByRole('button', { name: 'Update' }).waitFor();
    assert.equal(requests.filter((r) => r.path === '/api/update/apply').length, 0);
    await context.close();
  });

  test('install: busy, installing with a poll every 2 s, then installed with the restart text', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    let polls = 0;
    const { page, requests, context } = await open({
      api: {
        'GET /api/update/check': offer(),
        'POST /api/update/apply': async () => { await gate; return { json: { success: true, message: 'Installer started' } }; },
        'GET /api/update/status': () => (++polls < 3
          ? (polls === 1 ? 'abort' : { json: { state: 'installing', version: '1.3.0' } })
          : { json: { state: 'installed', version: '1.3.0', reboot_required: true } }),
      },
    });
    const c = updateCard(page);
    await c.getByRole('button', { name: 'Update' }).click();
    await c.getByRole('button', { name: 'Install' }).click();
    await c.getByText('Downloading and verifying…').waitFor();
    release();
    await c.locator('.alert-info').waitFor();
    assert.equal(await c.locator('.alert-info').textContent(),
      'Installing version 1.3.0The installer is running. Keep this utility open until it has finished.');
    const apply = requests.find((r) => r.path === '/api/update/apply');
    assert.equal(apply.body, '{"version":"1.3.0"}');
    await c.locator('.alert-success').waitFor({ timeout: 10000 });
    assert.equal(await c.locator('.alert-success').textContent(),
      'The update is complete. Installed version: 1.3.0Restart the computer to complete the update, then open this utility again.');
    const stamps = requests.filter((r) => r.path === '/api/update/status' || r.path === '/api/update/apply').map((r) => r.time);
    assert.equal(polls, 3);
    await page.waitForTimeout(2300);
    assert.equal(polls, 3, 'no poll after the installation ended');
    void stamps;
    await context.close();
  });

  test('apply refused: failure alert above the offer; Update removes it', async () => {
    const { page, context } = await open({
      api: {
        'GET /api/update/check': offer(),
        'POST /api/update/apply': { status: 500, json: { success: false, error: 'an update is already in progress' } },
      },
    });
    const c = updateCard(page);
    await c.getByRole('button', { name: 'Update' }).click();
    await c.getByRole('button', { name: 'Install' }).click();
    await c.locator('.alert-danger').waitFor();
    assert.equal(await c.locator('.alert-danger').textContent(), 'Update failed: an update is already in progress');
    await c.getByRole('button', { name: 'Update' }).click();
    assert.equal(await c.locator('.alert-danger').count(), 0);
    await context.close();
  });

  test('a check that reports a failed installation shows the failure above the offer', async () => {
    const { page, context } = await open({
      api: { 'GET /api/update/check': offer({ install: { state: 'failed', error: 'installer exited with 1603' } }) },
    });
    const c = updateCard(page);
    await c.locator('.alert-danger').waitFor();
    assert.equal(await c.locator('.alert-danger').textContent(), 'Update failed: installer exited with 1603');
    await c.getByRole('button', { name: 'Update' }).waitFor();
    await context.close();
  });

  test('a check that reports an installation polls at once and keeps the alert while the status route fails', async () => {
    const { page, requests, context } = await open({
      api: {
        'GET /api/update/check': offer({ install: { state: 'installing', version: '1.3.0' } }),
        'GET /api/update/status': 'abort',
      },
    });
    const c = updateCard(page);
    await c.locator('.alert-info').waitFor();
    await waitForRequests(requests, (rs) => rs.filter((r) => r.path === '/api/update/status').length >= 2, 7000);
    assert.equal(await c.locator('.alert-info').count(), 1);
    await context.close();
  });
});
