'use strict';
// node seek_video.js PAGE_URL [BYTES_PER_SECOND]: opens a page with one <video>, waits for its
// metadata, seeks to the middle and plays on from there. Prints what the media element reports
// and every answer the server gave for the video's URL, with the Range the browser asked for
// and the Content-Range the server answered.
//
// With a rate, the page's downloads are held to it: on loopback the browser could otherwise
// have the whole file before the seek, and whether a seek needs a range of its own would
// depend on the machine's speed.

const {main} = require('./browser.js');

const pageUrl = process.argv[2];
const bytesPerSecond = Number(process.argv[3] || 0);

main(60, async (browser) => {
  const page = await browser.newPage();
  if (bytesPerSecond > 0) {
    await page.emulateNetworkConditions(
        {download: bytesPerSecond, upload: bytesPerSecond, latency: 0});
  }
  const answers = [];
  page.on('response', (response) => {
    if (response.request().resourceType() !== 'media') return;
    answers.push({
      url: response.url(),
      status: response.status(),
      range: response.request().headers()['range'] || null,
      contentRange: response.headers()['content-range'] || null,
    });
  });
  await page.goto(pageUrl, {waitUntil: 'load'});
  return await page.evaluate(async () => {
    const video = document.querySelector('video');
    const once = (name) => new Promise((resolve, reject) => {
      video.addEventListener(name, resolve, {once: true});
      video.addEventListener('error', () => reject(new Error('video error ' + video.error?.code)),
                             {once: true});
    });
    if (video.readyState < 1) await once('loadedmetadata');
    const duration = video.duration;
    const seekTo = duration / 2;
    const seeked = once('seeked');
    video.currentTime = seekTo;
    await seeked;
    await video.play();
    // Plays on for a second of the video's time past the seek.
    while (video.currentTime < seekTo + 1 && !video.ended) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    video.pause();
    const buffered = [];
    for (let i = 0; i < video.buffered.length; ++i) {
      buffered.push([video.buffered.start(i), video.buffered.end(i)]);
    }
    return {duration, seekTo, currentTime: video.currentTime, buffered, error: video.error?.code};
  }).then((media) => ({media, answers}));
});
