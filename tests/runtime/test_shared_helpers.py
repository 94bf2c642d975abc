"""The helpers every module shares: URI masking, mapping reads, guards."""
import asyncio
import collections
import types

import pytest

from orvia_core._testing import _rtprobe as rt
from orvia_core.networking.event_base import raise_if_cancelling
from orvia_core._runtime import mask_url, mask_url_in_text

MASK_CASES = [
    ("https://host/x", "https://host/x"),
    ("https://alice:pw@models.example/ckpt.pt?token=T0K3N", "https://***@models.example/ckpt.pt?***"),
    ("s3://AKIA:abc/def+ghi@bucket/key", "s3://***@bucket/key"),
    # the client cannot read "u:pa" as a host; to the standard library's parser "ss@host/x" is the query
    ("https://u:pa?ss@host/x", "https://***"),
    ("https://u:p#w@host/x", "https://***@host/x"),
    ("https://u@v:w@host/x", "https://***@host/x"),
    ("https://host/x?a=1#frag", "https://host/x?***#frag"),
    ("https://host/x?#frag", "https://host/x?#frag"),
    ("file:///tmp/model.pt", "file:///tmp/model.pt"),
    ("/local/path/model.pt", "/local/path/model.pt"),
    ("", ""),
    ("gs://bucket/obj?X-Goog-Signature=abc", "gs://bucket/obj?***"),
    # an http URL is read as the HTTP client reads it: the host shown is the one a request goes to,
    # and nothing after the authority is shown when an "@" there would read as user-info
    ("http://a.example?@b.example/x", "http://a.example?***"),
    (" http://a.example#@b.example/x", " http://a.example#***"),
    ("http://a.example\\@b.example/x", "http://a.example\\***"),
    ("http://h:1/x@y", "http://h:1/***"),
    # the client strips every leading Unicode space before it reads the URL
    ("\u3000http://a.example?@b.example/x", "\u3000http://a.example?***"),
    # an address in the query: to one reader "b/k?owner=a" is user-info, to another the query follows "?"
    ("s3://b/k?owner=a@b.c&token=SECRET", "s3://***"),
    # "\uff20" reads as "@" once normalised
    ("http://user:SECRET\uff20h/p", "http://***\uff20h/p"),
    ("https://u:p\ud800@h/x", "https://***@h/x"),
    (b"http://user:SECRET@h/p?k=v", "b'http://***@h/p?***'"),
    (bytearray(b"http://h/p"), "bytearray(b'http://h/p')"),
    (bytearray(b"http://u:p@h/p\xff"), "bytearray(b'http://***@h/p\\xff')"),
    (42, "42"),
    (None, "None"),
    # a "//" after the query is no authority: the query is still the one after the first "?"
    ("h.example/p.tar.gz?tok=SECRETQ1&next=a//b", "h.example/p.tar.gz?***"),
    ("https://h.example/x//y?tok=SECRETQ1&next=a//b", "https://h.example/x//y?***"),
    # a fragment that hands back a token; one without values stays
    ("https://app.example/cb#access_token=SECRETF&token_type=bearer", "https://app.example/cb#***"),
    ("app://cb#access_token=SECRETF", "app://cb#***"),
    ("https://h/docs#section-2", "https://h/docs#section-2"),
]


@pytest.mark.parametrize("uri,expected", MASK_CASES)
def test_masked_url(uri, expected):
    assert mask_url(uri) == expected


SECRET_URL = "http://user:pa55\tw0rd@h:1/x?tok=S3CR3T%7Cz&k=ab"

# (text, the URL or URLs whose secrets it may hold, what it shows)
TEXT_CASES = [
    # the query as the HTTP client re-encodes it, and as written when the URL holds it encoded
    ("url: /x?token=SECRET%7Ca%20b (Caused by", "http://h/x?token=SECRET|a b", "url: /x?*** (Caused by"),
    ("url: /x?token=SECRET|a+b", "http://h/x?token=SECRET%7Ca%20b", "url: /x?***"),
    # the netloc the standard library quotes, and user-info that the client percent-encodes
    ("netloc 'user:pa\uff03hunter2@h:1' contains", "http://user:pa\uff03hunter2@h:1/p", "netloc '***@h:1' contains"),
    ("Failed to parse: https://u%40v:w@host/x", "https://u@v:w@host/x", "Failed to parse: https://***@host/x"),
    # the whole URL percent-encoded inside another one keeps its own encoding
    ("blob?url=https%3A%2F%2Fuser%3Apw%40h%2Fx%3Fk%3Dv", "https://user:pw@h/x?k=v",
     "blob?url=https%3A%2F%2F***%40h%2Fx%3F***"),
    # user-info under both readings of "http://A?@B": the host A stays in view
    ("host 'a.example', query '?@b.example/x'", "http://a.example?@b.example/x", "host 'a.example', query '?***'"),
    # an address, then a token: the readings overlap, each secret is still found in the text as given
    ("url: /p?mail=a@b.c&tok=SECRET&next=/x?y=1 (Caused", "http://h:1/p?mail=a@b.c&tok=SECRET&next=/x?y=1",
     "url: /*** (Caused"),
    ("for 's3://b/k?owner=a@b.c&token=SECRET/internal'", "s3://b/k?owner=a@b.c&token=SECRET",
     "for 's3://***/internal'"),
    # repr-quoted URLs: a tab escaped, and a quote escaped when the text holds both kinds
    ("Invalid URL 'http://user:pa\\tSECRET@/p': No host", "http://user:pa\tSECRET@/p",
     "Invalid URL 'http://***@/p': No host"),
    ("Invalid URL \"http://user:pa\\tSE'CRET@/p\": No host", "http://user:pa\tSE'CRET@/p",
     "Invalid URL \"http://***@/p\": No host"),
    ("Invalid URL 'http://user:pa\\tS\\'E\"CRET@/p': No host", "http://user:pa\tS'E\"CRET@/p",
     "Invalid URL 'http://***@/p': No host"),
    # "[" and "/" in a password, the password shown on its own
    ("Invalid IPv6 URL in 'pa[SECRET'", "http://user:pa[SECRET@h/p", "Invalid IPv6 URL in '***'"),
    ("port 'pa/SECRET' is no number", "http://user:pa/SECRET@h:1/p", "port '***' is no number"),
    # "\uff20" as the only at-sign: as written, and normalised by the reader
    ("Failed to parse: http://user:SECRET@h/p", "http://user:SECRET\uff20h/p", "Failed to parse: http://***@h/p"),
    # a bytes URL and the repr of its bytes
    ("x b'http://user:S\\xc3\\xa9CRET@h/p' y", b"http://user:S\xc3\xa9CRET@h/p", "x b'http://***@h/p' y"),
    # a value given in full-width letters, found in its NFKC form
    ("SECRET! and SECRET", "http://h/x?v=%EF%BC%B3%EF%BC%A5%EF%BC%A3%EF%BC%B2%EF%BC%A5%EF%BC%B4", "***! and ***"),
    # the secrets of several URLs at once: one secret's mask never hides another's occurrence
    ("from /a?t=LOCATIONSECRET to /b?u=CURRENTSECRET", ("http://h/a?t=LOCATIONSECRET", "http://h/b?u=CURRENTSECRET"),
     "from /a?*** to /b?***"),
    # a value of one or two letters only where it stands in a URL; text without secrets as it is
    ("ab: retry 1 of 2 for user; got /x?k=ab&tok=S3CR3T%7Cz then k=ab.", SECRET_URL,
     "ab: retry 1 of 2 for user; got /x?k=***&tok=*** then k=***."),
    ("nothing here, ab, 1 of 2, a user, http://h:1/x", SECRET_URL, "nothing here, ab, 1 of 2, a user, http://h:1/x"),
    # a "//" after the query: the query and its values as the URL has no authority
    ("GET h.example/p.tar.gz?tok=SECRETQ1&next=a//b: token SECRETQ1 expired",
     "h.example/p.tar.gz?tok=SECRETQ1&next=a//b", "GET h.example/p.tar.gz?***: token *** expired"),
    # a job service's JSON answer quoting the decoded path: \uXXXX escapes (either case) and an escaped quote
    ('{"detail": "no route /api?tok=SE\\"CR\\u00e9T/internal"}', "http://h/api?tok=SE%22CR%C3%A9T",
     '{"detail": "no route /api?***/internal"}'),
    ('{"detail": "no route /api?tok=SE\\"CR\\u00E9T"}', "http://h/api?tok=SE%22CR%C3%A9T",
     '{"detail": "no route /api?***"}'),
    ('{"url": "https:\\/\\/user:pa\\/SE\\u00e9CRET@h\\/x"}', "https://user:pa/SE%C3%A9CRET@h/x",
     '{"url": "https:\\/\\/***@h\\/x"}'),
    # HTML entities: quotes and ampersands, and a character written as a reference
    ("<p>no route /api?tok=SE&quot;CR&amp;ET</p>", "http://h/api?tok=SE%22CR%26ET", "<p>no route /api?***</p>"),
    ("<p>token SE&#x27;CR&#233;T</p>", "http://h/api?tok=SE%27CR%C3%A9T", "<p>token ***</p>"),
    # the repr of a text that holds a repr
    ("error: \"Invalid URL 'http://user:pa\\\\tSECRET@/p': No host\"", "http://user:pa\tSECRET@/p",
     "error: \"Invalid URL 'http://***@/p': No host\""),
    # a fragment's token, in the URL and on its own
    ("redirected to https://app.example/cb#access_token=SECRETF&expires=3600; SECRETF refused",
     "https://app.example/cb#access_token=SECRETF&expires=3600",
     "redirected to https://app.example/cb#***; *** refused"),
    # the netloc the standard library quotes once it has dropped the tab
    ("netloc 'user:pa\uff03SECRET@h' contains invalid characters", "http://user:pa\t\uff03SECRET@h/p.tar.gz",
     "netloc '***@h' contains invalid characters"),
    # a value percent-encoded right after a stray "%4" or "%", whose first digits that "%" would take
    ("got %41%53ECRET end", "http://h/?t=1SECRET", "got %4*** end"),
    ("got %0b%53ECRET end", "http://h/?t=0bSECRET", "got %*** end"),
    ("got %41 and %0b, 1 and 0b", "http://h/?t=1SECRET", "got %41 and %0b, 1 and 0b"),
    # texts without secrets, in the same forms, stay as they are
    ('{"detail": "no route /api/other", "hint": "caf\\u00e9 \\"quoted\\" a\\/b"}', "http://h/api?tok=SE%22CR%C3%A9T",
     '{"detail": "no route /api/other", "hint": "caf\\u00e9 \\"quoted\\" a\\/b"}'),
    ("<p>&quot;hello&quot; &amp; &#233; #section-2</p>", "https://app.example/cb#access_token=SECRETF",
     "<p>&quot;hello&quot; &amp; &#233; #section-2</p>"),
    ("fetching h.example/p.tar.gz, next tok", "h.example/p.tar.gz?tok=SECRETQ1&next=a//b",
     "fetching h.example/p.tar.gz, next tok"),
]


@pytest.mark.parametrize("text, uri, expected", TEXT_CASES)
def test_secrets_hidden_in_every_form(text, uri, expected):
    assert mask_url_in_text(text, uri) == expected


def test_mask_inside_error_text_replaces_every_occurrence():
    uri = "https://alice:pw@models.example/ckpt.pt?token=T0K3N"
    text = f"cannot fetch {uri}; retried {uri}"
    masked = mask_url_in_text(text, uri)
    assert "alice" not in masked and "T0K3N" not in masked
    assert masked.count("https://***@models.example/ckpt.pt?***") == 2
    assert mask_url_in_text(text, "") == text
    assert mask_url_in_text(None, uri) is None


class OddMapping(collections.abc.Mapping):
    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


@pytest.mark.parametrize("mapping", [{"a": None}, OddMapping({"a": None}), types.MappingProxyType({"a": None})])
def test_lookup_tells_absent_from_none(mapping):
    assert rt.is_mapping(mapping)
    assert rt.lookup(mapping, "a") == (True, None)
    assert rt.lookup(mapping, "b") == (False, None)


def test_lookup_unhashable_key_raises():
    with pytest.raises(TypeError):
        rt.lookup({}, [])
    assert not rt.is_mapping([("a", 1)])


def test_recursion_guard_raises_recursion_error():
    assert rt.recurse(50) == 50
    with pytest.raises(RecursionError):
        rt.recurse(10**7)


@pytest.mark.parametrize("check", [rt.raise_if_cancelling, raise_if_cancelling])
async def test_raise_if_cancelling(check):
    check()  # nothing pending
    started = asyncio.Event()

    async def body():
        started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            # Swallowed, as 3.11's wait_for can do; the check must still see it.
            pass
        check()
        return "not cancelled"

    task = asyncio.create_task(body())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)


@pytest.mark.parametrize("check", [rt.raise_if_cancelling, raise_if_cancelling])
def test_raise_if_cancelling_outside_a_task(check):
    """Without a running loop, and in a loop's callback that no task runs, nothing can be cancelled: the
    check returns None and starts no loop."""
    assert check() is None
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()
    loop = asyncio.new_event_loop()
    try:
        seen = []
        loop.call_soon(lambda: seen.append((check(), asyncio.current_task())))
        loop.call_soon(loop.stop)
        loop.run_forever()
    finally:
        loop.close()
    assert seen == [(None, None)]
