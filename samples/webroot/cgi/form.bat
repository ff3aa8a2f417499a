#!/bin/sh
# Shows what a form sent: the method, the query, the body on standard input, and the fields
# of both decoded (RFC 1866, 8.2.1: "+" is a blank, "%XX" a byte). Only the shell's own
# commands are used, since the program's environment holds no PATH.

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

decode() {
  s=$1 out=
  while [ -n "$s" ]; do
    case $s in
      +*)
        out="$out "
        s=${s#?}
        ;;
      %[0-9A-Fa-f][0-9A-Fa-f]*)
        hex=${s#%}
        hex=${hex%"${hex#??}"}
        # The "x" keeps a decoded line feed from being dropped by the command substitution.
        c=$(printf "\\$(printf %o $((0x$hex)))x")
        out="$out${c%x}"
        s=${s#???}
        ;;
      *)
        rest=${s#?}
        out="$out${s%"$rest"}"
        s=$rest
        ;;
    esac
  done
  printf '%s' "$out"
}

fields() {
  data=$1
  while [ -n "$data" ]; do
    pair=${data%%&*}
    case $data in
      *'&'*) data=${data#*&} ;;
      *) data= ;;
    esac
    name=${pair%%=*}
    value=
    case $pair in *=*) value=${pair#*=} ;; esac
    printf '<tr><td>%s</td><td>%s</td></tr>\n' "$(html "$(decode "$name")")" \
      "$(html "$(decode "$value")")"
  done
}

body=
if [ "${CONTENT_LENGTH:-0}" -gt 0 ]; then
  # The server ends standard input after CONTENT_LENGTH bytes.
  IFS= read -r body || true
fi

printf 'Content-type: text/html; charset=utf-8\r\n\r\n'
printf '<!DOCTYPE html>\n<html><head><title>What the form sent</title></head><body>\n'
printf '<h1>What the form sent</h1>\n<table border="1" cellpadding="3">\n'
printf '<tr><td>Method</td><td>%s</td></tr>\n' "$(html "$REQUEST_METHOD")"
printf '<tr><td>Query</td><td><code>%s</code></td></tr>\n' "$(html "$QUERY_STRING")"
printf '<tr><td>Content type</td><td>%s</td></tr>\n' "$(html "$CONTENT_TYPE")"
printf '<tr><td>Content length</td><td>%s</td></tr>\n' "$(html "$CONTENT_LENGTH")"
printf '<tr><td>Body</td><td><code>%s</code></td></tr>\n</table>\n' "$(html "$body")"
printf '<h2>Fields</h2>\n<table border="1" cellpadding="3">\n'
printf '<tr><th>Name</th><th>Value</th></tr>\n'
fields "$QUERY_STRING"
case $CONTENT_TYPE in
  application/x-www-form-urlencoded*) fields "$body" ;;
esac
printf '</table>\n<p><a href="/form.html">Back to the form</a></p>\n</body></html>\n'
