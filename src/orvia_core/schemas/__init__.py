"""Validated record types of the platform."""
