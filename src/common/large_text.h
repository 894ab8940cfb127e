#pragma once

#include <QString>

#include <cstddef>

// Text that may grow to hundreds of megabytes while a worker collects it.
//
// Filling fresh memory costs one page fault per 4 KiB page, and on a virtual
// machine such a fault costs several microseconds: a 100 MB line held as
// UTF-16 cost more CPU in faults than receiving it over SSH. Large buffers are
// therefore grown geometrically by us and advised to the kernel as huge-page
// memory (one fault per 2 MiB), which it honours where transparent huge pages
// are enabled for advised memory.

// Asks the kernel to back [data, data + bytes) with huge pages; a no-op where
// that does not exist. The range may be of any alignment.
void advise_huge_pages(const void* data, std::size_t bytes);

// Makes room for `extra` more characters at the end of `text`. Small texts are
// left to Qt; from a few megabytes on (on Linux), the text moves to a block of
// at least four times its capacity, advised as huge-page memory.
void reserve_text_for_append(QString& text, qsizetype extra);
