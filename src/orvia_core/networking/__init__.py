"""Networking helpers of the platform."""
