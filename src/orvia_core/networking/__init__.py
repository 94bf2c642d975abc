"""Networking: stream processors and their helpers."""
