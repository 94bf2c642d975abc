"""Decorators shared by the platform's classes."""
