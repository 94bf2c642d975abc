"""Test-only extension exercising the shared C++ runtime."""
