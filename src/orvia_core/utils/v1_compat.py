"""Older-format (v1) orchestration documents: detection and conversion to the current keys and texts."""

V1_KEYS = {
    "skills": "agents",
    "skills_coordinated": "agents_coordinated",
    "skill_selectors": "agent_orchestrators",
    "skill_groups": "agent_groups",
}

# Older texts of a member's directing role ("type") and of its kind ("kind").
V1_TYPE_TEXTS = {
    "type": {"selector": "orchestrator", "selector_goal": "orchestrator_goal"},
    "kind": {"skill": "agent", "skill_selector": "orchestrator"},
}


def is_v1(data) -> bool:
    """True when the mapping carries some older key without its current twin."""
    if not isinstance(data, dict):
        return False
    return any(old in data and new not in data for old, new in V1_KEYS.items())


def normalize_v1_keys(data):
    """A converted copy: in every mapping, older keys renamed to the current ones (a current key
    already present wins over its older twin) and older type texts replaced by the current ones.
    The given document is left unchanged."""
    if isinstance(data, list):
        return [normalize_v1_keys(item) for item in data]
    if not isinstance(data, dict):
        return data
    out = {}
    for key, value in data.items():
        new = V1_KEYS.get(key, key) if isinstance(key, str) else key
        if new != key and new in data:
            continue
        texts = V1_TYPE_TEXTS.get(new)
        if texts is not None and isinstance(value, str):
            out[new] = texts.get(value, value)
        else:
            out[new] = normalize_v1_keys(value)
    return out
