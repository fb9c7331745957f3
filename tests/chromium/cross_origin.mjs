// Logs in to the web administration in Chromium, then opens the attacker's
// pages in the same browser, one way of making a request each (images with
// and without a referrer, a link, window.open, a meta refresh, no-cors
// fetches, an auto-posted form, login images). Prints one JSON object with
// the statuses the administration answered per way, the session's home and
// the browser's cookies; the Python test checks the effects.
// Usage: node cross_origin.mjs <admin base url> <login> <password> <attack base url | SAME | NONE> [target]
// SAME: the pages lie below the session's own home; NONE: no pages. Target:
// where the pages send their requests when not to the admin base (its
// answers are the ones counted). PELLOM_RESOLVER_RULES: the names Chromium
// resolves (its --host-resolver-rules).
import { chromium } from 'playwright-core';

const [admin, login, password, attack, target = admin] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.PELLOM_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--host-resolver-rules=' + (process.env.PELLOM_RESOLVER_RULES ||
                                     'MAP evil.test 127.0.0.1, MAP *.corp.test 127.0.0.1')],
});
const out = { answers: {}, done: [] };
try {
  const context = await browser.newContext();
  // Each step waits for its event; a minute is only the deadline of a hang.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  let current = 'login';
  // A status per answer; an answer the browser kept from the page (a
  // cross-origin image of type text/html) shows as the browser's reason.
  const counted = (url) => url.startsWith(current === 'login' ? admin : target);
  context.on('response', (r) => {
    if (counted(r.url())) (out.answers[current] ||= []).push(r.status());
  });
  context.on('requestfailed', (r) => {
    if (counted(r.url())) (out.answers[current] ||= []).push(r.failure().errorText);
  });
  await page.goto(admin + '/');
  await page.fill('#edtLogin', login);
  await page.fill('#edtPassword', password);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Log in' }).click()]);
  out.loggedIn = (await page.innerText('body')).includes('Server is currently active');
  out.home = page.url();
  out.cookies = await context.cookies();

  const base = attack === 'SAME' ? out.home : attack + '/';
  const images = () => page.waitForFunction(() => [...document.images].every((i) => i.complete));
  const reaches = (part) => (url) => url.toString().includes(part);
  const ways = {
    'image with referrer': async () => { await page.goto(base + 'page-img.html'); await images(); },
    'image without referrer': async () => { await page.goto(base + 'page-img-noref.html'); await images(); },
    'link': async () => {
      await Promise.all([page.waitForURL(reaches('closeuser&link')), page.goto(base + 'page-link.html')]);
    },
    'window.open': async () => {
      const [popup] = await Promise.all([context.waitForEvent('page'), page.goto(base + 'page-open.html')]);
      await popup.waitForLoadState('load');
      await popup.close();
    },
    'meta refresh': async () => {
      await Promise.all([page.waitForURL(reaches('closeuser&refresh')), page.goto(base + 'page-refresh.html')]);
    },
    'fetch no-cors': async () => {
      await page.goto(base + 'page-fetch.html');
      await page.waitForFunction(() => document.title === 'done');
    },
    'auto-posted form': async () => {
      await Promise.all([page.waitForURL(reaches('adduser')), page.goto(base + 'page-add.html')]);
      await page.waitForLoadState('load');
    },
    'login images': async () => { await page.goto(base + 'page-logins.html'); await images(); },
  };
  if (attack !== 'NONE') {
    for (const [name, run] of Object.entries(ways)) {
      current = name;
      await run();
      out.done.push(name);
    }
  }
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
