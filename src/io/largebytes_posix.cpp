#include "io/largebytes.h"

#include "base/testhooks.h"

#include <cstdint>
#include <new>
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

void *allocateHugeBlock(bool hugePages)
{
    const size_t size = kHugeBlockSize;
    if (TestHooks::allocationFails())
        throw std::bad_alloc();
    void *mapped
        = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (begin + size - 1) & ~uintptr_t(size - 1);
    if (aligned > begin)
        munmap(mapped, aligned - begin);
    if (begin + 2 * size > aligned + size)
        munmap(reinterpret_cast<void *>(aligned + size), begin + 2 * size - aligned - size);
    auto *block = reinterpret_cast<void *>(aligned);
    if (hugePages)
        madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void freeHugeBlock(void *block)
{
    munmap(block, kHugeBlockSize);
}
