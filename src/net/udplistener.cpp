#include "net/udplistener.h"

#include "io/readerqueue.h"

#include <new>

namespace {

// Larger than any IPv4 datagram (65507 bytes of data), so that no datagram is ever cut.
constexpr size_t kReadBufferSize = 65536;
// Datagrams read in one go, so that the queue's lock is taken once per batch, not once per
// datagram.
constexpr int kBatchSize = 64;

} // namespace

UdpListener::UdpListener(SocketHandle socket, ReaderQueue *queue)
    : m_socket(socket)
    , m_queue(queue)
    , m_buffer(kReadBufferSize)
{
    m_thread.start([this] { run(); });
}

UdpListener::~UdpListener()
{
    m_thread.stop();
    m_thread.join();
}

void UdpListener::run()
{
    while (!m_thread.stopping()) {
        // Without room the socket is not watched: the system holds, and in the end drops,
        // what comes until the queue wakes us. A datagram that found no memory waits for it
        // before anything more is read.
        const bool mayRead = m_held < 0 && m_batch.empty() && m_queue->hasRoom();
        const ReaderThread::Ready ready = m_thread.waitForSocket(m_socket, mayRead);
        // A wait that fails for good would fail again at once: reading ends here, as the
        // serial worker's does, rather than spin a core until the link is closed.
        if (ready.failed)
            return;
        if (!ready.signalled && m_held < 0 && m_batch.empty())
            continue;
        try {
            readBatch(mayRead && ready.signalled);
        } catch (const std::bad_alloc &) {
            // What was read stays with us, to be queued once memory is back.
            m_queue->memoryShort();
        }
    }
}

void UdpListener::readBatch(bool mayRead)
{
    for (int i = 0; i < kBatchSize; ++i) {
        if (m_held < 0) {
            if (!mayRead)
                break;
            const qint64 size
                = SocketCalls::receiveDatagram(m_socket, m_buffer.data(), qint64(m_buffer.size()));
            // Nothing more waiting, or a receive error, which is dropped: back to the wait.
            if (size < 0)
                break;
            m_held = qsizetype(size);
        }
        if (!m_queue->memoryFor(m_held + ReaderQueue::kChunkCharge))
            break;
        m_batch.emplace_back(m_buffer.data(), m_held);
        m_held = -1;
    }
    m_queue->append(m_batch);
}
