"""Plugin packaging against the standard library's tar and gzip writing the same tree.

A table of trees: one shaped like a real plugin (about 19,000 small source and data files and about
1,000 larger binary files of incompressible bytes, model weights and compiled artefacts, 20,000
files and 200 MB in all), one of sources only (5,000 small files), and a minimal plugin (its
manifest, entrypoint and 20 sources), where the fixed costs show.  `package` runs with a no-op
dependency installer (no network); its structure check, trial import of the entrypoint (the module
is dropped from the registry before every call, as in a fresh process) and manifest reads are part
of what is measured, and so is its flush to disk before the archive is renamed into place.  Both
sides write a gzip tar at the tar facility's default compression level (9).  Per tree, both sides
run once in every round, in the order `round_order` gives that round, five rounds, garbage collector
on; times are wall seconds.  A tree's ratio is the median over rounds of that round's own pair; the
last line is the ratio of the real-shaped plugin.

Set KITLOADER_BENCH_MB (and KITLOADER_BENCH_FILES) to shrink the real-shaped tree for a quick run.
"""
import os
import random
import shutil
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import median_ratio, round_orders, timed  # noqa: E402
from orvia_core.networking import network_util  # noqa: E402
from orvia_core.utils import kitloader  # noqa: E402

TOTAL_BYTES = int(os.environ.get("KITLOADER_BENCH_MB", "200")) * 1_000_000
TOTAL_FILES = int(os.environ.get("KITLOADER_BENCH_FILES", "20000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 5))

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

# (label, files, binary files, bytes of the binary files together)
TREES = [
    ("real-shaped plugin", TOTAL_FILES, max(1, TOTAL_FILES // 20), None),
    ("sources only", 5_000, 0, 0),
    ("minimal plugin", 23, 0, 0),
]


def make_tree(root, rng, total_files, n_binary, binary_bytes):
    """Writes a plugin tree; returns (files, bytes).  Binary bytes None: what
    TOTAL_BYTES leaves after the sources."""
    pkg = os.path.join(root, "bench_plugin")
    os.makedirs(pkg)
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write(MANIFEST)
    with open(os.path.join(root, "orvia.toml"), "w") as f:
        f.write("[perceptor]\nname = 'bench'\n")
    with open(os.path.join(pkg, "main.py"), "w") as f:
        f.write("class BenchPerceptor:\n    pass\n")
    files = 3
    n_small = max(0, total_files - files - n_binary)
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
    written = small_bytes
    if n_binary:
        if binary_bytes is None:
            binary_bytes = max(0, TOTAL_BYTES - small_bytes)
        each = binary_bytes // n_binary
        weights = os.path.join(root, "weights")
        os.makedirs(weights)
        for i in range(n_binary):
            with open(os.path.join(weights, f"layer_{i:04d}.bin"), "wb") as f:
                f.write(rng.randbytes(each))
        written += each * n_binary
    return files + n_small + n_binary, written


def reference(root, name):
    """The same archive written by the standard library alone."""
    out_dir = tempfile.mkdtemp()
    path = os.path.join(out_dir, name + ".tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        tar.add(root, arcname=name)
        tar.add(os.path.join(root, "orvia.toml"), arcname="orvia.toml")
    return path


def forget_plugin(root):
    """Drops the plugin's modules and search path entry, as a fresh process has them."""
    for name in [m for m in sys.modules if m == "bench_plugin" or m.startswith("bench_plugin.")]:
        del sys.modules[name]
    while root in sys.path:
        sys.path.remove(root)


def compare(root):
    """Both sides once per round, in the order `round_order` gives.  Returns
    the rounds' times (name -> seconds per round) and the two archive sizes."""
    # A warm-up of each side; the archive name is the one the reference writes under.
    archive, name = kitloader.package(root)[:2]
    shutil.rmtree(os.path.dirname(archive))
    shutil.rmtree(os.path.dirname(reference(root, name)))
    forget_plugin(root)
    times = {"ours": [], "reference": []}
    sizes = {}
    made = {"ours": lambda: kitloader.package(root)[0], "reference": lambda: reference(root, name)}
    for order in round_orders(list(made), ROUNDS):
        for side in order:
            forget_plugin(root)
            path = []
            times[side].append(timed(lambda: path.append(made[side]()), timer=time.perf_counter))
            sizes[side] = os.path.getsize(path[0])
            shutil.rmtree(os.path.dirname(path[0]))
    forget_plugin(root)
    return times, sizes


def main():
    rng = random.Random(15)
    network_util.install_dependencies = lambda deps: None  # no network in the benchmark
    rows = []
    for label, total_files, n_binary, binary_bytes in TREES:
        work = tempfile.mkdtemp(prefix="kitbench-")
        try:
            root = os.path.join(work, "bench_plugin_root")
            os.makedirs(root)
            files, size = make_tree(root, rng, total_files, n_binary, binary_bytes)
            times, sizes = compare(root)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        ours, ref = times["ours"], times["reference"]
        ratio = median_ratio(times, "ours", "reference")
        rows.append((label, files, size, ours, ref, sizes, ratio))
        print(f"{label}: {files} files, {size / 1e6:.1f} MB")
        print(f"  package:   best {min(ours):.3f} s, rounds " + ", ".join(f"{t:.3f}" for t in ours)
              + f" ({sizes['ours'] / 1e6:.1f} MB archive)")
        print(f"  reference: best {min(ref):.3f} s, rounds " + ", ".join(f"{t:.3f}" for t in ref)
              + f" ({sizes['reference'] / 1e6:.1f} MB archive)")
        print(f"  package / reference (median over rounds): {ratio:.2f}")
    print(f"{'tree':20s} {'files':>7s} {'MB':>7s} {'package s':>10s} {'stdlib s':>10s} {'ratio':>6s}")
    for label, files, size, ours, ref, sizes, ratio in rows:
        print(f"{label:20s} {files:7d} {size / 1e6:7.1f} {min(ours):10.3f} {min(ref):10.3f} {ratio:6.2f}")
    print(f"kitloader_package_ratio: {rows[0][6]:.2f}")


if __name__ == "__main__":
    main()
