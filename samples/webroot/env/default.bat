#!/bin/sh
# The environment this CGI program was started with, as an HTML page. The server hands a
# program nothing but the CGI variables (no PATH), so only the shell's own commands and
# programs named by their full path are used. The shell adds PWD, its working folder.

html() {
  s=$1 out=
  while [ -n "$s" ]; do
    rest=${s#?}
    c=${s%"$rest"}
    s=$rest
    case $c in
      '&') out="$out&amp;" ;;
      '<') out="$out&lt;" ;;
      '>') out="$out&gt;" ;;
      '"') out="$out&quot;" ;;
      *) out="$out$c" ;;
    esac
  done
  printf '%s' "$out"
}

printf 'Content-type: text/html; charset=utf-8\r\n\r\n'
printf '<!DOCTYPE html>\n<html><head><title>CGI environment</title></head><body>\n'
printf '<h1>Environment of a CGI program</h1>\n'
printf '<p>Requested as <code>%s</code> with the query <code>%s</code>, by %s.</p>\n' \
  "$(html "$SCRIPT_NAME")" "$(html "$QUERY_STRING")" "$(html "$REMOTE_ADDR")"
printf '<table border="1" cellpadding="3">\n<tr><th>Variable</th><th>Value</th></tr>\n'
/usr/bin/env | while IFS= read -r line; do
  printf '<tr><td>%s</td><td>%s</td></tr>\n' "$(html "${line%%=*}")" "$(html "${line#*=}")"
done
printf '</table>\n'
if [ $# -gt 0 ]; then
  printf '<p>Arguments (the query, decoded and split at blanks):</p>\n<ol>\n'
  for argument in "$@"; do printf '<li><code>%s</code></li>\n' "$(html "$argument")"; done
  printf '</ol>\n'
fi
printf '<p><a href="/cgi/">More CGI samples</a></p>\n</body></html>\n'
