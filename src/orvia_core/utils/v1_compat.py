"""Older-format (v1) orchestration documents: detection and key conversion."""

V1_KEYS = {
    "skills": "agents",
    "skills_coordinated": "agents_coordinated",
    "skill_selectors": "agent_orchestrators",
    "skill_groups": "agent_groups",
}


def is_v1(data) -> bool:
    """True when the mapping carries older keys but none of their current twins."""
    if not isinstance(data, dict):
        return False
    return any(k in data for k in V1_KEYS) and not any(v in data for v in V1_KEYS.values())


def normalize_v1_keys(data: dict) -> dict:
    """A copy with older keys renamed to the current ones; current keys win over older ones."""
    out = {}
    for key, value in data.items():
        new = V1_KEYS.get(key, key)
        if new != key and new in data:
            continue
        out[new] = value
    return out
