"""Quorvale: a real-time talking-avatar runtime."""

__version__ = "0.1.0"
