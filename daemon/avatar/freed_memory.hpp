// How the process's freed memory is kept and given back.
#pragma once

namespace qv::avatar {

// Keeps freed memory in the process for the next allocation. A chunk makes
// and drops the same large arrays every time (the steps' activations, the
// decoder's frames); by default the C library maps each block over 32 MB
// anew (over 64 MB in a thread's own arena) and unmaps it when freed, so
// every chunk faults its pages in again and the kernel zeroes them. Here
// every thread allocates from the one main arena, whose freed blocks are
// reused, and no freed memory is returned to the system until
// `returnFreedMemory`. Call it first in main(), before the threads that
// allocate start. No effect without glibc.
void keepFreedMemory();

// Gives the memory nothing holds back to the system: MLX's cache and every
// whole free page of the C library's heap. Call it where a model's weights
// or a whole model go.
void returnFreedMemory();

}  // namespace qv::avatar
