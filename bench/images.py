"""split_ref and repo_digest in C++ against the same functions written plainly in Python."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of  # noqa: E402

from orvia_core.utils import images  # noqa: E402

HOSTS = ("docker.io/", "index.docker.io/", "registry-1.docker.io/")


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
    tags = ["", ":latest", ":7.2", ":test", "@sha256:" + "0f" * 32]
    return [rng.choice(prefixes) + rng.choice(names) + rng.choice(tags) for _ in range(n)]


def main():
    rng = random.Random(7)
    refs = make_refs(10_000, rng)
    assert [images.split_ref(r) for r in refs] == [py_split_ref(r) for r in refs]
    attrs = {"RepoDigests": [f"docker.io/team{i}/app@sha256:{i:064x}" for i in range(49)]
             + ["docker.io/library/redis@sha256:" + "1" * 64]}
    assert images.repo_digest(attrs, "redis:7") == py_repo_digest(attrs, "redis:7")

    split_c, split_py = images.split_ref, py_split_ref
    t_split_c = best_of(lambda: [split_c(r) for r in refs])
    t_split_py = best_of(lambda: [split_py(r) for r in refs])
    dig_c, dig_py = images.repo_digest, py_repo_digest
    t_dig_c = best_of(lambda: [dig_c(attrs, "redis:7") for _ in range(2_000)])
    t_dig_py = best_of(lambda: [dig_py(attrs, "redis:7") for _ in range(2_000)])
    print(f"split_ref:   C++ {t_split_c / 10_000 * 1e9:.0f} ns, Python {t_split_py / 10_000 * 1e9:.0f} ns, "
          f"ratio {t_split_c / t_split_py:.2f}")
    print(f"repo_digest: C++ {t_dig_c / 2_000 * 1e6:.2f} us, Python {t_dig_py / 2_000 * 1e6:.2f} us, "
          f"ratio {t_dig_c / t_dig_py:.2f}")
    print(f"images_ratio: {max(t_split_c / t_split_py, t_dig_c / t_dig_py):.2f}")


if __name__ == "__main__":
    main()
