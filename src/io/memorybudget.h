#pragma once

#include <QString>
#include <QtGlobal>
#include <limits>

// How much memory the program may still take, and whether taking some more leaves enough for
// the window to go on working.
//
// On Linux an allocation almost never fails. When memory runs out, the kernel's out-of-memory
// killer (or a desktop's daemon acting on memory pressure) ends the biggest process instead,
// and the receive views, which keep every byte, make the program that process. So the program
// stops taking received data while it still can: before each new block of received text, each
// chunk a reader takes and each large user action, it asks fits(). What it may still take is
// the least of:
// - for its own memory cgroup and every one above it: the limit (cgroup v2 memory.max and
//   memory.high, v1 memory.limit_in_bytes; "max" or a huge value is none) less the usage
//   (memory.current, memory.usage_in_bytes) beyond the inactive file cache, which the kernel
//   drops before it kills anything;
// - RLIMIT_AS less the address space mapped, RLIMIT_DATA less the data mapped;
// - the system's MemAvailable, less a share of the machine's memory that the rest of the
//   desktop keeps (1/kSystemShare of MemTotal).
// Swap is not counted: a desktop that swaps received text in and out is no longer usable.
class MemoryBudget
{
public:
    // Received data stops while this much is left: what the window does with what it holds (a
    // copy of a screenful, a paste of a line, a send's conversion) comes out of it. Why this
    // much: see memorybudget.cpp.
    static constexpr qint64 kReserve = qint64(64) << 20;
    // What no allocation that asks takes, a user's action no more than received data: the
    // failure box and the repaints, which never ask.
    static constexpr qint64 kFloor = qint64(16) << 20;
    // The share of MemTotal that the rest of the desktop keeps: 1/kSystemShare.
    static constexpr qint64 kSystemShare = 16;
    static constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();
    // The longest a reading is trusted; in between, what fits() granted is counted off it.
    static constexpr int kReadingLifeMs = 200;

    // What the process may take now, read from the system; kNoLimit when nothing limits it.
    static qint64 left();
    // Whether bytes more leave at least keep. Reads the system again when the last reading is
    // older than kReadingLifeMs and before every "no", so that memory given back (a clear)
    // counts at once. Any thread.
    static bool fits(qint64 bytes, qint64 keep = kReserve);
    // For a user action that needs much memory at once (a copy, a paste, a send's
    // conversion), before it changes anything: true when bytes fit above kFloor; otherwise
    // the failure report shows "Out of memory" and the action must leave everything as it
    // was.
    static bool allowAction(qint64 bytes);

    // What a process whose files are under root (laid out as /proc and the cgroup mounts)
    // may take; for the tests' fake trees and for left().
    static qint64 leftUnder(const QString &root);
};

// Hooks for tests and fuzz targets only: the program never sets them, and while they are not
// set they change nothing.
namespace TestHooks {

// Makes the budget read the files under root (laid out as /proc and the cgroup mounts) instead
// of the system's own; an empty root brings the system's back.
void setMemoryRoot(const QString &root);

} // namespace TestHooks
