"""Process-wide service objects of the platform."""
