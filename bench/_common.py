"""Timing and memory helpers shared by the benchmark scripts."""
import gc
import os
import statistics
import time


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


def timed(fn, timer=time.thread_time):
    """Seconds of `timer` (by default CPU seconds of this thread) for one call
    of fn().  The collector stays on; it runs a full pass before the timing."""
    gc.collect()
    t0 = timer()
    fn()
    return timer() - t0


def in_turn(sides, r, timer=time.thread_time):
    """Times every side of `sides` (name -> fn) once, in the order
    `round_order` gives round r.  Returns name -> seconds."""
    return {name: timed(sides[name], timer) for name in round_order(list(sides), r)}


def interleaved(sides, rounds=5, timer=time.thread_time):
    """Times every side of `sides` (name -> fn) once per round with `in_turn`,
    so no side always runs first or right after the same neighbour.  Returns
    name -> list of seconds, one per round."""
    times = {name: [] for name in sides}
    for r in range(rounds):
        for name, seconds in in_turn(sides, r, timer).items():
            times[name].append(seconds)
    return times


def median_ratio(times, a, b):
    """Median over rounds of each round's own a / b (`times`: name -> list of
    seconds, one per round)."""
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def cpp_against_py(cpp, py, rounds):
    """Both sides once per round, interleaved, after one warm-up call each:
    (best C++ seconds, best Python seconds, median ratio C++ / Python)."""
    cpp(), py()
    times = interleaved({"cpp": cpp, "py": py}, rounds=rounds)
    return min(times["cpp"]), min(times["py"]), median_ratio(times, "cpp", "py")


def print_ratios(rows, rounds, unit, name):
    """Prints `rows` (function, input, best C++ seconds, best Python seconds, ratio; seconds per
    call) as a table of times in `unit` ("ns" or "us"), the row of the largest ratio, and last
    the line `name: largest ratio`."""
    scale, digits = {"ns": (1e9, 0), "us": (1e6, 1)}[unit]
    fw, iw = max(len(r[0]) for r in rows), max(len(r[1]) for r in rows)
    print(f"best CPU {unit} per call, {rounds} rounds, sides interleaved; ratio = median over rounds of C++ / Python")
    print(f"{'function':{fw}s} {'input':{iw}s} {'C++':>9s} {'Python':>9s} {'ratio':>6s}")
    for fn, label, c, p, ratio in rows:
        print(f"{fn:{fw}s} {label:{iw}s} {c * scale:9.{digits}f} {p * scale:9.{digits}f} {ratio:6.2f}")
    worst = max(rows, key=lambda row: row[4])
    print(f"largest ratio: {worst[0]} on {worst[1]}")
    print(f"{name}: {worst[4]:.2f}")


def rss():
    """Resident memory of this process, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
