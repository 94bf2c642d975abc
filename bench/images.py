"""split_ref and repo_digest in C++ against the same functions written plainly in Python.

Both are timed on a table of inputs: references of each form (bare names, tags, registry hosts
that are stripped, a registry with a port, digest references, and a random mix of all of them),
and image attributes of each shape an inspection gives (one recorded digest, the usual case; two
registries; fifty entries with the match last or absent; an empty or missing list; entries without
a digest).  Per input, both sides run once in every round, in the order `round_order` gives that
round; the garbage collector stays on.  Times are CPU seconds of the
measuring thread; a row's ratio is the median over rounds of that round's own pair.  The last
line is the largest ratio of the table.
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import cpp_against_py, print_ratios  # noqa: E402
from orvia_core.utils import images  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", 7))
BATCH = 20_000  # calls per timing
HOSTS = ("docker.io/", "index.docker.io/", "registry-1.docker.io/")
DIGEST = "sha256:" + "0f" * 32


def py_split_ref(ref):
    for host in HOSTS:
        if ref.startswith(host):
            ref = ref[len(host):]
            break
    if ref.startswith("library/"):
        ref = ref[len("library/"):]
    i = ref.rfind(":")
    if i >= 0 and "/" not in ref[i + 1:]:
        return ref[:i], ref[i + 1:]
    return ref, "latest"


def py_repo_digest(image_attrs, ref):
    repo = py_split_ref(ref)[0]
    for entry in image_attrs.get("RepoDigests") or []:
        if "@" not in entry:
            continue
        name, digest = entry.split("@", 1)
        if py_split_ref(name)[0] == repo:
            return digest
    return None


def make_refs(n, rng):
    prefixes = ["", "docker.io/", "index.docker.io/", "registry-1.docker.io/", "docker.io/library/",
                "library/", "localhost:5000/", "ghcr.example/team/"]
    names = ["redis", "orviainc/job-hub", "ubuntu", "team/app", "a/b/c"]
    tags = ["", ":latest", ":7.2", ":test", "@" + DIGEST]
    return [rng.choice(prefixes) + rng.choice(names) + rng.choice(tags) for _ in range(n)]


def split_cases(rng):
    return [
        ("bare name", ["redis", "ubuntu", "python", "nginx"]),
        ("name:tag", ["redis:7.2", "ubuntu:22.04", "python:3.11-slim", "nginx:latest"]),
        ("user/name:tag", ["orviainc/job-hub:test", "team/app:1.4.2", "bitnami/redis:7"]),
        ("docker.io/library/name:tag", ["docker.io/library/redis:7.2", "index.docker.io/library/ubuntu:22.04",
                                        "registry-1.docker.io/library/nginx:1.25"]),
        ("registry:port/name", ["localhost:5000/team/app", "127.0.0.1:5000/redis", "localhost:5000/a/b/c"]),
        ("name@digest", ["redis@" + DIGEST, "docker.io/team/app@" + DIGEST]),
        ("random mix", make_refs(1_000, rng)),
    ]


def digest_entries(n, match_at=None):
    entries = [f"docker.io/team{i}/app@sha256:{i:064x}" for i in range(n)]
    if match_at is not None:
        entries[match_at] = "docker.io/library/redis@sha256:" + "1" * 64
    return entries


def digest_cases():
    return [
        ("one digest, match", {"RepoDigests": ["redis@sha256:" + "1" * 64]}, "redis:7"),
        ("two registries, match 2nd", {"RepoDigests": ["ghcr.example/mirror/redis@sha256:" + "2" * 64,
                                                       "docker.io/library/redis@sha256:" + "1" * 64]}, "redis:7"),
        ("50 entries, match last", {"RepoDigests": digest_entries(50, match_at=49)}, "redis:7"),
        ("50 entries, no match", {"RepoDigests": digest_entries(50)}, "redis:7"),
        ("entries without digest", {"RepoDigests": ["redis", "docker.io/library/redis:7",
                                                    "docker.io/library/redis@sha256:" + "1" * 64]}, "redis"),
        ("empty list", {"RepoDigests": []}, "redis:7"),
        ("no RepoDigests key", {"Id": "sha256:" + "3" * 64}, "redis:7"),
    ]


def compare(cpp, py):
    return cpp_against_py(cpp, py, ROUNDS)


def main():
    rng = random.Random(7)
    rows = []
    for label, refs in split_cases(rng):
        assert [images.split_ref(r) for r in refs] == [py_split_ref(r) for r in refs], label
        batch = (refs * (BATCH // len(refs) + 1))[:BATCH]
        split_c, split_py = images.split_ref, py_split_ref
        c, p, ratio = compare(lambda: [split_c(r) for r in batch], lambda: [split_py(r) for r in batch])
        rows.append(("split_ref", label, c / BATCH, p / BATCH, ratio))
    for label, attrs, ref in digest_cases():
        assert images.repo_digest(attrs, ref) == py_repo_digest(attrs, ref), label
        dig_c, dig_py = images.repo_digest, py_repo_digest
        n = BATCH // 10 if len(attrs.get("RepoDigests") or ()) > 10 else BATCH
        c, p, ratio = compare(lambda: [dig_c(attrs, ref) for _ in range(n)],
                              lambda: [dig_py(attrs, ref) for _ in range(n)])
        rows.append(("repo_digest", label, c / n, p / n, ratio))

    print_ratios(rows, ROUNDS, "ns", "images_ratio")


if __name__ == "__main__":
    sys.exit(main())
