'use strict';
// Starts the system's Chromium for a browser test: headless, in the fresh profile that
// puppeteer makes and removes when the browser closes, and without the background traffic of
// a first start (the tests reach nothing but the server on loopback). puppeteer-core comes
// from the build's node_modules (NODE_PATH); it downloads no browser of its own.

const puppeteer = require('puppeteer-core');

async function launch(extraArgs = []) {
  const args = [
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
    '--autoplay-policy=no-user-gesture-required',
    ...extraArgs,
  ];
  // The sandbox refuses to run as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.TPWS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
}

// Runs `body(browser)` within `seconds`, prints its result as one line of JSON and exits 0;
// a failure or the time running out prints the error and exits 1.
function main(seconds, body) {
  let browser = null;
  const timer = setTimeout(() => {
    console.error(`the browser step took more than ${seconds} s`);
    if (browser) browser.process()?.kill('SIGKILL');
    process.exit(1);
  }, seconds * 1000);
  (async () => {
    browser = await launch();
    try {
      console.log(JSON.stringify(await body(browser)));
    } finally {
      await browser.close();
    }
  })().then(
      () => {
        clearTimeout(timer);
        process.exit(0);
      },
      (error) => {
        console.error(error && error.stack ? error.stack : String(error));
        if (browser) browser.process()?.kill('SIGKILL');
        process.exit(1);
      });
}

module.exports = {launch, main};
