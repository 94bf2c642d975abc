"""The orchestration model and its member kinds."""
