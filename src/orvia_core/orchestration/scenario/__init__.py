"""Scenarios of orchestration members."""
