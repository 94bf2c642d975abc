"""Scenario-mastery thresholds declared by a teacher: sanitize_curriculum."""
import math


def sanitize_curriculum(curriculum):
    """Returns a new mapping of scenario name (text) to threshold (float in [0, 1]).

    None or an empty mapping gives an empty mapping; entries whose name is not
    text or whose threshold is not a finite number are dropped; thresholds are
    clamped to [0, 1].
    """
    if not curriculum:
        return {}
    if not hasattr(curriculum, "items"):
        raise TypeError(f"curriculum must be a mapping, not {type(curriculum).__name__}")
    clean = {}
    for name, threshold in curriculum.items():
        if not isinstance(name, str) or isinstance(threshold, bool):
            continue
        try:
            value = float(threshold)
        except (TypeError, ValueError):
            continue
        if math.isfinite(value):
            clean[name] = min(1.0, max(0.0, value))
    return clean
