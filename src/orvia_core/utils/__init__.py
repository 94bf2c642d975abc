"""Utilities of the core package."""
