#pragma once

#include "io/readerthread.h"
#include "net/socketcalls.h"

#include <QByteArray>
#include <deque>
#include <vector>

class ReaderQueue;

// Reads a bound datagram socket in a thread of its own, as fast as datagrams arrive, into a
// reader queue that the user-interface thread empties. Reading does not wait for the window:
// the system's socket buffer is small, and a window busy for a moment would otherwise lose
// datagrams. While the queue is full, or memory is short, the thread stops reading and the
// system's own buffer takes over; wake() after the queue has room again.
class UdpListener
{
public:
    // Starts reading socket, which stays owned by the caller and must outlive the listener, as
    // must the queue. Throws std::system_error when the thread cannot start.
    UdpListener(SocketHandle socket, ReaderQueue *queue);
    // Stops the thread and waits for it; nothing is queued afterwards.
    ~UdpListener();

    UdpListener(const UdpListener &) = delete;
    UdpListener &operator=(const UdpListener &) = delete;

    // Makes the thread look at the queue and the socket again.
    void wake() { m_thread.wake(); }

private:
    void run();
    void readBatch(bool mayRead);

    const SocketHandle m_socket;
    ReaderQueue *const m_queue;
    std::vector<char> m_buffer;
    // The size of a datagram in m_buffer that found no memory yet, or -1.
    qsizetype m_held = -1;
    // Datagrams read and not queued yet, in order.
    std::deque<QByteArray> m_batch;
    ReaderThread m_thread;
};
