// The scripts of live reload, as the browser gets them: the element put into every page, and
// the shared worker that holds one event stream for all the tabs of an origin. Browsers open
// at most six HTTP/1.0 connections to a host; a stream of each tab's own would leave six tabs
// nothing to load with.
//
// The page reloads when a changed path is the page itself (a folder's address shows a file
// right in it) or one of the resources the browser lists as loaded for it (resource timing).
// When only stylesheets among those changed, each changed one is fetched again through a
// versioned URL, which the server maps to the file, and the old one goes once the new one has
// loaded; a stylesheet reached only through an @import changes all of them.

#include "http/live_reload.h"

namespace live_reload {
namespace {

constexpr std::string_view kPageScript = R"js(<script>/* tpws live reload */(function () {
"use strict";
var base = "/.well-known/tpws-live-reload/", version = 0;
function decoded(path) { try { return decodeURIComponent(path); } catch (e) { return path; } }
function rawPath(address) {
  var url;
  try { url = new URL(address, location.href); } catch (e) { return null; }
  if (url.origin !== location.origin) return null;
  var m = /^\/\.well-known\/tpws-live-reload\/v\/\d+(\/.*)$/.exec(url.pathname);
  return m ? m[1] : url.pathname;
}
function own(address) { var raw = rawPath(address); return raw === null ? null : decoded(raw); }
function isPage(path) {
  var page = decoded(location.pathname);
  // The page's own file, a folder above it (renamed or removed), or the file a folder's
  // address shows, right in it.
  if (path === page || page.indexOf(path + "/") === 0) return true;
  return page.slice(-1) === "/" && path.indexOf(page) === 0 && path.indexOf("/", page.length) < 0;
}
function restyle(changed) {
  var links = document.querySelectorAll('link[rel~="stylesheet"][href]'), i, linked = false;
  for (i = 0; i < links.length; i++) if (changed.indexOf(own(links[i].href)) >= 0) linked = true;
  version++;
  for (i = 0; i < links.length; i++) {
    var link = links[i], raw = rawPath(link.href);
    if (raw === null || (linked && changed.indexOf(decoded(raw)) < 0)) continue;
    var fresh = link.cloneNode(false);
    fresh.href = base + "v/" + version + raw;
    fresh.onload = fresh.onerror = (function (old) {
      return function () { if (old.parentNode) old.parentNode.removeChild(old); };
    })(link);
    link.parentNode.insertBefore(fresh, link.nextSibling);
  }
}
function changed(paths) {
  if (paths.indexOf("*") >= 0) { location.reload(); return; }
  var used = performance.getEntriesByType("resource").map(function (e) { return own(e.name); });
  var sheets = [];
  for (var i = 0; i < paths.length; i++) {
    var path = decoded(paths[i]);
    if (isPage(path)) { location.reload(); return; }
    if (used.indexOf(path) < 0) continue;
    if (!/\.css$/i.test(path)) { location.reload(); return; }
    sheets.push(path);
  }
  if (sheets.length) restyle(sheets);
}
function listen() {
  var source = new EventSource(base + "events");
  source.onmessage = function (e) { changed(JSON.parse(e.data)); };
}
if (performance.setResourceTimingBufferSize) performance.setResourceTimingBufferSize(10000);
if (typeof SharedWorker === "function") {
  try {
    var worker = new SharedWorker(base + "worker.js", { name: "tpws-live-reload" });
    worker.port.onmessage = function (e) { if (e.data === "direct") listen(); else changed(e.data); };
    addEventListener("pagehide", function () { worker.port.postMessage("bye"); });
    addEventListener("pageshow", function (e) { if (e.persisted) worker.port.postMessage("hello"); });
    return;
  } catch (e) {}
}
listen();
})();</script>
)js";

constexpr std::string_view kWorkerScript = R"js("use strict";
/* tpws live reload: one event stream for every tab of this origin */
var ports = [];
var source = typeof EventSource === "function"
    ? new EventSource("/.well-known/tpws-live-reload/events") : null;
if (source) {
  source.onmessage = function (e) {
    var paths = JSON.parse(e.data);
    ports.forEach(function (port) { port.postMessage(paths); });
  };
}
onconnect = function (e) {
  var port = e.ports[0];
  if (!source) { port.postMessage("direct"); return; }
  ports.push(port);
  port.onmessage = function (m) {
    var at = ports.indexOf(port);
    if (m.data === "bye" && at >= 0) ports.splice(at, 1);
    if (m.data === "hello" && at < 0) ports.push(port);
  };
};
)js";

}  // namespace

std::string_view PageScript() { return kPageScript; }
std::string_view WorkerScript() { return kWorkerScript; }

}  // namespace live_reload
