"""Logging setup of the master, reduced to what the handlers use: a named standard logger."""

import logging


def get_logger(name: str) -> logging.Logger:
    return logging.getLogger(name)
