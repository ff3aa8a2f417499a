# server_steps.sh - sourced by the scripts that start one server at a time (cgi_ab.sh,
# cgi_wrk.sh): SPID holds the running server's PID, or nothing.

SPID=""
# Stops the server in SPID and waits for it.
stop() { [[ -n $SPID ]] && kill "$SPID" 2>/dev/null && wait "$SPID" 2>/dev/null; SPID=""; }

# Waits until a server answers on 127.0.0.1:PORT, at most about 10 s; false if none did.
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}
