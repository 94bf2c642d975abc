"""mask_url and mask_url_in_text against the plainest masking written in Python.

The reference masks a URL with the standard library's parser alone (user-info and query
replaced by "***") and a text by replacing each secret value as written: it knows one reading
and one form, where ours knows every reading and form, so the ratio shows what that costs on
the URLs and texts logs really carry (a signed object-store URL, a URL with a password, a plain
address, a short error text and a 4 KB one).  Per input, both sides run once in every round, in
the order `round_order` gives that round; the garbage collector stays on.  Times are CPU seconds
of the measuring thread; a row's ratio is the median over rounds of that round's own pair.  The
last line is the largest ratio of the table.  Rows "new each call" mask a different URL at every call.
"""
import os
import sys
from urllib.parse import parse_qsl, urlsplit, urlunsplit

sys.path.insert(0, os.path.dirname(__file__))
from _common import cpp_against_py, print_ratios  # noqa: E402
from orvia_core._runtime import mask_url, mask_url_in_text  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", 7))
BATCH = 2_000  # calls per timing

URLS = {
    "signed object-store URL": "https://bucket.store.example/ckpt/model-0042.pt?X-Sig-Algorithm=HMAC-SHA256"
                               "&X-Sig-Credential=AKIAEXAMPLE%2F20261215%2Fregion&X-Sig-Expires=3600"
                               "&X-Sig-Signature=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978",
    "password and query": "https://alice:pa55w0rd@models.example/ckpt.pt?token=T0K3N",
    "plain address": "https://plugins.example/kits/drive-1.2.0.tar.gz",
}


def py_mask_url(url):
    parts = urlsplit(url)
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "***@" + netloc.rpartition("@")[2]
    return urlunsplit((parts.scheme, netloc, parts.path, "***" if parts.query else "", parts.fragment))


def py_mask_text(text, url):
    parts = urlsplit(url)
    secrets = [v for _, v in parse_qsl(parts.query)] + [s for s in (parts.password, parts.query) if s]
    text = text.replace(url, py_mask_url(url))
    for secret in sorted(secrets, key=len, reverse=True):
        text = text.replace(secret, "***")
    return text


def compare(cpp, py):
    return cpp_against_py(cpp, py, ROUNDS)


def main():
    rows = []
    for label, url in URLS.items():
        c, p, ratio = compare(lambda: [mask_url(url) for _ in range(BATCH)],
                              lambda: [py_mask_url(url) for _ in range(BATCH)])
        rows.append(("mask_url", label, c / BATCH, p / BATCH, ratio))
        # a URL not seen before at every call (more URLs than the standard library parser's cache holds)
        fresh = [url.replace("e", f"e{i}", 1) for i in range(BATCH)]
        c, p, ratio = compare(lambda: [mask_url(u) for u in fresh], lambda: [py_mask_url(u) for u in fresh])
        rows.append(("mask_url", f"{label}, new each call", c / BATCH, p / BATCH, ratio))
        for size, text in (("short text", f"download of {url} failed: HTTP 404"),
                           ("4 KB text", ("no route " + url + " " + "x" * 200 + "\n") * (4096 // (len(url) + 211)))):
            c, p, ratio = compare(lambda: [mask_url_in_text(text, url) for _ in range(BATCH)],
                                  lambda: [py_mask_text(text, url) for _ in range(BATCH)])
            rows.append(("mask_url_in_text", f"{label}, {size}", c / BATCH, p / BATCH, ratio))

    print_ratios(rows, ROUNDS, "us", "uri_mask_ratio")


if __name__ == "__main__":
    sys.exit(main())
