"""Historian node: the stream processor that records episodes."""
