#include "net/udplistener.h"

#include "io/readerqueue.h"

#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Larger than any IPv4 datagram (65507 bytes of data), so that no datagram is ever cut.
constexpr size_t kReadBufferSize = 65536;
// Datagrams read in one go, so that the queue's lock is taken once per batch, not once per
// datagram.
constexpr int kBatchSize = 64;
// The longest wait before a stop request is looked at again, should its wake-up go astray.
constexpr int kStopCheckMs = 1000;

} // namespace

UdpListener::UdpListener(int socket, ReaderQueue *queue)
    : m_socket(socket)
    , m_queue(queue)
{
    m_wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeEvent < 0)
        throw std::system_error(errno, std::generic_category());
    try {
        m_thread = std::thread(&UdpListener::run, this);
    } catch (...) {
        ::close(m_wakeEvent);
        throw;
    }
}

UdpListener::~UdpListener()
{
    m_stopping = true;
    wake();
    m_thread.join();
    ::close(m_wakeEvent);
}

void UdpListener::wake()
{
    ::eventfd_write(m_wakeEvent, 1);
}

void UdpListener::run()
{
    std::vector<char> buffer(kReadBufferSize);
    std::deque<QByteArray> batch;
    while (!m_stopping) {
        // Without room the socket is not watched: the system holds, and in the end drops,
        // what comes until the queue wakes us.
        pollfd watched[2] = {{m_wakeEvent, POLLIN, 0}, {m_socket, POLLIN, 0}};
        const nfds_t count = m_queue->hasRoom() ? 2 : 1;
        if (::poll(watched, count, kStopCheckMs) <= 0)
            continue; // timed out or interrupted: look at the stop request again
        if (watched[0].revents != 0) {
            eventfd_t ignored;
            ::eventfd_read(m_wakeEvent, &ignored);
        }
        if (count < 2 || watched[1].revents == 0)
            continue;
        for (int i = 0; i < kBatchSize; ++i) {
            const ssize_t size = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Nothing more waiting, or a receive error, which is dropped: back to the wait.
            if (size < 0)
                break;
            batch.emplace_back(buffer.data(), qsizetype(size));
        }
        m_queue->append(batch);
    }
}
