// Logs in to the web administration in Chromium, then opens three pages of
// an attacker's origin in the same browser: one stops the server through an
// image, one auto-posts an account with home "/", one makes login attempts
// through images. Prints one JSON object with the statuses the
// administration answered; the Python test checks the effects.
// Usage: node cross_origin.mjs <admin base url> <login> <password> <attack base url>
import { chromium } from 'playwright-core';

const [admin, login, password, attack] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.PELLOM_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--host-resolver-rules=MAP evil.test 127.0.0.1'],
});
const out = { answers: {} };
try {
  const page = await browser.newPage();
  let current = 'login';
  page.on('response', (r) => {
    if (r.url().startsWith(admin)) (out.answers[current] ||= []).push(r.status());
  });
  await page.goto(admin + '/');
  await page.fill('#edtLogin', login);
  await page.fill('#edtPassword', password);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Log in' }).click()]);
  out.loggedIn = (await page.innerText('body')).includes('Server is currently active');

  const images = () => page.waitForFunction(() => [...document.images].every((i) => i.complete));
  current = 'command';
  await page.goto(attack + '/page-stop.html');
  await images();
  current = 'post';
  await Promise.all([page.waitForURL(admin + '/adduser'), page.goto(attack + '/page-add.html')]);
  await page.waitForLoadState('load');
  current = 'logins';
  await page.goto(attack + '/page-logins.html');
  await images();
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
