import {openBrowser} from '/work/wt-18p/page/tests/browser.mjs';
const {page, url, errors, close} = await openBrowser();
await page.goto(url);
await page.waitForTimeout(3000);
console.log(errors, await page.evaluate(() => document.documentElement.dataset.ready));
await page.screenshot({path: '/tmp/18p-shots/dbg.png', fullPage: true});
await close();
