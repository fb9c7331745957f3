// Walks through the web administration in Chromium the way an administrator
// would, saving a screenshot of every page. Prints one JSON object with what
// the pages showed; the Python test that runs it checks the results.
// Usage: node admin_walkthrough.mjs <base url> <login> <password> <screenshot folder>
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const [base, login, password, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

const browser = await chromium.launch({
  executablePath: process.env.PELLOM_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
const out = { pages: {}, consoleErrors: [], failedRequests: [] };
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  // Each step waits for its event; a minute is only the deadline of a hang.
  page.setDefaultTimeout(60000);
  page.on('console', (m) => { if (m.type() === 'error') out.consoleErrors.push(`${m.text()} ${m.location().url || ''} on ${page.url()}`); });
  page.on('requestfailed', (r) => out.failedRequests.push(r.url()));
  page.on('response', (r) => { if (r.status() >= 400) out.failedRequests.push(`${r.status()} ${r.url()}`); });
  let n = 0;
  const shot = async (name) => {
    n += 1;
    const file = path.join(shots, `${String(n).padStart(2, '0')}-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    out.pages[name] = { title: await page.title(), text: await page.innerText('body'), url: page.url() };
    return out.pages[name];
  };
  const go = async (linkText, name) => {
    await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: linkText, exact: true }).first().click()]);
    return shot(name);
  };
  const submit = async (label, name) => {
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: label }).click()]);
    return shot(name);
  };

  await page.goto(base + '/');
  await shot('login');
  await page.fill('#edtLogin', login);
  await page.fill('#edtPassword', password);
  await submit('Log in', 'main');
  out.home = page.url();

  await go('Show active sessions', 'sessions');
  out.sessionLinks = await page.$$eval('main a', (as) => as.map((a) => a.getAttribute('href')));
  await go('Info', 'conninfo');

  await go('Add a user', 'adduser');
  await page.fill('#edtLogin', 'newbie');
  await page.fill('#edtPassword', 'Newbie-pass1');
  await page.fill('#edtFullname', 'New <b>Bie</b>');
  await page.check('input[name=edtCanWrite]');
  await submit('Add user', 'useradded');

  await go('List/modify users', 'userlist');
  await go('[newbie]', 'edituser');
  out.editPasswordValue = await page.inputValue('#edtPassword');
  out.editFullnameValue = await page.inputValue('#edtFullname');
  await page.fill('#edtFullname', 'Newbie Edited');
  await page.fill('#edtPhone', '555-0100');
  await submit('Save changes', 'useredited');

  await go('Modify preferences', 'preferences');
  out.adminPassValue = await page.inputValue('#edtAdminPass');
  await page.fill('#edtBanner', 'Banner set in the browser');
  await submit('Save preferences', 'preferencessaved');
  // The banner is the listener's: a stop and start brings the new one.
  await go('Stop server', 'stopped');
  await go('Start server', 'started');

  await go('Transfer statistics', 'statistics');
  await submit('Show report', 'report');
  await go('Show Activity last 2 hours', 'activity');
  await go('Log files', 'logs');
  await page.goBack();

  await submit('Log out', 'loggedout');
  await page.goto(out.home + 'ShowAll');
  await shot('afterlogout');
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
