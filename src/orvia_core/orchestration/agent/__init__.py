"""Agent member kinds: plain agents, orchestrators, groups and coordinated agents."""
