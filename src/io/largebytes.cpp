#include "io/largebytes.h"

#include <cstdint>
#include <sys/mman.h>

namespace {

constexpr qint64 kHugePage = qint64(2) << 20;
// Below this, the memory is most likely reused from the heap, and few pages are fresh.
constexpr qint64 kAdviseFrom = qint64(4) << 20;

} // namespace

QByteArray LargeBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    if (size >= kAdviseFrom) {
        // Only the whole huge pages inside the array; nothing has touched them yet, so the
        // advice takes effect at the first write. Without huge pages it changes nothing.
        const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
        const uintptr_t from = (begin + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
        const uintptr_t to = (begin + uintptr_t(size)) & ~uintptr_t(kHugePage - 1);
        if (to > from)
            madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    return bytes;
}
