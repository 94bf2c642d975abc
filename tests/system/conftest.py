"""Fixtures of the whole-system tests: the stand-ins of the module tests are shared."""
import os
import sys

HERE = os.path.dirname(__file__)
for folder in ("stepgate", "rowkeeper"):
    path = os.path.join(HERE, "..", folder)
    if path not in sys.path:
        sys.path.insert(0, os.path.abspath(path))
