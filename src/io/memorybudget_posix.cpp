// The parsers of /proc and of both cgroup file systems, which the memory budget reads on Linux.
#include "io/memorysystem.h"

#include "io/memorybudget.h"

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// One memory cgroup the process is in, or one above it.
struct CgroupLevel
{
    std::string dir;
    bool v2 = false;
};

// Where the files are for one root; found once, as a process seldom changes its cgroup.
struct MemorySources
{
    std::string root;
    std::vector<CgroupLevel> levels;
};

namespace {

// A value from a cgroup file at or above this is no limit (v1 writes 2^63 less a page).
constexpr qint64 kHugeValue = qint64(1) << 62;


// Reads a small file whole into buffer, zero-terminated; its length, or -1.
qsizetype readFile(const std::string &path, char *buffer, size_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    buffer[got] = '\0';
    return qsizetype(got);
}

std::optional<qint64> parseNumber(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (std::strncmp(text, "max", 3) == 0 || std::strncmp(text, "unlimited", 9) == 0)
        return MemoryBudget::kNoLimit;
    if (*text < '0' || *text > '9')
        return std::nullopt;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (value >= quint64(kHugeValue))
        return MemoryBudget::kNoLimit;
    return qint64(value);
}

// The value in a file that holds one number or "max".
std::optional<qint64> readValue(const std::string &path)
{
    char buffer[64];
    if (readFile(path, buffer, sizeof buffer) <= 0)
        return std::nullopt;
    return parseNumber(buffer);
}

// The value after "key" at the start of a line, in a text of "key value" lines.
std::optional<qint64> findKeyed(const char *text, std::string_view key)
{
    for (const char *line = text; *line;) {
        if (std::strncmp(line, key.data(), key.size()) == 0) {
            const char after = line[key.size()];
            if (after == ' ' || after == '\t' || after == ':')
                return parseNumber(line + key.size() + (after == ':' ? 1 : 0));
        }
        const char *next = std::strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return std::nullopt;
}

std::optional<qint64> readKeyed(const std::string &path, std::string_view key)
{
    char buffer[8192];
    if (readFile(path, buffer, sizeof buffer) <= 0)
        return std::nullopt;
    return findKeyed(buffer, key);
}

std::vector<std::string> splitLines(const QByteArray &text)
{
    std::vector<std::string> lines;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty())
            lines.emplace_back(line.constData(), size_t(line.size()));
    return lines;
}

std::vector<std::string> splitOn(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

QByteArray readWhole(const std::string &path)
{
    QByteArray text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, n);
    }
    ::close(fd);
    return text;
}

// Mount points are written with octal escapes for blanks and the like.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

struct Mount
{
    std::string root;
    std::string point;
};

// The mount of the cgroup hierarchy: v1 with the memory controller, or v2.
std::vector<Mount> cgroupMounts(const std::string &root, bool v2)
{
    std::vector<Mount> mounts;
    for (const std::string &line : splitLines(readWhole(root + "/proc/self/mountinfo"))) {
        const std::vector<std::string> fields = splitOn(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string &type = dash[1];
        if (v2 ? type != "cgroup2" : type != "cgroup")
            continue;
        if (!v2) {
            const std::vector<std::string> options = splitOn(dash[3], ',');
            if (std::find(options.begin(), options.end(), "memory") == options.end())
                continue;
        }
        mounts.push_back({unescape(fields[3]), unescape(fields[4])});
    }
    return mounts;
}

// The directories of the cgroup at path and of those above it, up to the top of what the
// mount shows.
void addLevels(MemorySources &sources, const std::string &path, bool v2)
{
    for (const Mount &mount : cgroupMounts(sources.root, v2)) {
        std::string relative;
        if (mount.root == "/")
            relative = path;
        else if (path == mount.root)
            relative.clear();
        else if (path.compare(0, mount.root.size() + 1, mount.root + "/") == 0)
            relative = path.substr(mount.root.size());
        else
            continue; // a mount of some other part of the hierarchy
        const std::string top = sources.root + mount.point;
        std::string dir = top + relative;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        for (;;) {
            sources.levels.push_back({dir, v2});
            if (dir.size() <= top.size())
                break;
            dir.erase(dir.rfind('/'));
            if (dir.size() < top.size())
                dir = top;
        }
        return;
    }
}

qint64 cgroupLeft(const CgroupLevel &level)
{
    qint64 limit = MemoryBudget::kNoLimit;
    std::optional<qint64> usage;
    std::optional<qint64> inactive;
    if (level.v2) {
        limit = std::min(readValue(level.dir + "/memory.max").value_or(MemoryBudget::kNoLimit),
            readValue(level.dir + "/memory.high").value_or(MemoryBudget::kNoLimit));
        if (limit == MemoryBudget::kNoLimit)
            return limit;
        usage = readValue(level.dir + "/memory.current");
        inactive = readKeyed(level.dir + "/memory.stat", "inactive_file");
    } else {
        limit = readValue(level.dir + "/memory.limit_in_bytes").value_or(MemoryBudget::kNoLimit);
        if (limit == MemoryBudget::kNoLimit)
            return limit;
        usage = readValue(level.dir + "/memory.usage_in_bytes");
        inactive = readKeyed(level.dir + "/memory.stat", "total_inactive_file");
    }
    if (!usage)
        return MemoryBudget::kNoLimit;
    return limit - std::max<qint64>(0, *usage - inactive.value_or(0));
}

// The soft limit on a "Max ..." line of /proc/self/limits.
std::optional<qint64> softLimit(const char *limits, const char *name)
{
    const char *line = std::strstr(limits, name);
    if (!line)
        return std::nullopt;
    return parseNumber(line + std::strlen(name));
}

qint64 rlimitLeft(const std::string &root)
{
    char limits[4096];
    if (readFile(root + "/proc/self/limits", limits, sizeof limits) <= 0)
        return MemoryBudget::kNoLimit;
    const qint64 addressSpace
        = softLimit(limits, "Max address space").value_or(MemoryBudget::kNoLimit);
    const qint64 data = softLimit(limits, "Max data size").value_or(MemoryBudget::kNoLimit);
    if (addressSpace == MemoryBudget::kNoLimit && data == MemoryBudget::kNoLimit)
        return MemoryBudget::kNoLimit;
    // Pages: size, resident, shared, text, library, data (and stack), dirty.
    char statm[256];
    if (readFile(root + "/proc/self/statm", statm, sizeof statm) <= 0)
        return MemoryBudget::kNoLimit;
    qint64 pages[6] = {};
    const char *at = statm;
    for (qint64 &value : pages) {
        char *end = nullptr;
        value = qint64(std::strtoll(at, &end, 10));
        at = end;
    }
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    qint64 left = MemoryBudget::kNoLimit;
    if (addressSpace != MemoryBudget::kNoLimit)
        left = std::min(left, addressSpace - pages[0] * page);
    if (data != MemoryBudget::kNoLimit)
        left = std::min(left, data - pages[5] * page);
    return left;
}

qint64 availableLeft(const std::string &root)
{
    char meminfo[8192];
    if (readFile(root + "/proc/meminfo", meminfo, sizeof meminfo) <= 0)
        return MemoryBudget::kNoLimit;
    const std::optional<qint64> kib = findKeyed(meminfo, "MemAvailable");
    if (!kib || *kib == MemoryBudget::kNoLimit)
        return MemoryBudget::kNoLimit;
    // MemAvailable counts the file cache the kernel can drop, and with it the pages of the
    // programs the desktop runs: taking all of it has them read from disk again and again, a
    // memory pressure that a desktop's out-of-memory daemon ends by killing the biggest
    // process. A sixteenth of the machine's memory stays theirs.
    const qint64 totalKib = findKeyed(meminfo, "MemTotal").value_or(0);
    return (*kib - totalKib / MemoryBudget::kSystemShare) * 1024;
}

} // namespace

std::shared_ptr<MemorySources> discoverMemory(const std::string &root)
{
    MemorySources sources;
    sources.root = root;
    // Lines of "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
    for (const std::string &line : splitLines(readWhole(root + "/proc/self/cgroup"))) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            addLevels(sources, path, true);
        } else {
            const std::vector<std::string> names = splitOn(controllers, ',');
            if (std::find(names.begin(), names.end(), "memory") != names.end())
                addLevels(sources, path, false);
        }
    }
    return std::make_shared<MemorySources>(std::move(sources));
}

// What one cgroup lets its processes take; kNoLimit when it sets no limit.

qint64 readMemoryLeft(const MemorySources &sources)
{
    qint64 left = std::min(rlimitLeft(sources.root), availableLeft(sources.root));
    for (const CgroupLevel &level : sources.levels)
        left = std::min(left, cgroupLeft(level));
    return left;
}
