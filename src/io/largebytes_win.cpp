#include "io/largebytes.h"

#include "base/testhooks.h"

#include <new>
#include <windows.h>

// Windows backs memory with large pages only for programs that hold the privilege to lock
// pages, which a desktop program does not: plain pages here.
QByteArray LargeBytes(qint64 size)
{
    return QByteArray(size, Qt::Uninitialized);
}

void *allocateHugeBlock(bool)
{
    if (TestHooks::allocationFails())
        throw std::bad_alloc();
    // Committed at once, so that a commit limit reached fails here and not at the first write.
    void *block = ::VirtualAlloc(nullptr, kHugeBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void freeHugeBlock(void *block)
{
    ::VirtualFree(block, 0, MEM_RELEASE);
}
