-- count.lua - a wrk script that counts the answers ended by the close of the connection.
--
-- wrk counts an answer that ends at the close (no Content-Length, not chunked: an HTTP/1.0
-- listing or CGI answer) as complete and then also as a read error. This counts those
-- answers and prints "answers ended by close: N" at the end, so that the read errors can be
-- taken off by it: what stays is a connection that broke before its answer was whole.
-- Used by peers.sh (which adds the mixed load's request picker to it) and cgi_wrk.sh.
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("seed", #threads)
end
eof_ends = 0
function response(status, headers, body)
  for name, _ in pairs(headers) do
    local n = name:lower()
    if n == "content-length" or n == "transfer-encoding" then return end
  end
  eof_ends = eof_ends + 1
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + (t:get("eof_ends") or 0) end
  io.write(string.format("answers ended by close: %d\n", n))
end
