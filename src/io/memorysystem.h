#pragma once

#include <QtGlobal>
#include <memory>
#include <string>

// Where the memory budget reads what the process may still take: each system has its own.
struct MemorySources;

// Finds the sources for a process whose files are under root (Linux: laid out as /proc and
// the cgroup mounts; "" for the system's own). Windows asks the system and has no root.
std::shared_ptr<MemorySources> discoverMemory(const std::string &root);
// What the process may take now; MemoryBudget::kNoLimit when nothing limits it.
qint64 readMemoryLeft(const MemorySources &sources);
