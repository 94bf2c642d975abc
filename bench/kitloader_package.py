"""Plugin packaging against the standard library's tar and gzip writing the same tree.

The tree is shaped like a real plugin: about 19,000 small source and data files and about 1,000
larger binary files (model weights, compiled artefacts) of incompressible bytes, 20,000 files and
200 MB in all. `package` runs with a no-op dependency installer (no network); its trial import of
the entrypoint and its manifest reads are part of what is measured. Both sides write a gzip tar at
the tar facility's default compression level (9), rounds interleaved, garbage collector on.

Set KITLOADER_BENCH_MB (and KITLOADER_BENCH_FILES) to shrink the tree for a quick run.
"""
import os
import random
import shutil
import sys
import tarfile
import tempfile
import time

from orvia_core.networking import network_util
from orvia_core.utils import kitloader

TOTAL_BYTES = int(os.environ.get("KITLOADER_BENCH_MB", "200")) * 1_000_000
TOTAL_FILES = int(os.environ.get("KITLOADER_BENCH_FILES", "20000"))
ROUNDS = 2

MANIFEST = """\
[project]
name = "bench-plugin"
version = "1.0.0"
description = "A plugin tree for the packaging benchmark"
dependencies = ["numpy>=1.26"]

[orvia]
type = "perceptor"
entrypoint = "bench_plugin.main:BenchPerceptor"
"""

SOURCE_LINE = "    value_{i} = compute(observation['sensor_{i}'], scale={i}.5)  # step {i}\n"


def make_tree(root, rng):
    """Writes the plugin tree; returns (files, bytes)."""
    pkg = os.path.join(root, "bench_plugin")
    os.makedirs(pkg)
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write(MANIFEST)
    with open(os.path.join(root, "orvia.toml"), "w") as f:
        f.write("[perceptor]\nname = 'bench'\n")
    with open(os.path.join(pkg, "main.py"), "w") as f:
        f.write("class BenchPerceptor:\n    pass\n")
    files, written = 3, 0
    n_binary = max(1, TOTAL_FILES // 20)
    n_small = max(0, TOTAL_FILES - files - n_binary)
    small_bytes = 0
    for i in range(n_small):
        folder = os.path.join(pkg, f"part_{i // 500:03d}")
        if i % 500 == 0:
            os.makedirs(folder)
        lines = rng.randint(10, 60)
        text = "def step_%d(observation):\n" % i + "".join(SOURCE_LINE.format(i=i + k) for k in range(lines))
        data = text.encode()
        with open(os.path.join(folder, f"module_{i:05d}.py"), "wb") as f:
            f.write(data)
        small_bytes += len(data)
    binary_bytes = max(0, TOTAL_BYTES - small_bytes)
    each = binary_bytes // n_binary
    weights = os.path.join(root, "weights")
    os.makedirs(weights)
    for i in range(n_binary):
        with open(os.path.join(weights, f"layer_{i:04d}.bin"), "wb") as f:
            f.write(rng.randbytes(each))
    written = small_bytes + each * n_binary
    return files + n_small + n_binary, written


def reference(root, name):
    """The same archive written by the standard library alone."""
    out_dir = tempfile.mkdtemp()
    path = os.path.join(out_dir, name + ".tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        tar.add(root, arcname=name)
        tar.add(os.path.join(root, "orvia.toml"), arcname="orvia.toml")
    return path


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    rng = random.Random(15)
    work = tempfile.mkdtemp(prefix="kitbench-")
    root = os.path.join(work, "bench_plugin_root")
    os.makedirs(root)
    network_util.install_dependencies = lambda deps: None  # no network in the benchmark
    try:
        files, size = make_tree(root, rng)
        print(f"tree: {files} files, {size / 1e6:.0f} MB")
        ours, ref = [], []
        for _ in range(ROUNDS):
            t, result = timed(lambda: kitloader.package(root))
            ours.append(t)
            name = result[1]
            package_size = os.path.getsize(result[0])
            shutil.rmtree(os.path.dirname(result[0]))
            sys.modules.pop("bench_plugin.main", None)
            t, path = timed(lambda: reference(root, name))
            ref.append(t)
            reference_size = os.path.getsize(path)
            shutil.rmtree(os.path.dirname(path))
        print(f"package:   best {min(ours):.2f} s, rounds " + ", ".join(f"{t:.2f}" for t in ours)
              + f" ({package_size / 1e6:.1f} MB archive)")
        print(f"reference: best {min(ref):.2f} s, rounds " + ", ".join(f"{t:.2f}" for t in ref)
              + f" ({reference_size / 1e6:.1f} MB archive)")
        print(f"kitloader_package_ratio: {min(ours) / min(ref):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
