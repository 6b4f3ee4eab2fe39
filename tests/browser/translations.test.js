// The translation documents: the same 80 keys in the written order in both
// languages, and the lookup of the module.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup } = require('./harness');

const source = fs.readFileSync(path.join(__dirname, '../../src/core/Lumenpane/translations.cpp'), 'utf8');
const documents = [...source.matchAll(/R"doc\((.*?)\)doc"/gs)].map((m) => JSON.parse(m[1]));

function keys(node, prefix = '') {
  return Object.entries(node).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)));
}

const group = (name, members) => members.split(' ').map((m) => `utility.${name}.${m}`);
const written = [
  'utility.title',
  ...group('eula', 'title description accept decline decline_confirm decline_yes decline_cancel'),
  ...group('setup', 'title description login_id login_id_placeholder password password_placeholder confirm_password confirm_password_placeholder submit success error_password_mismatch error_password_short error_login_id_short error_required'),
  ...group('daemon', 'title status_label running stopped not_installed unknown start stop refresh detail start_success stop_success'),
  ...group('server', 'title port_number port_number_help server_cert server_cert_placeholder server_key server_key_placeholder configured not_configured pem_help retention_label retention_days retention_help save save_success cert_valid_from cert_valid_to cert_algorithm update_cert_button cancel_cert_button login_allowed_ips_label login_allowed_ips_help'),
  ...group('version', 'title app_version os arch user_manual software_license'),
  ...group('update', 'title available current security latest check_failed notes button confirm install cancel busy started installing installed reopen reboot failed'),
];

test('both documents hold the 80 written keys in the written order', () => {
  assert.equal(documents.length, 2);
  assert.equal(written.length, 80);
  for (const doc of documents) assert.deepEqual(keys(doc), written);
});

test('the six prefix texts end with their blank in both languages', () => {
  for (const doc of documents)
    for (const k of ['available', 'check_failed', 'notes', 'installing', 'installed', 'failed'])
      assert.match(doc.utility.update[k], / $/);
});

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

test('lookup in the module: texts, and the not-found text for other keys', async () => {
  const { page, context } = await env.newPage();
  await page.addInitScript(() => {
    window.addEventListener('lumenpane-started', (e) => { window.lumenpaneModule = e.detail.wasm; });
  });
  await page.goto(env.site.url + '/');
  await page.waitForFunction(() => window.lumenpaneModule);
  const lookup = (language, key) => page.evaluate(([l, k]) => window.lumenpaneModule.lumenpane_lookup(l, k), [language, key]);
  assert.equal(await lookup('en', 'utility.eula.accept'), 'I Accept');
  assert.equal(await lookup('ja', 'utility.eula.accept'), '同意する');
  assert.equal(await lookup('ja', 'utility.nothing.here'), "Key 'utility.nothing.here' not found for language 'ja'");
  assert.equal(await lookup('en', 'utility.eula'), "Key 'utility.eula' not found for language 'en'");
  // A stored language of its own reads the English texts.
  assert.equal(await lookup('fr', 'utility.title'), 'Orvane Center Utility');
  await context.close();
});
