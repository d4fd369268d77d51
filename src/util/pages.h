// Pages made present before a block is written whole.
//
// A fresh block of the heap or an anonymous mapping has no pages until it is
// touched, and writing it through faults them in one at a time: the system
// enters and leaves the kernel for each, and on a virtual machine that entry
// costs more than the page itself (here some 1.6 us a page faulted against
// 0.6 us for pages made present in one call).  A block that is certainly
// written whole, at once, asks for its pages first.
#pragma once

#include <cstddef>

// The pages wholly inside [p, p + n) made present and writable in one call
// (MADV_POPULATE_WRITE); no neighbouring page is touched.  Where the call is
// unknown (kernels before 5.14 answer EINVAL) nothing happens, and the
// writes fault the pages in as before.  The contents stay as they are.
void populate_pages(const void* p, size_t n);
