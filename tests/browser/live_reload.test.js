// Live reload in a real browser: headless Chromium (the system's), driven by puppeteer-core,
// against the real server. A page reloads within a second of its file being rewritten; a
// stylesheet's change restyles the page without a reload; six tabs open at once all reload and
// the site still answers them (their stream is shared); with live reload off the page's bytes
// are the file's.

"use strict";

const assert = require("assert");
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { launch } = require("./browser.js");

const BINARY = process.env.TPWS_BINARY || "tpws";
const SANITIZER_REPORT =
    /^(?:==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|.*: runtime error: )/m;
const PAGE = (text) =>
  "<!DOCTYPE html>\n<html><head><link rel=stylesheet href=site.css></head>\n" +
  `<body><p id=t>${text}</p></body></html>\n`;

// One server on a free port with a temporary root and settings store.
async function startServer(args) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tpws-browser-"));
  const root = path.join(tmp, "root");
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, "index.html"), PAGE("one"));
  fs.writeFileSync(path.join(root, "site.css"), "p { color: rgb(255, 0, 0) }\n");
  const proc = spawn(BINARY, ["--headless", "--registry", path.join(tmp, "registry.reg"),
                              "--root", root, "--port", "0", "--threads", "4", ...args],
                     { cwd: tmp, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (chunk) => { stderr += chunk; });
  const title = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    lines.once("line", resolve);
    proc.once("exit", (code) => reject(new Error("tpws ended with " + code)));
    setTimeout(() => reject(new Error("tpws printed no title")), 10000);
  });
  proc.stdout.resume();  // the console's hit lines are not read
  const port = Number(/:(\d+)\)$/.exec(title)[1]);
  return {
    root, url: `http://127.0.0.1:${port}/`,
    write: (name, text) => fs.writeFileSync(path.join(root, name), text),
    async stop() {
      const code = await new Promise((resolve) => {
        proc.once("exit", resolve);
        proc.kill("SIGTERM");
      });
      fs.rmSync(tmp, { recursive: true, force: true });
      // A sanitizer build's report fails the test even when every answer was right.
      assert.doesNotMatch(stderr, SANITIZER_REPORT, "the server's sanitizer reported");
      assert.strictEqual(code, 0, "the server's exit status; stderr: " + stderr);
    },
  };
}

async function withBrowser(serverArgs, body) {
  const server = await startServer(serverArgs);
  const browser = await launch();
  try {
    await body(browser, server);
  } finally {
    await browser.close();
    await server.stop();
  }
}

const text = (page) => page.$eval("#t", (p) => p.textContent);

const tests = {
  async "a page reloads within a second of its file being rewritten"() {
    await withBrowser(["--live-reload"], async (browser, server) => {
      const page = await browser.newPage();
      await page.goto(server.url + "index.html");
      assert.strictEqual(await text(page), "one");
      const start = Date.now();
      server.write("index.html", PAGE("two"));
      await page.waitForFunction(() => document.getElementById("t")?.textContent === "two",
                                 { timeout: 1000, polling: 10 });
      console.log(`  reloaded ${Date.now() - start} ms after the write`);
    });
  },

  async "a stylesheet's change restyles the page without a reload"() {
    await withBrowser(["--live-reload"], async (browser, server) => {
      const page = await browser.newPage();
      await page.goto(server.url);  // the folder's address, through the redirect
      await page.evaluate(() => { window.stillHere = true; });
      const color = () => page.$eval("#t", (p) => getComputedStyle(p).color);
      assert.strictEqual(await color(), "rgb(255, 0, 0)");
      server.write("site.css", "p { color: rgb(0, 128, 0) }\n");
      await page.waitForFunction(
          () => getComputedStyle(document.getElementById("t")).color === "rgb(0, 128, 0)",
          { timeout: 2000, polling: 10 });
      assert.strictEqual(await page.evaluate(() => window.stillHere), true, "the page reloaded");
      assert.strictEqual(await page.$$eval("link[rel=stylesheet]", (l) => l.length), 1);
      // A stylesheet the page does not use changes nothing on it.
      server.write("other.css", "p { color: blue }\n");
      await new Promise((r) => setTimeout(r, 700));
      assert.strictEqual(await page.evaluate(() => window.stillHere), true);
    });
  },

  async "six tabs open at once all reload and the site still answers"() {
    await withBrowser(["--live-reload"], async (browser, server) => {
      const tabs = [];
      for (let i = 0; i < 6; i++) {
        const tab = await browser.newPage();
        await tab.goto(server.url + "index.html");
        tabs.push(tab);
      }
      // Each tab's own stream would hold one of the six connections a browser opens to a host.
      const seventh = await browser.newPage();
      const answer = await seventh.goto(server.url + "site.css", { timeout: 3000 });
      assert.strictEqual(answer.status(), 200);
      server.write("index.html", PAGE("three"));
      for (const tab of tabs) {
        await tab.waitForFunction(() => document.getElementById("t")?.textContent === "three",
                                  { timeout: 3000, polling: 20 });
      }
      const again = await seventh.goto(server.url + "index.html", { timeout: 3000 });
      assert.strictEqual(again.status(), 200);
    });
  },

  async "with live reload off the page's bytes are the file's"() {
    await withBrowser([], async (browser, server) => {
      const page = await browser.newPage();
      const answer = await page.goto(server.url + "index.html");
      assert.strictEqual((await answer.buffer()).toString(), PAGE("one"));
      assert.strictEqual(answer.headers()["cache-control"], undefined);
      assert.strictEqual(await page.$$eval("script", (s) => s.length), 0);
    });
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok   " + name);
    } catch (error) {
      failed++;
      console.log("FAIL " + name + "\n" + (error.stack || error));
    }
  }
  process.exit(failed ? 1 : 0);
})();
