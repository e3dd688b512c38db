#pragma once

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Reads a bound datagram socket in a thread of its own, as fast as datagrams arrive, into a
// queue that the user-interface thread empties. Reading does not wait for the window: the
// system's socket buffer is small, and a window busy for a moment would otherwise lose
// datagrams. The queue is bounded; once it is full the thread stops reading until there is
// room again, and the system's own buffer takes over.
class UdpListener
{
public:
    // Starts reading socket, which stays owned by the caller and must outlive the listener.
    // wake is called on the listener thread when datagrams are waiting and no earlier call is
    // still unanswered by takeWaiting. Throws EIdSocketError when the thread cannot start.
    UdpListener(int socket, std::function<void()> wake);
    // Stops the thread and waits for it; wake is not called afterwards.
    ~UdpListener();

    UdpListener(const UdpListener &) = delete;
    UdpListener &operator=(const UdpListener &) = delete;

    // Moves every waiting datagram, in order of arrival, to the end of out.
    void takeWaiting(std::deque<QByteArray> &out);

private:
    void run();
    bool waitForRoom();
    void queue(std::deque<QByteArray> &batch, qsizetype batchBytes);

    const int m_socket;
    int m_stopEvent = -1;
    std::function<void()> m_wake;

    std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<QByteArray> m_queue;
    qsizetype m_queuedBytes = 0;
    bool m_wakePending = false;
    bool m_stopping = false;

    std::thread m_thread;
};
