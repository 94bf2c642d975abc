"""The orchestration model and the member kinds it is composed of."""
