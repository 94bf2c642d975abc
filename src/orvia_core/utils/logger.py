"""Module loggers: one standard logging.Logger per module name."""
import logging


def get_logger(name: str) -> logging.Logger:
    return logging.getLogger(name)
