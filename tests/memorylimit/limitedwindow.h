#pragma once

// The real window in a process of its own inside a memory cgroup with a limit, flooded by a
// peer over one link, as a user whose desktop or container sets a limit would run it. Used by
// the test of running out of memory under a limit and by the memory benchmark.

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <thread>

// The pattern a peer sends: numbered entries of ten bytes ("000000042 "), so that any piece
// of it says where it came from.
QByteArray CounterBytes(qint64 offset, qint64 count);
// Where in the pattern the piece starts; -1 when it is no piece of it.
qint64 CounterOffset(QByteArrayView piece);

// A memory cgroup of its own with a limit and no swap: under this process's own group with
// cgroup v1, at the top of the hierarchy with v2 (where a group with members cannot hand the
// memory controller down). Removed with the object.
class MemoryCgroup
{
public:
    explicit MemoryCgroup(qint64 limit);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;

    bool isValid() const { return !m_dir.isEmpty(); }
    // Why there is none.
    const QString &failure() const { return m_failure; }
    qint64 limit() const { return m_limit; }
    // The file a process's id is written to, to put it in the group.
    QString procsFile() const { return m_dir + QStringLiteral("/cgroup.procs"); }
    QString usageFile() const;
    qint64 usage() const;
    // The highest usage since the group was made; -1 when the kernel does not say.
    qint64 peak() const;
    // Processes the kernel's out-of-memory killer ended in the group.
    qint64 oomKills() const;

private:
    bool make(const QString &parent);

    QString m_dir;
    QString m_failure;
    qint64 m_limit;
    bool m_v2 = false;
};

// A peer that sends the counter pattern to the tool as fast as the link takes it, from a
// thread of its own, until it has offered its bytes or is stopped.
class Flood
{
public:
    enum Link { Tcp, Serial, Udp };

    Flood(Link link, qint64 offer);
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    bool isValid() const { return !m_target.isEmpty(); }
    Link link() const { return m_link; }
    // What the window opens: a port on 127.0.0.1, or a device.
    const QString &target() const { return m_target; }
    // Begins to send once the tool is there (TCP: has connected; UDP: has sent a datagram).
    void start();
    void stop();
    qint64 written() const { return m_written.load(); }
    qint64 offered() const { return m_offer; }
    // How long the link has taken nothing, in ms.
    qint64 msSinceProgress() const;

private:
    void run();
    bool sendSome(qint64 offset);

    const Link m_link;
    const qint64 m_offer;
    QString m_target;
    int m_fd = -1; // listening socket, pty master, or UDP socket
    int m_peer = -1; // the accepted connection
    quint16 m_udpTool = 0;
    std::atomic<qint64> m_written {0};
    std::atomic<qint64> m_lastProgressMs {0};
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};

// What one flood of the window in a cgroup came to.
struct FloodOutcome
{
    // Set when the run could not be made (no cgroup to write, say); nothing else counts then.
    QString skipped;
    // What went wrong in the run itself.
    QString failure;
    bool killed = false;
    int signal = 0;
    qint64 oomKills = 0;
    QStringList boxes;
    qint64 limit = 0;
    qint64 usageAtBox = -1;
    qint64 peak = -1;
    qint64 usageAfterWork = -1;
    // From the first byte sent to the box, or to the end of the window when none came.
    double secondsToBox = 0;
    qint64 offered = 0;
    qint64 written = 0;
    // The peer's sends waited: nothing went for a second after the box.
    bool peerHeld = false;
    // Bytes of the link shown before the clear, and where what was shown after it began.
    qint64 shownBefore = -1;
    qint64 resumedAt = -1;
    bool resumed = false;
};

// Runs the window in a cgroup of limit bytes, showing the link in hex or as text, first
// filling its view until less than leave bytes beyond the budget's reserve are left (leave
// < 0: no filling), then floods it with offer bytes until the box, clears the view and looks
// at what comes next. Without the budget, the window's budget reads an empty tree and sees no
// limit at all, as the program was before it had one.
FloodOutcome RunFlood(
    Flood::Link link, bool hex, qint64 limit, qint64 offer, qint64 leave, bool withBudget = true);
