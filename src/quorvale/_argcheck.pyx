# cython: language_level=3, binding=True
"""The argument checks of the compiled modules, for the package's plain-Python
modules, so that both raise the same errors with the same texts:
``Argument 'name' has incorrect type (expected int, got str)``."""

from quorvale._args cimport bytes_arg as _bytes_arg, int_arg as _int_arg, opt_float_arg as _opt_float_arg


def int_arg(value, str name not None):
    """int(value) for an integer parameter: any number (a float truncates)."""
    return _int_arg(value, name)


def opt_float_arg(value, str name not None):
    """None, or float(value) of any number."""
    return _opt_float_arg(value, name)


def bytes_arg(value, str name not None):
    """`value` itself when it is exactly `bytes` (no subclass)."""
    return _bytes_arg(value, name)
