#include "benchsupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void printFigure(const QString &name, double value, const QString &unit)
{
    std::printf("figure: %s %.3f%s%s\n", qPrintable(name), value, unit.isEmpty() ? "" : " ",
        qPrintable(unit));
    std::fflush(stdout);
}

TimerLateness::TimerLateness(int intervalMs)
    : m_interval(intervalMs)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TimerLateness::tick);
}

void TimerLateness::start()
{
    m_late.clear();
    m_clock.start();
    m_next = m_interval;
    m_timer.start(m_interval);
}

void TimerLateness::stop()
{
    m_timer.stop();
}

void TimerLateness::tick()
{
    const qint64 now = m_clock.elapsed();
    m_late.push_back(double(std::max<qint64>(0, now - m_next)));
    m_next = now + m_interval;
}

double TimerLateness::percentileMs(double p) const
{
    if (m_late.empty())
        return 0;
    std::vector<double> sorted = m_late;
    std::sort(sorted.begin(), sorted.end());
    const auto index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return sorted[index];
}

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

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
    QRandomGenerator gen(7);
    QByteArray out;
    const qint64 size = qint64(4) << 20;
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
        while (i < l.size())
            i += uchar(l[i]) >= 0x81 ? 2 : 1;
        if (i > l.size())
            l.chop(1);
        out += l + "\r\n";
    }
    out.truncate(size);
    return out;
}

int listenOnLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}
