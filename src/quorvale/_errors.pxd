# Core failures as Python exceptions, shared by the package's Cython modules.
#
# Every C++ core describes the failure in flight as plain data (an
# ErrorDescription plus the core's own kind; cpp/common/error_description.hpp).
# Each module holds one table from those kinds to what is raised, and hands
# the description to raise_described():
#
#   table[kind] = (exception type, text, arguments)
#
# `text` is a str.format template over the description's fields: {message}
# (the core's own text), {detail} (bytes, e.g. a magic found), {strerror}
# (the system's text for the errno); None when no text is used. `arguments`
# names, in order, what the exception type is called with: "text", "errno",
# "path" (the file name, decoded as os.fsdecode does), "path?" (the same,
# left out when the core gave none) and "index" (the value passed in).

from libcpp.string cimport string


cdef extern from "common/error_description.hpp" namespace "qv" nogil:
    cdef cppclass ErrorDescription:
        int sys_errno
        string path
        string detail
        string message


cdef inline int raise_described(dict table, int kind, const ErrorDescription& error, object index=None) except -1:
    """Raises the exception that `table` gives for `kind`, built from `error`."""
    import os
    # A kind the table does not list is reported as RuntimeError with the core's text.
    exc_type, template, arguments = table.get(kind, (RuntimeError, "{message}", ("text",)))
    values = {"errno": error.sys_errno, "index": index}
    if template is not None:
        values["text"] = template.format(
            message=error.message.decode("utf-8", "replace"), detail=<bytes>error.detail,
            strerror=os.strerror(error.sys_errno) if "{strerror}" in template else "")
    values["path"] = os.fsdecode(<bytes>error.path)
    if not error.path.empty():
        values["path?"] = values["path"]
    raise exc_type(*[values[name] for name in arguments if name in values])
