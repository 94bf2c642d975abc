"""Core runtime of the agent-training platform."""
