#include "benchsupport.h"

#include <QFile>
#include <algorithm>
#include <cstdio>
#include <ctime>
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
