/*
 * Runs a window program inside a memory cgroup with a limit while a peer floods it over TCP, a
 * serial pty or UDP, and records how it copes. RunFlood makes the cgroup first, then the Flood
 * that owns the peer's end of the link, then starts the process, which puts itself into the group
 * before it executes the program. From there the two sides talk in text lines: commands go to the
 * window's standard input, and tagged replies come back through WindowLines, which also notes each
 * failure box it reads. The flood runs on its own thread and shares only atomics with the caller
 * while it sends. Because its bytes are a numbered pattern, the bytes the window shows can be
 * traced back to an offset in the stream.
 */
#include "limitedwindow.h"

#include "serialpty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Nine digits and a space. The format string, the digit loop and the entry check below rely on
// this width.
constexpr qint64 kEntry = 10;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QFile buffers the write, so a value the kernel refuses shows up only in flush(); without it a
// rejected limit would look written.
bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush();
}

// -1 stands for an unreadable file as well as for text that is no number, such as the "max" of an
// unlimited cgroup v2 group.
qint64 numberIn(const QString &path)
{
    bool ok = false;
    const qint64 value = readFile(path).trimmed().toLongLong(&ok);
    return ok ? value : -1;
}

// The value after key in a file of "key value" lines; -1 when it is not there.
qint64 keyedIn(const QString &path, const QByteArray &key)
{
    for (const QByteArray &line : readFile(path).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 2 && fields[0] == key)
            return fields[1].toLongLong();
    }
    return -1;
}

// Fills count bytes of the pattern from an offset on a whole entry.
void fillCounter(char *out, qint64 entry, qint64 entries)
{
    char text[32];
    // The remainder keeps the number at nine digits, so the text fills exactly one entry. Later
    // entries are counted up in place instead of formatted: "000000199 " turns its two nines to
    // zeros and the 1 into 2, giving "000000200 ". After 999999999 all digits fall back to zero,
    // which agrees with the remainder.
    std::snprintf(text, sizeof text, "%09lld ", static_cast<long long>(entry % 1000000000));
    for (qint64 e = 0; e < entries; ++e) {
        std::memcpy(out + e * kEntry, text, kEntry);
        for (int digit = 8; digit >= 0; --digit) {
            if (text[digit] != '9') {
                ++text[digit];
                break;
            }
            text[digit] = '0';
        }
    }
}

} // namespace

// Builds the whole entries that cover the range, then cuts it out. Offset 25 with count 10 gives
// first 2 and last 4, so 20 bytes are made and 10 are taken from position 5: "0002 00000".
QByteArray CounterBytes(qint64 offset, qint64 count)
{
    const qint64 first = offset / kEntry;
    const qint64 last = (offset + count + kEntry - 1) / kEntry;
    QByteArray whole((last - first) * kEntry, Qt::Uninitialized);
    fillCounter(whole.data(), first, last - first);
    return whole.mid(offset - first * kEntry, count);
}

// Looks for the first complete entry, works out the start from its number, and then compares the
// whole piece with the pattern there. In "42 000000043 0000" the entry stands at 3, so the piece
// starts at 43 * 10 - 3 = 427. A piece too short to hold a complete entry gives -1.
qint64 CounterOffset(QByteArrayView piece)
{
    for (qsizetype at = 0; at + kEntry <= piece.size(); ++at) {
        if (at > 0 && piece[at - 1] != ' ')
            continue;
        const QByteArrayView entry = piece.sliced(at, kEntry);
        if (entry[9] != ' ' || !std::all_of(entry.begin(), entry.begin() + 9, [](char c) {
                return c >= '0' && c <= '9';
            }))
            continue;
        const qint64 offset = entry.first(9).toLongLong() * kEntry - at;
        if (offset >= 0 && CounterBytes(offset, piece.size()) == piece)
            return offset;
        // Only the first complete entry is tried: if the piece does not match around it, there is
        // a gap or foreign text in it, and no later entry could make the whole match.
        return -1;
    }
    return -1;
}

MemoryCgroup::MemoryCgroup(qint64 limit)
    : m_limit(limit)
{
    QString v1Path;
    QString v2Path;
    // Lines read "id:controllers:path"; the v2 hierarchy is the one with id 0 and no controllers.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/cgroup")).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        if (fields[0] == "0" && fields[1].isEmpty())
            v2Path = QString::fromLocal8Bit(fields[2]);
        else if (fields[1].split(',').contains("memory"))
            v1Path = QString::fromLocal8Bit(fields[2]);
    }
    QString v1Mount;
    QString v1Root;
    QString v2Mount;
    // The number of optional fields before the "-" varies, so the type and the options are found
    // relative to it, while the root and the mount point have fixed places.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 5 || fields.size() < dash + 4)
            continue;
        if (fields[dash + 1] == "cgroup" && fields[dash + 3].split(',').contains("memory")) {
            v1Root = QString::fromLocal8Bit(fields[3]);
            v1Mount = QString::fromLocal8Bit(fields[4]);
        } else if (fields[dash + 1] == "cgroup2") {
            v2Mount = QString::fromLocal8Bit(fields[4]);
        }
    }
    QStringList tried;
    if (!v1Mount.isEmpty() && !v1Path.isEmpty()) {
        // The mount may show only a subtree of the hierarchy, as in a container. With root "/a"
        // and path "/a/b" the group is "/b" below the mount point; a path outside the root falls
        // back to the mount point itself.
        const QString own = v1Root == QLatin1String("/") ? v1Path
            : v1Path.startsWith(v1Root)                  ? v1Path.mid(v1Root.size())
                                                         : QString();
        if (make(v1Mount + own))
            return;
        tried << m_failure;
    }
    if (!v2Mount.isEmpty()) {
        const QByteArray controllers
            = readFile(v2Mount + QStringLiteral("/cgroup.subtree_control"));
        if (controllers.split(' ').contains("memory") || controllers.contains("memory")) {
            // Set before make(), which picks the names of the control files by it.
            m_v2 = true;
            if (make(v2Mount))
                return;
            tried << m_failure;
        } else {
            tried << QStringLiteral("cgroup v2 at %1 hands no memory controller down").arg(v2Mount);
        }
    }
    if (tried.isEmpty())
        tried << QStringLiteral("no memory cgroup file system is mounted");
    m_failure = tried.join(QStringLiteral("; "));
}

bool MemoryCgroup::make(const QString &parent)
{
    static int made = 0;
    const QString dir
        = QStringLiteral("%1/tcpcom-memory-%2-%3").arg(parent).arg(::getpid()).arg(++made);
    if (::mkdir(QFile::encodeName(dir).constData(), 0755) != 0) {
        m_failure = QStringLiteral("cannot make %1: %2")
                        .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray limit = QByteArray::number(m_limit);
    // The limit is read back because the kernel rounds it down to whole pages. With 4096-byte
    // pages 10000000 would come back as 9998336 and count as a failure, so callers need a limit
    // that is a multiple of the page size.
    bool set = false;
    if (m_v2) {
        // The result is ignored: the file is missing where the kernel does not account swap.
        writeFile(dir + QStringLiteral("/memory.swap.max"), "0");
        set = writeFile(dir + QStringLiteral("/memory.max"), limit)
            && numberIn(dir + QStringLiteral("/memory.max")) == m_limit;
    } else {
        // The memory limit has to come first, since the kernel refuses a combined memory and swap
        // limit below it.
        set = writeFile(dir + QStringLiteral("/memory.limit_in_bytes"), limit)
            && numberIn(dir + QStringLiteral("/memory.limit_in_bytes")) == m_limit;
        // Where swap is counted, none beyond the limit.
        writeFile(dir + QStringLiteral("/memory.memsw.limit_in_bytes"), limit);
    }
    if (!set) {
        // m_dir is still empty here, so the destructor would not remove this directory.
        QDir().rmdir(dir);
        m_failure = QStringLiteral("cannot set a limit in %1").arg(dir);
        return false;
    }
    m_dir = dir;
    return true;
}

// The kernel removes a group only once no process is left in it, so the processes must have ended
// before this runs.
MemoryCgroup::~MemoryCgroup()
{
    if (!m_dir.isEmpty())
        QDir().rmdir(m_dir);
}

QString MemoryCgroup::usageFile() const
{
    return m_dir
        + (m_v2 ? QStringLiteral("/memory.current") : QStringLiteral("/memory.usage_in_bytes"));
}

qint64 MemoryCgroup::usage() const
{
    return numberIn(usageFile());
}

qint64 MemoryCgroup::peak() const
{
    return numberIn(m_dir
        + (m_v2 ? QStringLiteral("/memory.peak") : QStringLiteral("/memory.max_usage_in_bytes")));
}

// A missing file or key becomes 0, so 0 can also mean that the kernel does not say.
qint64 MemoryCgroup::oomKills() const
{
    const qint64 kills = keyedIn(
        m_dir + (m_v2 ? QStringLiteral("/memory.events") : QStringLiteral("/memory.oom_control")),
        "oom_kill");
    return std::max<qint64>(kills, 0);
}

Flood::Flood(Link link, qint64 offer)
    : m_link(link)
    , m_offer(offer)
{
    if (link == Serial) {
        SerialPty pty;
        if (!pty.isValid())
            return;
        m_target = pty.slavePath();
        // Without the release, pty would close the master when it goes out of scope. The
        // descriptor is already non-blocking, as run() needs it.
        m_fd = pty.release();
        return;
    }
    m_fd = ::socket(
        AF_INET, (link == Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname() reads it back for
    // m_target. On a failure m_target stays empty, which is what isValid() tests.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || (link == Tcp && ::listen(m_fd, 1) != 0)
        || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return;
    m_target = QString::number(ntohs(local.sin_port));
}

Flood::~Flood()
{
    stop();
    if (m_peer >= 0)
        ::close(m_peer);
    if (m_fd >= 0)
        ::close(m_fd);
}

// To be called once: m_stopping is never reset, and assigning over a running thread would end the
// program. The time is set first so that msSinceProgress() counts from here.
void Flood::start()
{
    m_lastProgressMs = nowMs();
    m_thread = std::thread([this] { run(); });
}

// May be called again, as the destructor does after RunFlood. The thread's polls last at most 100
// ms, so the join is short. Only after it may the descriptors be closed.
void Flood::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

qint64 Flood::msSinceProgress() const
{
    return nowMs() - m_lastProgressMs.load();
}

void Flood::run()
{
    // The tool first: its connection, or its first datagram, which says where it is.
    int fd = m_fd;
    // A serial link has nobody to wait for, as the pty master can be written to at once.
    while (!m_stopping && m_link != Serial) {
        pollfd watched {m_fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        if (m_link == Tcp) {
            m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (m_peer < 0)
                continue;
            fd = m_peer;
            break;
        }
        sockaddr_in from {};
        socklen_t length = sizeof from;
        char ignored[64];
        if (::recvfrom(
                m_fd, ignored, sizeof ignored, 0, reinterpret_cast<sockaddr *>(&from), &length)
            < 0)
            continue;
        // The port is enough, because both ends are on the loopback address.
        m_udpTool = ntohs(from.sin_port);
        break;
    }
    // A million bytes of the pattern at a time, a thousand per datagram.
    constexpr qint64 kPiece = 1000000;
    // A datagram is a hundred whole entries and divides kPiece evenly, so a lost one leaves a gap
    // of whole entries.
    constexpr qint64 kDatagram = 1000;
    QByteArray piece(kPiece, Qt::Uninitialized);
    qint64 pieceAt = -1;
    while (!m_stopping && m_written < m_offer) {
        const qint64 at = m_written;
        if (pieceAt < 0 || at >= pieceAt + kPiece) {
            // At offset 2345678 the piece starts at 2000000, with entry 200000, and 654322 bytes
            // of it remain. A partial send just moves on within the piece, which is refilled only
            // when used up.
            pieceAt = at - at % kPiece;
            fillCounter(piece.data(), pieceAt / kEntry, kPiece / kEntry);
        }
        const qint64 size
            = std::min({m_offer - at, pieceAt + kPiece - at, m_link == Udp ? kDatagram : kPiece});
        const char *bytes = piece.constData() + (at - pieceAt);
        ssize_t sent = -1;
        if (m_link == Udp) {
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(m_udpTool);
            sent = ::sendto(
                fd, bytes, size_t(size), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        } else if (m_link == Tcp) {
            // MSG_NOSIGNAL turns a closed connection into an error; otherwise SIGPIPE would end
            // the test process.
            sent = ::send(fd, bytes, size_t(size), MSG_NOSIGNAL);
        } else {
            sent = ::write(fd, bytes, size_t(size));
        }
        if (sent > 0) {
            // Counts what the kernel accepted, which may be ahead of what the window has read.
            m_written += sent;
            m_lastProgressMs = nowMs();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS)
            return; // the tool has gone
        // The link is full. The short timeout lets the loop notice m_stopping even if it never
        // drains.
        pollfd watched {fd, POLLOUT, 0};
        ::poll(&watched, 1, 20);
    }
}

namespace {

// Lines from the window's process; a failure box may come between any two.
class WindowLines
{
public:
    WindowLines(QProcess &process, FloodOutcome &outcome)
        : m_process(process)
        , m_outcome(outcome)
    {
    }

    // The fields of the next line with the tag; empty when the time is up or the process ended.
    QList<QByteArray> waitFor(const QByteArray &tag, int timeoutMs)
    {
        // Lines with other tags are dropped, so replies must be awaited in the order they are
        // sent. Boxes are recorded whichever tag is awaited. Buffered lines are read before the
        // process state is checked, so the last words of a process that ended still count.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                QList<QByteArray> fields = line.split(' ');
                if (fields[0] == "box") {
                    if (m_outcome.usageAtBox < 0)
                        m_outcome.usageAtBox = fields.value(1).toLongLong();
                    // The text follows the number: in "box 1234 Out of memory" the search from 4
                    // finds the space at 8, and the text starts at 9.
                    m_outcome.boxes << QString::fromUtf8(line.mid(line.indexOf(' ', 4) + 1));
                }
                if (fields[0] == tag)
                    return fields;
            }
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return {};
            m_process.waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
        }
    }

    void send(const QByteArray &command) { m_process.write(command + '\n'); }

private:
    QProcess &m_process;
    FloodOutcome &m_outcome;
};

// The link's bytes in what a view shows: as they are, or read back from hex text.
QByteArray linkBytes(const QByteArray &shown, bool hex)
{
    // fromHex() skips characters that are not hex digits, such as the spaces between bytes.
    return hex ? QByteArray::fromHex(shown) : shown;
}

} // namespace

FloodOutcome RunFlood(
    Flood::Link link, bool hex, qint64 limit, qint64 offer, qint64 leave, bool withBudget)
{
    FloodOutcome out;
    out.limit = limit;
    // Declared before the window's process so that it is destroyed after it; the group can be
    // removed only when empty.
    MemoryCgroup cgroup(limit);
    if (!cgroup.isValid()) {
        out.skipped = cgroup.failure();
        return out;
    }
    Flood flood(link, offer);
    if (!flood.isValid()) {
        out.failure = QStringLiteral("no peer");
        return out;
    }

    // In the order of Flood::Link, which indexes it.
    static const char *const kLinks[] = {"tcp", "serial", "udp"};
    QProcess window;
    window.setProgram(QStringLiteral(LIMITED_WINDOW));
    window.setArguments({cgroup.usageFile(), QLatin1String(kLinks[link]), flood.target(),
        hex ? QStringLiteral("1") : QStringLiteral("0"), QString::number(leave),
        withBudget ? QStringLiteral("budget") : QStringLiteral("blind")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Freed memory that AddressSanitizer holds back is memory the budget cannot see coming.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        (asan.isEmpty() ? QString() : asan + ':') + QStringLiteral("quarantine_size_mb=16"));
    window.setProcessEnvironment(environment);
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Into the group before the program runs, so that all of its memory is charged there.
    const QByteArray procs = QFile::encodeName(cgroup.procsFile());
    // Runs between fork and exec, where allocating could deadlock. So the path is encoded
    // beforehand and the id is turned into text by hand: 4321 yields the digits 1, 2, 3, 4, which
    // are then reversed.
    window.setChildProcessModifier([procs] {
        const int fd = ::open(procs.constData(), O_WRONLY);
        char digits[16];
        int length = 0;
        for (pid_t pid = ::getpid(); pid > 0; pid /= 10)
            digits[length++] = char('0' + pid % 10);
        char text[16];
        for (int i = 0; i < length; ++i)
            text[i] = digits[length - 1 - i];
        // Ending here keeps the program from running outside the limit; the caller then sees a
        // window that never got ready.
        if (fd < 0 || ::write(fd, text, size_t(length)) != length)
            ::_exit(97);
        ::close(fd);
    });
    window.start();
    WindowLines lines(window, out);
    // Fills in how the process ended, while the cgroup still exists to be asked. A window killed
    // by this function also counts as killed; oomKills tells the kernel's kills apart.
    const auto ended = [&] {
        window.waitForFinished(10000);
        out.killed = window.exitStatus() == QProcess::CrashExit;
        out.signal = out.killed ? window.exitCode() : 0;
        out.oomKills = cgroup.oomKills();
    };

    const QList<QByteArray> ready = lines.waitFor("ready", 120000);
    if (ready.isEmpty()) {
        out.failure = QStringLiteral("the window did not start");
        ended();
        return out;
    }
    const qint64 prefill = ready.value(1).toLongLong();
    flood.start();
    QElapsedTimer clock;
    clock.start();
    // Empty also when the window died early, so secondsToBox can be far below the timeout.
    if (lines.waitFor("box", 300000).isEmpty()) {
        out.failure = QStringLiteral("no box");
        out.secondsToBox = clock.elapsed() / 1000.0;
        out.written = flood.written();
        out.offered = flood.offered();
        out.peak = cgroup.peak();
        flood.stop();
        window.kill();
        ended();
        return out;
    }
    out.secondsToBox = clock.elapsed() / 1000.0;
    // The peer is held back: its sends wait. A datagram sender never waits; the kernel drops
    // what the socket cannot hold.
    QDeadlineTimer held(30000);
    // Waits for a full second without progress. An offer sent to its end stops progress too, so
    // peerHeld speaks of a held peer only while written is below offered.
    while (link != Flood::Udp && !held.hasExpired() && flood.msSinceProgress() < 1000)
        QThread::msleep(50);
    out.peerHeld = link != Flood::Udp && flood.msSinceProgress() >= 1000;
    out.written = flood.written();
    out.offered = flood.offered();

    // What the window still does after the box: a screenful copied, the window repainted.
    lines.send("work");
    const QList<QByteArray> worked = lines.waitFor("worked", 30000);
    out.usageAfterWork = worked.value(1, "-1").toLongLong();

    lines.send("clear");
    const QList<QByteArray> tail = lines.waitFor("tail", 30000);
    if (tail.size() == 3) {
        const qint64 shown = tail[1].toLongLong() - prefill;
        // Hex text takes three characters per byte, two digits and a separator, so 300 characters
        // are 100 bytes. The prefill was subtracted first, as it did not come over the link.
        out.shownBefore = hex ? shown / 3 : shown;
        // The tail must be the pattern just before shownBefore: with 5000 bytes shown and a tail
        // of 100, it is compared from offset 4900. A tail longer than shownBefore would reach into
        // the prefill and is not compared.
        const QByteArray last = linkBytes(QByteArray::fromHex(tail[2]), hex);
        // Datagrams the kernel dropped leave holes in the pattern; streams have none.
        if (link != Flood::Udp && out.shownBefore >= last.size()
            && CounterBytes(out.shownBefore - last.size(), last.size()) != last)
            out.failure = QStringLiteral("what was shown before the clear is not the pattern");
    }
    // The head is asked for only after this, so that it comes from the emptied view.
    lines.waitFor("cleared", 30000);
    lines.send(hex ? "head 300" : "head 100");
    const QList<QByteArray> head = lines.waitFor("head", 60000);
    if (head.size() == 3 && head[1].toLongLong() > 0) {
        out.resumed = true;
        // Stays -1 when the head is not one unbroken piece of the pattern, although resumed is
        // true.
        out.resumedAt = CounterOffset(linkBytes(QByteArray::fromHex(head[2]), hex));
    }
    out.peak = cgroup.peak();
    flood.stop();
    lines.send("quit");
    if (!window.waitForFinished(20000))
        window.kill();
    ended();
    return out;
}
