"""Sensors of an orchestration."""
