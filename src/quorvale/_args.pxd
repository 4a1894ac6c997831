# Argument conversion shared by the package's Cython extension modules, and
# through quorvale._argcheck by its plain-Python modules: the one place where
# these checks and their error text are written.
#
# Text, bytes and list parameters are checked by the signatures themselves
# (``str name not None``: exactly that type, no subclass, no None), which
# raise the one TypeError every module uses:
#   Argument 'name' has incorrect type (expected str, got int)
# Integer parameters are taken as ``object`` and converted here, one after
# another in the order of the parameters, so that the first bad one is named:
# any number is accepted and converted as int() does (floats truncate toward
# zero), anything else raises that same TypeError.

from cpython.number cimport PyNumber_Check
from cpython.object cimport Py_TYPE
from cpython.unicode cimport PyUnicode_Check
from libc.stdint cimport int64_t
from libcpp.string cimport string


cdef extern from "Python.h":
    object PyOS_FSPath(object path)
    object PyUnicode_EncodeFSDefault(object text)


cdef inline str type_name(object value):
    """The type name the interpreter shows for `value` (tp_name)."""
    return (<bytes>Py_TYPE(value).tp_name).decode("utf-8", "replace")


cdef inline arg_type_error(str name, str expected, object got):
    """The TypeError for parameter `name` given `got` instead of `expected`."""
    return TypeError(f"Argument '{name[:200]}' has incorrect type (expected {expected[:200]}, "
                     f"got {type_name(got)[:200]})")


cdef inline object int_arg(object value, str name):
    """int(value) of any size, for an integer parameter."""
    if type(value) is int:
        return value
    if not PyNumber_Check(value) or isinstance(value, complex):
        raise arg_type_error(name, "int", value)
    return int(value)


cdef inline object opt_float_arg(object value, str name):
    """float(value) for a parameter typed as a number or None: None stays
    None, any number is converted, anything else raises the TypeError."""
    if value is None:
        return None
    if not PyNumber_Check(value) or isinstance(value, complex):
        raise arg_type_error(name, "float", value)
    return float(value)


cdef inline int64_t int64_arg(object value, str name) except? -1:
    """int(value) as a 64-bit integer (OverflowError beyond that range)."""
    number = int_arg(value, name)
    if not -0x8000000000000000 <= number <= 0x7fffffffffffffff:
        raise OverflowError("int too big to convert")
    return number


cdef inline expected_error(str expected, object got):
    """The TypeError for a value of the wrong type handed back by a callee
    ("Expected bytes, got int")."""
    return TypeError(f"Expected {expected}, got {type_name(got)[:200]}")


# Checks of text, bytes and dict parameters in code, for the functions whose
# refusal of a subclass carries no note (the signature check adds one).

cdef inline str str_arg(object value, str name):
    if type(value) is not str:
        raise arg_type_error(name, "str", value)
    return <str>value


cdef inline str str_arg_noted(object value, str name):
    """As str_arg, with a note on the strict check for a subclass of str."""
    if type(value) is not str and isinstance(value, str):
        raise TypeError(str(arg_type_error(name, "str", value)) + ". Note that the type check is strict: "
                        "subclasses of str are refused, pass a plain str")
    return str_arg(value, name)


cdef inline bytes bytes_arg(object value, str name):
    if type(value) is not bytes:
        raise arg_type_error(name, "bytes", value)
    return <bytes>value


cdef inline dict dict_arg(object value, str name):
    if type(value) is not dict:
        raise arg_type_error(name, "dict", value)
    return <dict>value


# Paths and module globals


cdef inline string fs_path(object path) except *:
    """A path (str, bytes or os.PathLike) as the file system takes it: encoded
    as os.fsencode() does, so a name with undecodable bytes opens the file it
    came from. An embedded NUL would cut the name short, so it is refused
    (ValueError) as open() does."""
    raw = PyOS_FSPath(path)
    if PyUnicode_Check(raw):
        raw = PyUnicode_EncodeFSDefault(raw)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


cdef inline object module_global(str name):
    """A global of the calling module (the one this code is compiled into),
    looked up when it is needed, so that a replaced name is found; NameError
    when it is missing, as the interpreter raises."""
    try:
        return globals()[name]
    except KeyError:
        raise NameError(f"name '{name}' is not defined") from None
