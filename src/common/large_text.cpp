#include "common/large_text.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdint>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

void advise_huge_pages(const void* data, std::size_t bytes)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    // Advice only: memory the kernel will not advise stays as it is.
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

void reserve_text_for_append(QString& text, qsizetype extra)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    // Below this, Qt's own growth is as good and the memory is rarely fresh.
    constexpr qsizetype kLargeChars = qsizetype(2) << 20;
    const qsizetype needed = text.size() + extra;
    if (needed < kLargeChars || (text.isDetached() && needed <= text.capacity()))
        return;
    // A fresh block, advised before anything is written to it, and the text
    // copied over. Growing in place would move the old pages over (the
    // allocator remaps a large block), and remapped huge pages that land out
    // of alignment are split and refaulted: dearer than the copy. Growing
    // fourfold keeps the copies and the pages written twice few; capacity
    // never written to is never backed by memory.
    QString grown;
    grown.reserve(std::max(needed, text.capacity() * 4));
    advise_huge_pages(grown.constData(), static_cast<std::size_t>(grown.capacity()) * sizeof(QChar));
    grown.append(text);
    text = std::move(grown);
#else
    // Elsewhere Qt's own growth is kept.
    Q_UNUSED(text);
    Q_UNUSED(extra);
#endif
}
