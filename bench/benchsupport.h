#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <vector>

// Prints one figure as "figure: NAME VALUE UNIT".
// GBK text: lines of 80 bytes ending in CR LF, mixed Chinese and ASCII, and now and then a
// long line without a break. 4 MiB, a whole number of 64 KiB chunks, so chunks cut
// double-byte characters and line breaks anywhere.
QByteArray gbkText();

// A listening TCP socket on 127.0.0.1 at a port the system picks, which goes to port; -1 when
// the system refuses one.
int listenOnLoopback(quint16 *port);

void printFigure(const QString &name, double value, const QString &unit = QString());

// A 10 ms timer on the user-interface thread that records how late each tick comes: the
// measure of how responsive the window stays.
class TimerLateness : public QObject
{
    Q_OBJECT

public:
    explicit TimerLateness(int intervalMs = 10);
    void start();
    void stop();
    // Percentile (0..100) of the lateness, in milliseconds.
    double percentileMs(double p) const;

private:
    void tick();
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_next = 0;
    int m_interval;
    std::vector<double> m_late;
};

// CPU time of the whole process, in seconds.
double processCpuSeconds();
// Resident memory of the process, in bytes.
qint64 residentBytes();
