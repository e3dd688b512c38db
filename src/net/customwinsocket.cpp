#include "net/customwinsocket.h"

#include "base/eventguard.h"
#include "io/largebytes.h"
#include "io/memorybudget.h"
#include "net/socketcalls.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// A flood can pile up tens of megabytes in the system between two events; taking it in slices
// keeps each event short so the window stays responsive. The rest stays waiting and is
// announced again at once.
constexpr qsizetype kLargestTake = 1 << 20;
// Room for what arrives between asking how much waits and taking it.
constexpr qsizetype kSmallestTake = 4096;

// What one write event, or the click that hands bytes over, writes at most: a peer that
// reads as fast as the system sends must not keep the window writing for long.
constexpr qint64 kWriteSlice = qint64(4) << 20;

// A closed connection's queued bytes whose peer takes none for this long are dropped, and the
// descriptor closes: a peer that never reads must not keep them, nor the descriptor, for good.
std::atomic<int> g_tailStallMs {30000};

// What a closed connection still had queued, leaving as the peer reads; the descriptor closes
// once it is all gone, the connection fails, or the peer has taken nothing for a while.
class QueuedTail : public QObject
{
public:
    QueuedTail(int fd, WriteQueue queue, QObject *parent)
        : QObject(parent)
        , m_fd(fd)
        , m_queue(std::move(queue))
        , m_notifier(qintptr(fd), QSocketNotifier::Write)
        , m_stallMs(g_tailStallMs.load(std::memory_order_relaxed))
        , m_left(left())
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &QueuedTail::writable);
        connect(&m_stallCheck, &QTimer::timeout, this, &QueuedTail::checkProgress);
        // Looked at a few times within the limit, so that the tail ends soon after it.
        m_stallCheck.start(std::max(1, m_stallMs / 8));
        m_sinceProgress.start();
    }
    ~QueuedTail() override
    {
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }

private:
    void writable()
    {
        if (m_queue.writeTo(m_fd, WriteQueue::Target::Socket, kWriteSlice) != 0
            || m_queue.isEmpty())
            end();
    }
    // What the peer has not taken yet: queued here, or sent and not acknowledged.
    qint64 left() const
    {
        int unacknowledged = 0;
        if (::ioctl(m_fd, SIOCOUTQ, &unacknowledged) < 0)
            unacknowledged = 0;
        return m_queue.readyBytes() + unacknowledged;
    }
    void checkProgress()
    {
        const qint64 now = left();
        if (now < m_left) {
            m_left = now;
            m_sinceProgress.start();
        } else if (m_sinceProgress.hasExpired(m_stallMs)) {
            end();
        }
    }
    void end()
    {
        m_notifier.setEnabled(false);
        m_stallCheck.stop();
        deleteLater();
    }

    int m_fd;
    WriteQueue m_queue;
    QSocketNotifier m_notifier;
    QTimer m_stallCheck;
    const int m_stallMs;
    qint64 m_left;
    QElapsedTimer m_sinceProgress;
};

} // namespace

void TestHooks::setQueuedTailStallMs(int ms)
{
    g_tailStallMs.store(ms, std::memory_order_relaxed);
}

TCustomWinSocket::TCustomWinSocket(QObject *parent)
    : QObject(parent)
{
}

TCustomWinSocket::~TCustomWinSocket()
{
    abandon();
}

void TCustomWinSocket::watch(int fd)
{
    m_fd = fd;
    m_unanswered = false;
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
    // A failure raised while an event is delivered goes to the failure report; it never
    // crosses the event loop.
    connect(m_readNotifier, &QSocketNotifier::activated, this,
        [this] { Guarded([this] { readable(); }); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this,
        [this] { Guarded([this] { writable(); }); });
    updateNotifiers();
}

void TCustomWinSocket::updateNotifiers()
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_connected && !m_announcing && !m_unanswered);
    // Writability is only of interest while the attempt runs or bytes wait; otherwise the
    // notifier would fire on every pass of the event loop. Bytes still being converted wake
    // this up once they come.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_connected || m_queue.hasReady());
}

void TCustomWinSocket::connectToHost(const QHostAddress &address, quint16 port)
{
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (onEnded)
            onEnded();
        throw WindowsSocketError(error, "socket");
    }
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(address.toIPv4Address());
    // The outcome of an attempt under way shows as writability; even one that succeeds at
    // once is announced from the event loop that way, as every outcome of an attempt is.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) < 0
        && errno != EINPROGRESS && errno != EINTR) {
        const int error = errno;
        ::close(fd);
        if (onEnded)
            onEnded();
        throw WindowsSocketError(error, "connect");
    }
    watch(fd);
}

bool TCustomWinSocket::adopt(qintptr descriptor)
{
    close();
    // The descriptor is ours from here on, however adopting ends: closed when it fails, and
    // by the destructor when something throws.
    m_fd = int(descriptor);
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        abandon();
        return false;
    }
    const QString peer = peerOf(m_fd);
    if (peer.isEmpty()) {
        abandon();
        return false;
    }
    m_connected = true;
    m_peer = peer;
    watch(m_fd);
    return true;
}

void TCustomWinSocket::established()
{
    m_connected = true;
    m_peer = peerOf(m_fd);
    updateNotifiers();
    if (onConnected)
        onConnected();
}

bool TCustomWinSocket::SendBytes(WriteQueue data)
{
    if (!m_connected || data.isEmpty())
        return false;
    // Bytes already waiting go first; a new send joins them at the back.
    const bool first = m_queue.isEmpty();
    data.setWake([this] {
        // On the converter's thread: the rest is looked at from the event loop.
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { updateNotifiers(); }); }, Qt::QueuedConnection);
    });
    m_queue.append(std::move(data));
    if (first) {
        if (const int error = m_queue.writeTo(m_fd, WriteQueue::Target::Socket, kWriteSlice)) {
            fail(TErrorEvent::eeSend, error, true);
            return false;
        }
    }
    // What the system does not take now goes out as the peer reads: the bytes are never
    // dropped and the window never waits.
    updateNotifiers();
    return true;
}

int TCustomWinSocket::SendBytes(QByteArrayView data)
{
    if (!m_connected || data.isEmpty())
        return 0;
    return SendBytes(WriteQueue(BytePiece(data.toByteArray()))) ? int(data.size()) : 0;
}

QByteArray TCustomWinSocket::ReceiveAllBytes()
{
    if (!m_connected)
        return {};
    m_taken = true;
    if (m_unanswered) {
        m_unanswered = false;
        updateNotifiers();
    }
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) < 0)
        waiting = 0;
    const qsizetype room = kLargestTake - m_pending.size();
    const qsizetype size = m_pending.size() + std::clamp<qsizetype>(waiting, kSmallestTake, room);
    if (!MemoryBudget::fits(size))
        throw std::bad_alloc();
    QByteArray bytes(size, Qt::Uninitialized);
    std::memcpy(bytes.data(), m_pending.constData(), size_t(m_pending.size()));
    qsizetype got = m_pending.size();
    m_pending.clear();
    while (got < bytes.size()) {
        const ssize_t n = ::recv(m_fd, bytes.data() + got, size_t(bytes.size() - got), 0);
        if (n > 0) {
            got += n;
            continue;
        }
        // The end of the stream is seen from the event loop, after these bytes are shown.
        if (n == 0 || wouldBlock(errno))
            break;
        if (errno == EINTR)
            continue;
        if (endsStream(errno)) {
            m_streamError = errno;
            break;
        }
        fail(TErrorEvent::eeReceive, errno, true);
        return {};
    }
    bytes.truncate(got);
    return bytes;
}

void TCustomWinSocket::readable()
{
    if (!m_connected)
        return;
    if (m_streamError != 0) {
        // A reset is a failure, not a close: report it, then end the connection all the same,
        // so that nothing keeps showing a link that is gone.
        fail(TErrorEvent::eeDisconnect, std::exchange(m_streamError, 0), true);
        return;
    }
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) < 0)
        waiting = 0;
    if (waiting > 0 || !m_pending.isEmpty()) {
        announceRead();
        return;
    }
    // Readable with nothing to read: the stream has ended, in an orderly way or with an
    // error, unless a byte raced in after the look.
    char c = 0;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    if (n == 1) {
        m_pending.append(c);
        announceRead();
    } else if (n == 0) {
        disconnectWithEvent();
    } else if (!wouldBlock(errno) && errno != EINTR) {
        fail(TErrorEvent::eeDisconnect, errno, true);
    }
}

void TCustomWinSocket::announceRead()
{
    // A handler that runs an event loop of its own (a message box) gets no second read event
    // from inside it; the bytes wait in the system until it has returned. An announcement that
    // nobody takes up is not repeated until the bytes are taken, so that a window that leaves
    // them for later does not spin.
    m_announcing = true;
    m_taken = false;
    updateNotifiers();
    struct Settle
    {
        TCustomWinSocket *socket;
        ~Settle()
        {
            socket->m_announcing = false;
            if (!socket->m_taken && socket->m_connected)
                socket->m_unanswered = true;
            socket->updateNotifiers();
        }
    } settle {this};
    if (onRead)
        onRead();
}

void TCustomWinSocket::writable()
{
    if (!m_connected) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            error = errno;
        if (error != 0) {
            // The attempt is over; nothing follows the report.
            abandon();
            fail(TErrorEvent::eeConnect, error, false);
            return;
        }
        // Woken before the attempt has an outcome: the peer is not known yet.
        if (peerOf(m_fd).isEmpty())
            return;
        established();
        return;
    }
    if (const int error = m_queue.writeTo(m_fd, WriteQueue::Target::Socket, kWriteSlice)) {
        // The connection failed on its own, while sending queued bytes: it is gone.
        fail(TErrorEvent::eeDisconnect, error, true);
        return;
    }
    updateNotifiers();
}

void TCustomWinSocket::fail(TErrorEvent kind, int code, bool endsConnection)
{
    int errorCode = code;
    if (onError)
        onError(kind, errorCode);
    if (endsConnection && m_connected) {
        if (onEnded)
            onEnded();
        // The connection failed: nothing queued can reach the peer any more.
        abandon();
    }
    if (errorCode != 0)
        throw AsynchronousSocketError(errorCode);
}

void TCustomWinSocket::disconnectWithEvent()
{
    if (!m_connected)
        return;
    if (onEnded)
        onEnded();
    close();
}

void TCustomWinSocket::close()
{
    if (m_connected)
        m_queue.dropUnfinished();
    if (m_connected && !m_queue.isEmpty()) {
        // Let what was handed over leave first; the descriptor closes once it is done.
        // Without the memory for that, it is dropped, as when the connection fails, and the
        // descriptor closes here.
        try {
            new QueuedTail(m_fd, std::move(m_queue), parent() ? parent() : this);
            m_fd = -1;
        } catch (const std::bad_alloc &) {
        }
    }
    abandon();
}

void TCustomWinSocket::abandon()
{
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        if (!notifier)
            continue;
        // It may be delivering the event that ends the connection right now.
        notifier->setEnabled(false);
        notifier->disconnect(this);
        notifier->deleteLater();
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_connected = false;
    m_peer.clear();
    m_pending.clear();
    m_streamError = 0;
    m_queue.clear();
}
