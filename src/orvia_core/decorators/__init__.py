"""Decorators of the core package."""
