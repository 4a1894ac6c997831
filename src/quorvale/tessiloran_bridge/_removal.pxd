# C++ declarations used by quorvale.tessiloran_bridge._removal: the deletion
# by identity (cpp/removal/remove_by_identity.hpp), the same core as the
# remover program's. removeByIdentity builds names (std::bad_alloc, which
# `except +` raises as MemoryError); the rest cannot throw.

from libcpp cimport bool as cbool
from libcpp.string cimport string


cdef extern from "<chrono>" namespace "std::chrono" nogil:
    cdef cppclass milliseconds:
        milliseconds()
        milliseconds(long long count)
    cdef cppclass seconds:
        seconds()
        long long count() const


cdef extern from "removal/remove_by_identity.hpp" namespace "qv::daemon" nogil:
    const seconds kRemoverWaitBound
    const seconds kKilledProcessWaitBound
    cbool claimForRemoval(int dirFd, const string& path)
    cbool removeByIdentity(int dirFd, const string& path) except +
    cbool isProcessDescriptor(int fd)
    cbool awaitProcessEnd(int pidfd, milliseconds bound)
