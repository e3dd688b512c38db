/*
 * Prints the benchmarks' figures, measures how late a repeating timer fires on an event loop,
 * reads the process's processor time and resident memory, builds a repeatable GBK text and wraps
 * blocking loopback TCP sockets. A lateness measure runs from start() through the ticks to stop(),
 * and percentileMs() then reads the samples gathered in between. Process figures and sockets have
 * a Windows and a POSIX form behind the same signatures, and a socket that could not be had is -1
 * in both.
 */
#include "benchsupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <algorithm>
#include <cstdio>
#include <ctime>
#ifdef _WIN32
#include <psapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

void printFigure(const QString &name, double value, const QString &unit)
{
    // An empty unit drops the blank before it too, so a plain result ends at its number: "figure:
    // udp_paced_intact 1.000".
    std::printf("figure: %s %.3f%s%s\n", qPrintable(name), value, unit.isEmpty() ? "" : " ",
        qPrintable(unit));
    // Into a pipe or a file stdout is buffered in blocks; without the flush, a later qFatal()
    // would lose figures already printed.
    std::fflush(stdout);
}

TimerLateness::TimerLateness(int intervalMs)
    : m_interval(intervalMs)
{
    // Qt's default coarse timer may stray from its interval by some 5 %, which would be read as
    // lateness of the event loop.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TimerLateness::tick);
}

void TimerLateness::start()
{
    m_late.clear();
    m_clock.start();
    // Due times are in milliseconds on m_clock, so the first tick is due one interval after
    // start().
    m_next = m_interval;
    m_timer.start(m_interval);
}

void TimerLateness::stop()
{
    m_timer.stop();
#ifdef _WIN32
    // Windows' event loop can hold a timer's ticks back behind a stream of posted events for
    // the whole measure: the tick still owed counts too, or a window that stalled would read 0.
    const qint64 now = m_clock.elapsed();
    // With a tick due at 110 ms and a stop at 400 ms, 290 ms are recorded.
    if (now > m_next)
        m_late.push_back(double(now - m_next));
#endif
}

void TimerLateness::tick()
{
    const qint64 now = m_clock.elapsed();
    m_late.push_back(double(std::max<qint64>(0, now - m_next)));
    // The next tick is due an interval after this one, not on a fixed grid, so one stall is
    // counted once. At 10 ms intervals, a tick due at 20 that comes at 50 records 30, and the next
    // is due at 60.
    m_next = now + m_interval;
}

// Sorts a copy, so the samples keep their order of arrival. Of 200 samples, p = 50 takes index
// 100, while p = 100 gives 200 and is held to 199, the largest. Without samples the result is 0.
double TimerLateness::percentileMs(double p) const
{
    if (m_late.empty())
        return 0;
    std::vector<double> sorted = m_late;
    std::sort(sorted.begin(), sorted.end());
    const auto index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return sorted[index];
}

#ifdef _WIN32
double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    // In units of 100 ns.
    const auto seconds = [](const FILETIME &time) {
        // The two halves form one 64-bit count: a high part of 1 alone is 2^32 units, about 429.5
        // s.
        return double((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

qint64 residentBytes()
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return qint64(counters.WorkingSetSize);
}
#else
double processCpuSeconds()
{
    timespec ts {};
    // This clock adds up the processor time of all the process's threads, so it can run faster
    // than the wall clock.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm counts resident pages, not bytes: 2560 pages of 4096 bytes are 10
    // MiB.
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}
#endif

QByteArray gbkText()
{
    QStringEncoder encoder("GBK");
    const QByteArray words[] = {
        encoder.encode(QStringLiteral("数据")),
        encoder.encode(QStringLiteral("串口调试")),
        QByteArray("value=42 "),
        encoder.encode(QStringLiteral("接收区 ")),
        QByteArray("OK "),
        encoder.encode(QStringLiteral("网络连接")),
        QByteArray("0x1F,"),
    };
    // The fixed seed gives the same text on each call, so runs can be compared.
    QRandomGenerator gen(7);
    QByteArray out;
    const qint64 size = qint64(4) << 20;
    // The last line may overshoot the size by up to 6002 bytes, line break included; the reserve
    // covers that without a reallocation.
    out.reserve(size + 8192);
    int line = 0;
    while (out.size() < size) {
        const qint64 lineLength = (++line % 50 == 0) ? 6000 : 78;
        QByteArray l;
        while (l.size() < lineLength)
            l += words[gen.bounded(int(std::size(words)))];
        l.truncate(lineLength);
        // Never end a line in the middle of a double-byte character.
        qint64 i = 0;
        // The walk must start at the front, since a trail byte can also be 0x81 or more. A lead
        // byte at index 77 of a 78-byte line takes i to 79, past the end, and that byte is
        // chopped.
        while (i < l.size())
            i += uchar(l[i]) >= 0x81 ? 2 : 1;
        if (i > l.size())
            l.chop(1);
        out += l + "\r\n";
    }
    // This cut is made at a byte count alone, so the text may end inside a line or a character.
    out.truncate(size);
    return out;
}

namespace BenchSockets {

#ifdef _WIN32

void startup()
{
    // A local static is initialised once, even when threads call together, so repeated calls start
    // Winsock a single time.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

// The port is left 0 in the zeroed address, so the system picks a free one and getsockname() reads
// it back. *port is written only on success.
BenchSocket listenOnLoopback(quint16 *port)
{
    startup();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s == INVALID_SOCKET
        || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(s, 1) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return BenchSocket(s);
}

BenchSocket accept(BenchSocket listener)
{
    const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : BenchSocket(s);
}

void stopAccepting(BenchSocket &listener)
{
    // A listening socket takes no shutdown on Windows; closing it ends a waiting accept().
    close(listener);
    // close() skips negative values, so the caller may still close the listener afterwards.
    listener = -1;
}

void close(BenchSocket socket)
{
    if (socket >= 0)
        ::closesocket(SOCKET(socket));
}

qint64 send(BenchSocket socket, const char *data, qint64 size)
{
    // Winsock takes the length as an int, hence the cap of 1 GiB a call; the caller must go by the
    // count returned.
    return ::send(SOCKET(socket), data, int(std::min<qint64>(size, 1 << 30)), 0);
}

qint64 receive(BenchSocket socket, char *data, qint64 size)
{
    return ::recv(SOCKET(socket), data, int(std::min<qint64>(size, 1 << 30)), 0);
}

// A limit of zero or less leaves that direction's timeout as it was.
void setTimeouts(BenchSocket socket, int receiveSeconds, int sendSeconds)
{
    // Winsock takes milliseconds, as a DWORD.
    if (receiveSeconds > 0) {
        const DWORD ms = DWORD(receiveSeconds) * 1000;
        ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms),
            sizeof ms);
    }
    if (sendSeconds > 0) {
        const DWORD ms = DWORD(sendSeconds) * 1000;
        ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms),
            sizeof ms);
    }
}

#else

void startup() { }

BenchSocket listenOnLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // socket() itself may be what failed, and then there is nothing to close.
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

BenchSocket accept(BenchSocket listener)
{
    return ::accept(int(listener), nullptr, nullptr);
}

// On Linux the shutdown wakes a thread waiting in accept(). The descriptor stays open and listener
// keeps its value, so close() is still due.
void stopAccepting(BenchSocket &listener)
{
    ::shutdown(int(listener), SHUT_RDWR);
}

void close(BenchSocket socket)
{
    ::close(int(socket));
}

qint64 send(BenchSocket socket, const char *data, qint64 size)
{
    return ::send(int(socket), data, size_t(size), 0);
}

qint64 receive(BenchSocket socket, char *data, qint64 size)
{
    // 0 means that the peer has ended its side of the stream, -1 an error or a timeout that ran
    // out.
    return ::recv(int(socket), data, size_t(size), 0);
}

void setTimeouts(BenchSocket socket, int receiveSeconds, int sendSeconds)
{
    if (receiveSeconds > 0) {
        // The second member is microseconds, so limits are whole seconds.
        const timeval limit {receiveSeconds, 0};
        ::setsockopt(int(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    if (sendSeconds > 0) {
        const timeval limit {sendSeconds, 0};
        ::setsockopt(int(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
}

#endif

} // namespace BenchSockets

