"""The agent node: its event processor and helpers."""
