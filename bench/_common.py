"""Timing helpers shared by the benchmark scripts."""
import time


def best_of(fn, repeat=5):
    """Smallest wall time of `repeat` runs of fn() (seconds)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
