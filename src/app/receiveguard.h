#pragma once

#include "base/eventguard.h"

#include <new>

// Guarded, for the handlers that show received data: running out of memory goes back to the
// link that delivered the data, which keeps it to show later and reports the episode once.
template <typename Handler>
void GuardedReceive(Handler &&handler)
{
    bool outOfMemory = false;
    Guarded([&] {
        try {
            handler();
        } catch (const std::bad_alloc &) {
            outOfMemory = true;
        }
    });
    if (outOfMemory)
        throw std::bad_alloc();
}
