#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <vector>

#ifdef _WIN32
#include <QDeadlineTimer>
// Before windows.h, which could bring the old winsock.h otherwise.
#include <winsock2.h>

#include <windows.h>
#endif

// GBK text: lines of 80 bytes ending in CR LF, mixed Chinese and ASCII, and now and then a
// long line without a break. 4 MiB, a whole number of 64 KiB chunks, so chunks cut
// double-byte characters and line breaks anywhere.
QByteArray gbkText();

// A socket of the system: a descriptor on Linux, a SOCKET on Windows.
using BenchSocket = qintptr;

// The few socket calls the peers make, each the system's own call: BSD sockets on Linux,
// Winsock on Windows.
namespace BenchSockets {

// A listening TCP socket on 127.0.0.1 at a port the system picks, which goes to port; -1 when
// the system refuses one.
BenchSocket listenOnLoopback(quint16 *port);
// Windows: Winsock started for the process, once; Linux: nothing to do.
void startup();
// A connection taken from the listener, blocking; -1 when none comes.
BenchSocket accept(BenchSocket listener);
// Wakes a thread that waits in accept() on the listener, so that a failed run still ends.
// Linux shuts the listener down; Windows wakes it only by closing it, and then sets it to -1.
// Either way close() follows.
void stopAccepting(BenchSocket &listener);
// Closes the socket; -1 is left alone.
void close(BenchSocket socket);
// Bytes sent or received, blocking; 0 or less when the connection ended, failed or timed out.
qint64 send(BenchSocket socket, const char *data, qint64 size);
qint64 receive(BenchSocket socket, char *data, qint64 size);
// How long a blocking receive or send may wait before it fails; 0 leaves that one as it is.
void setTimeouts(BenchSocket socket, int receiveSeconds, int sendSeconds);

} // namespace BenchSockets

// Prints one figure as "figure: NAME VALUE UNIT".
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
// Resident memory of the process (on Windows its working set), in bytes.
qint64 residentBytes();

#ifdef _WIN32
// One end of a pair of serial ports as another program holds it (RawPort). Under Wine,
// scripts/wine-run.sh --ports makes COM1 and COM2 such a pair.
#include "rawport.h"
#endif
