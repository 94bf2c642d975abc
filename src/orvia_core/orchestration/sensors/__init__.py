"""Sensor member kinds of an orchestration."""
