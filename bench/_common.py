"""Timing helpers shared by the benchmark scripts."""
import gc
import statistics
import time


def best_of(fn, repeat=5):
    """Smallest wall time of `repeat` runs of fn() (seconds)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def round_order(names, r):
    """The order of `names` in round r: rotated by r, and reversed after each
    full turn of rotations (reversing every other round would undo the
    rotation of two sides, which would then run in one order every round)."""
    k = r % len(names)
    order = names[k:] + names[:k]
    if (r // len(names)) % 2:
        order.reverse()
    return order


def round_orders(names, rounds):
    """round_order for each of `rounds` rounds."""
    for r in range(rounds):
        yield round_order(names, r)


def interleaved(sides, rounds=5, timer=time.perf_counter):
    """Times every side of `sides` (name -> fn) once per round, in the order
    of `round_order`, so no side always runs first or right after the same
    neighbour.  The collector
    stays on; it runs a full pass before each timing.  Returns name -> list of
    seconds, one per round."""
    times = {name: [] for name in sides}
    for order in round_orders(list(sides), rounds):
        for name in order:
            gc.collect()
            t0 = timer()
            sides[name]()
            times[name].append(timer() - t0)
    return times


def median_ratio(times, a, b):
    """Median over rounds of each round's own a / b."""
    return statistics.median(x / y for x, y in zip(times[a], times[b]))
