"""Configuration objects of the networking nodes."""
