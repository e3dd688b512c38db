#pragma once

#include <QByteArray>
#include <cstddef>

// A byte array of the given size whose contents are not set yet. From a few MiB on, its memory
// is asked for in huge pages where the system offers them: filling 64 MiB of fresh memory in
// 4 KiB pages costs a page fault each, which on some machines takes longer than the copy.
QByteArray LargeBytes(qint64 size);

// Memory for large tables in 2 MiB pieces, straight from the system and back to it when freed,
// aligned so that the system can back them with huge pages. A piece that fills slowly asks for
// none: the first byte written to a huge page has the system clear all 2 MiB of it, a pause a
// typed key would show.
void *allocateHugeBlock(bool hugePages = true);
void freeHugeBlock(void *block);
constexpr size_t kHugeBlockSize = size_t(1) << 21;
