"""Process-wide settings read from the environment at import."""
import os

# Identifier of the current run (training job); None when the node runs outside one.
RUN_ID = os.environ.get("ORVIA_RUN_ID") or None
