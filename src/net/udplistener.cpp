#include "net/udplistener.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Larger than any IPv4 datagram (65507 bytes of data), so that no datagram is ever cut.
constexpr size_t kReadBufferSize = 65536;
// What the queue may hold before reading pauses: the data plus a charge per datagram for its
// bookkeeping, so that a flood of empty datagrams is bounded too.
constexpr qsizetype kQueueLimit = 64 * 1024 * 1024;
constexpr qsizetype kDatagramCharge = 64;
// Datagrams read in one go, so that the lock is taken once per batch, not once per datagram.
constexpr int kBatchSize = 64;
// The longest wait before a stop request is looked at again, should its wake-up go astray.
constexpr int kStopCheckMs = 1000;

} // namespace

UdpListener::UdpListener(int socket, std::function<void()> wake)
    : m_socket(socket)
    , m_wake(std::move(wake))
{
    m_stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0)
        throw std::system_error(errno, std::generic_category());
    try {
        m_thread = std::thread(&UdpListener::run, this);
    } catch (...) {
        ::close(m_stopEvent);
        throw;
    }
}

UdpListener::~UdpListener()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_room.notify_all();
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopEvent, &one, sizeof one);
    m_thread.join();
    ::close(m_stopEvent);
}

void UdpListener::takeWaiting(std::deque<QByteArray> &out)
{
    std::lock_guard lock(m_mutex);
    m_wakePending = false;
    if (out.empty()) {
        out.swap(m_queue);
    } else {
        for (QByteArray &datagram : m_queue)
            out.push_back(std::move(datagram));
        m_queue.clear();
    }
    m_queuedBytes = 0;
    m_room.notify_all();
}

void UdpListener::run()
{
    std::vector<char> buffer(kReadBufferSize);
    pollfd watched[2] = {{m_socket, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    std::deque<QByteArray> batch;
    while (waitForRoom()) {
        if (::poll(watched, 2, kStopCheckMs) <= 0)
            continue; // timed out or interrupted: look at the stop request again
        if (watched[1].revents != 0)
            break;
        qsizetype batchBytes = 0;
        for (int i = 0; i < kBatchSize; ++i) {
            const ssize_t size = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Nothing more waiting, or a receive error, which is dropped: back to the wait.
            if (size < 0)
                break;
            batch.emplace_back(buffer.data(), qsizetype(size));
            batchBytes += size + kDatagramCharge;
        }
        if (!batch.empty())
            queue(batch, batchBytes);
    }
}

bool UdpListener::waitForRoom()
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [this] { return m_stopping || m_queuedBytes < kQueueLimit; });
    return !m_stopping;
}

void UdpListener::queue(std::deque<QByteArray> &batch, qsizetype batchBytes)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        for (QByteArray &datagram : batch)
            m_queue.push_back(std::move(datagram));
        m_queuedBytes += batchBytes;
        wake = !m_wakePending;
        m_wakePending = true;
    }
    batch.clear();
    if (wake)
        m_wake();
}
