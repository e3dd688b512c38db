#pragma once

// Replaces the global operator new of the program that includes this header, in exactly one
// of its source files, so that TestHooks::failAllocationAfter() counts every allocation of
// C++ objects and containers as well as the program's own large blocks.

#include "base/testhooks.h"

#include <cstdlib>
#include <new>

namespace failingnew {
inline void *allocate(std::size_t size)
{
    if (TestHooks::allocationFails())
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace failingnew

void *operator new(std::size_t size)
{
    return failingnew::allocate(size);
}
void *operator new[](std::size_t size)
{
    return failingnew::allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return failingnew::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return failingnew::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
