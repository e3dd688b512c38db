#include "io/memorybudget.h"

#include "base/eventguard.h"
#include "base/exceptions.h"
#include "io/memorysystem.h"

#include <chrono>
#include <mutex>
#include <string>

// The reserve, kReserve, is what is still left when received data stops. It is for the window:
// - what the user does with what was received (a copy of what is in sight, a paste, a send's
//   conversion) may take it down to kFloor: 48 MiB are a copy of 12 MiB of text, whose
//   clipboard copies take four times that, or a paste of 8 MiB;
// - kFloor itself is for what never asks: the failure box, repaints, the font's glyph cache,
//   the desktop's requests for the clipboard;
// - and for what a reading misses: memory taken since the last reading beyond what fits()
//   granted (the rows and character counts of received text, the queue's last batch, socket
//   buffers), and the kernel's per-CPU charge batches.
// Measured with bench/run memory (1 GiB cgroup v1, a TCP peer flooding, text and hex): the box
// comes at 93.8% of the limit; the box, a repaint of the window and a copy of a screenful
// then took at most 0.25 MiB; a reading found at most 1 MiB more in use than granted since the
// one before. So received data can use 94% of a 1 GiB limit, and 87% of 512 MiB.

namespace {

using Clock = std::chrono::steady_clock;

struct Budget
{
    std::mutex mutex;
    std::shared_ptr<MemorySources> sources;
    std::string root;
    qint64 left = 0;
    Clock::time_point readAt;
    bool valid = false;

    qint64 readNow()
    {
        if (!sources)
            sources = discoverMemory(root);
        left = readMemoryLeft(*sources);
        readAt = Clock::now();
        valid = true;
        return left;
    }
};

Budget &budget()
{
    static Budget instance;
    return instance;
}

} // namespace

qint64 MemoryBudget::left()
{
    Budget &b = budget();
    std::lock_guard lock(b.mutex);
    return b.readNow();
}

bool MemoryBudget::fits(qint64 bytes, qint64 keep)
{
    Budget &b = budget();
    std::lock_guard lock(b.mutex);
    const bool stale
        = !b.valid || Clock::now() - b.readAt > std::chrono::milliseconds(kReadingLifeMs);
    if (stale || b.left - keep < bytes)
        b.readNow();
    if (b.left - keep < bytes)
        return false;
    // Counted off until the next reading, which sees it in the usage.
    if (b.left != kNoLimit)
        b.left -= bytes;
    return true;
}

bool MemoryBudget::allowAction(qint64 bytes)
{
    if (fits(bytes, kFloor))
        return true;
    const EOutOfMemory failure(QStringLiteral("Out of memory"));
    ReportFailure(&failure);
    return false;
}

qint64 MemoryBudget::leftUnder(const QString &root)
{
    return readMemoryLeft(*discoverMemory(root.toStdString()));
}

void TestHooks::setMemoryRoot(const QString &root)
{
    Budget &b = budget();
    std::lock_guard lock(b.mutex);
    b.root = root.toStdString();
    b.sources.reset();
    b.valid = false;
}
