#include "net/customwinsocket.h"

#include "base/eventguard.h"
#include "io/largebytes.h"
#include "io/memorybudget.h"
#include "net/socketcalls.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

using namespace SocketCalls;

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
    QueuedTail(SocketHandle fd, WriteQueue queue, QObject *parent)
        : QObject(parent)
        , m_fd(fd)
        , m_queue(std::move(queue))
        , m_notifier(fd, QSocketNotifier::Write)
        , m_stallMs(g_tailStallMs.load(std::memory_order_relaxed))
        , m_left(left())
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &QueuedTail::writable);
        connect(&m_stallCheck, &QTimer::timeout, this, &QueuedTail::checkProgress);
        // Windows tells a new watcher of writability only after a write that the system
        // refused; so the tail writes once from the event loop without waiting to be told.
        QTimer::singleShot(0, this, &QueuedTail::writable);
        // Looked at a few times within the limit, so that the tail ends soon after it.
        m_stallCheck.start(std::max(1, m_stallMs / 8));
        m_sinceProgress.start();
    }
    ~QueuedTail() override
    {
        m_notifier.setEnabled(false);
        SocketCalls::close(m_fd);
    }

private:
    void writable()
    {
        if (m_queue.writeTo(m_fd, WriteQueue::Target::Socket, kWriteSlice) != 0
            || m_queue.isEmpty())
            end();
    }
    // What the peer has not taken yet: queued here, or sent and not acknowledged.
    qint64 left() const { return m_queue.readyBytes() + bytesUnacknowledged(m_fd); }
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

    SocketHandle m_fd;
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

void TCustomWinSocket::watch(SocketHandle fd)
{
    m_fd = fd;
    m_unanswered = false;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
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
    // While the attempt runs, its failure may show as readability alone (Windows reports a
    // refused attempt either way); it is looked at as writability is.
    if (m_readNotifier)
        m_readNotifier->setEnabled(
            isConnecting() || (isConnected() && !m_announcing && !m_unanswered));
    // Writability is only of interest while the attempt runs or bytes wait; otherwise the
    // notifier would fire on every pass of the event loop. Bytes still being converted wake
    // this up once they come.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(isConnecting() || (isConnected() && m_queue.hasReady()));
}

void TCustomWinSocket::connectToHost(const QHostAddress &address, quint16 port)
{
    close();
    const SocketHandle fd = openStream();
    if (fd == kNoSocket) {
        const int error = lastError();
        if (onEnded)
            onEnded();
        throw WindowsSocketError(error, "socket");
    }
    // The outcome of an attempt under way shows as writability; even one that succeeds at
    // once is announced from the event loop that way, as every outcome of an attempt is. The
    // socket is watched before the attempt starts: Windows tells of an outcome only to a
    // watcher that was there when it came.
    m_state = State::Connecting;
    watch(fd);
    if (const int error = startConnect(fd, address.toIPv4Address(), port)) {
        abandon();
        if (onEnded)
            onEnded();
        throw WindowsSocketError(error, "connect");
    }
}

bool TCustomWinSocket::adopt(qintptr descriptor)
{
    close();
    // The descriptor is ours from here on, however adopting ends: closed when it fails, and
    // by the destructor when something throws.
    m_fd = descriptor;
    if (!setNonBlocking(m_fd)) {
        abandon();
        return false;
    }
    const QString peer = peerOf(m_fd);
    if (peer.isEmpty()) {
        abandon();
        return false;
    }
    m_state = State::Connected;
    m_peer = peer;
    watch(m_fd);
    return true;
}

void TCustomWinSocket::established()
{
    m_state = State::Connected;
    m_peer = peerOf(m_fd);
    updateNotifiers();
    if (onConnected)
        onConnected();
}

bool TCustomWinSocket::SendBytes(WriteQueue data)
{
    if (!isConnected() || data.isEmpty())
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
    if (!isConnected() || data.isEmpty())
        return 0;
    return SendBytes(WriteQueue(BytePiece(data.toByteArray()))) ? int(data.size()) : 0;
}

QByteArray TCustomWinSocket::ReceiveAllBytes()
{
    if (!isConnected())
        return {};
    m_taken = true;
    if (m_unanswered) {
        m_unanswered = false;
        updateNotifiers();
    }
    const qint64 waiting = bytesWaiting(m_fd);
    const qsizetype room = kLargestTake - m_pending.size();
    const qsizetype size
        = m_pending.size() + qsizetype(std::clamp<qint64>(waiting, kSmallestTake, room));
    if (!MemoryBudget::fits(size))
        throw std::bad_alloc();
    QByteArray bytes(size, Qt::Uninitialized);
    std::memcpy(bytes.data(), m_pending.constData(), size_t(m_pending.size()));
    qsizetype got = m_pending.size();
    m_pending.clear();
    while (got < bytes.size()) {
        const qint64 n = receive(m_fd, bytes.data() + got, bytes.size() - got);
        if (n > 0) {
            got += qsizetype(n);
            continue;
        }
        const int error = n < 0 ? lastError() : 0;
        // The end of the stream is seen from the event loop, after these bytes are shown.
        if (n == 0 || wouldBlock(error))
            break;
        if (interrupted(error))
            continue;
        if (endsStream(error)) {
            m_streamError = error;
            break;
        }
        fail(TErrorEvent::eeReceive, error, true);
        return {};
    }
    bytes.truncate(got);
    return bytes;
}

void TCustomWinSocket::readable()
{
    if (isConnecting()) {
        attemptEnded();
        return;
    }
    if (!isConnected())
        return;
    if (m_streamError != 0) {
        // A reset is a failure, not a close: report it, then end the connection all the same,
        // so that nothing keeps showing a link that is gone.
        fail(TErrorEvent::eeDisconnect, std::exchange(m_streamError, 0), true);
        return;
    }
    if (bytesWaiting(m_fd) > 0 || !m_pending.isEmpty()) {
        announceRead();
        return;
    }
    // Readable with nothing to read: the stream has ended, in an orderly way or with an
    // error, unless a byte raced in after the look.
    char c = 0;
    const qint64 n = receive(m_fd, &c, 1);
    const int error = n < 0 ? lastError() : 0;
    if (n == 1) {
        m_pending.append(c);
        announceRead();
    } else if (n == 0) {
        disconnectWithEvent();
    } else if (!wouldBlock(error) && !interrupted(error)) {
        fail(TErrorEvent::eeDisconnect, error, true);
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
            if (!socket->m_taken && socket->isConnected())
                socket->m_unanswered = true;
            socket->updateNotifiers();
        }
    } settle {this};
    if (onRead)
        onRead();
}

void TCustomWinSocket::attemptEnded()
{
    if (const int error = pendingError(m_fd)) {
        // The attempt is over; nothing follows the report.
        abandon();
        fail(TErrorEvent::eeConnect, error, false);
        return;
    }
    // Woken before the attempt has an outcome: the peer is not known yet.
    if (peerOf(m_fd).isEmpty())
        return;
    established();
}

void TCustomWinSocket::writable()
{
    if (isConnecting()) {
        attemptEnded();
        return;
    }
    if (!isConnected())
        return;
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
    if (endsConnection && isConnected()) {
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
    if (!isConnected())
        return;
    if (onEnded)
        onEnded();
    close();
}

void TCustomWinSocket::close()
{
    if (isConnected())
        m_queue.dropUnfinished();
    if (isConnected() && !m_queue.isEmpty()) {
        // Let what was handed over leave first; the descriptor closes once it is done.
        // Without the memory for that, it is dropped, as when the connection fails, and the
        // descriptor closes here.
        // Windows lets a socket have one notifier of each kind: the tail's replaces ours.
        releaseNotifiers();
        try {
            new QueuedTail(m_fd, std::move(m_queue), parent() ? parent() : this);
            m_fd = kNoSocket;
        } catch (const std::bad_alloc &) {
        }
    }
    abandon();
}

void TCustomWinSocket::abandon()
{
    releaseNotifiers();
    SocketCalls::close(std::exchange(m_fd, kNoSocket));
    m_state = State::Unconnected;
    m_peer.clear();
    m_pending.clear();
    m_streamError = 0;
    m_queue.clear();
}

void TCustomWinSocket::releaseNotifiers()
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
}
