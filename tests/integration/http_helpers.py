"""Small helpers shared by the HTTP answer tests: raw requests, the settings store and dates."""

import calendar
import email.utils
import os
import time

from tpws_harness import split_response

SETTINGS_KEY = ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Tolvan Web Database Publisher\\"
                "Tolvan Personal Web Server\\Directories")
SERVER_LINE = "Server: L5-TLV-HTTPS/1.0"

# Sun, 06 Nov 1994 08:49:37 GMT, the example date of RFC 1945, section 3.3.
RFC_EXAMPLE_TIME = calendar.timegm((1994, 11, 6, 8, 49, 37))


def store_text(keys):
    """A settings store in the REGEDIT4 form: {key path: {value name: text}}."""
    lines = ["REGEDIT4", ""]
    for key, values in keys.items():
        lines.append("[%s]" % key)
        for name, value in values.items():
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append('"%s"="%s"' % (name, escaped))
        lines.append("")
    return "\r\n".join(lines + [""])


def write_store(server, keys):
    with open(server.registry, "w", newline="") as f:
        f.write(store_text(keys))


def ask(server, line, headers=(), body=b"", **kw):
    """Sends one raw request; returns (status line, header lines, body) of the answer."""
    data = line.encode("latin-1") + b"\r\n"
    for header in headers:
        data += header.encode("latin-1") + b"\r\n"
    return split_response(server.raw(data + b"\r\n" + body, **kw))


def set_mtime(path, t, nanoseconds=0):
    ns = int(t) * 1_000_000_000 + nanoseconds
    os.utime(path, ns=(ns, ns), follow_symlinks=False)


def check_standard_head(test, headers, within=5):
    """The "Server" and "Date" lines that begin every answer (RFC 1945, 10.14 and 10.6);
    the date is the current time in the RFC 1123 form."""
    test.assertGreaterEqual(len(headers), 2, headers)
    test.assertEqual(headers[0], SERVER_LINE)
    test.assertRegex(headers[1], r"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                                 r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 r"\d{4} \d\d:\d\d:\d\d GMT$")
    sent = email.utils.parsedate_to_datetime(headers[1][len("Date: "):]).timestamp()
    test.assertLess(abs(sent - time.time()), within, headers[1])


def check_bare_answer(test, answer, status):
    """An answer without a body: exactly the status line, "Server", "Date", the empty line."""
    status_line, headers, body = answer
    test.assertEqual(status_line, "HTTP/1.0 " + status)
    test.assertEqual(len(headers), 2, headers)
    check_standard_head(test, headers)
    test.assertEqual(body, b"")


def listing_stamp(t):
    """A listing's time column for t: local time in the server's zone. The harness gives the
    server the test's TZ, or UTC when there is none."""
    moment = time.localtime(t) if "TZ" in os.environ else time.gmtime(t)
    return time.strftime("%m/%d/%y %H:%M", moment)
