#pragma once

#include <QByteArray>

// A byte array of the given size whose contents are not set yet. From a few MiB on, its memory
// is asked for in huge pages where the system offers them: filling 64 MiB of fresh memory in
// 4 KiB pages costs a page fault each, which on some machines takes longer than the copy.
QByteArray LargeBytes(qint64 size);
