/*
 * Starts, stops and joins the reader's thread.
 */
#include "io/readerthread.h"

void ReaderThread::start(std::function<void()> body)
{
    m_stopping.store(false, std::memory_order_release);
    m_thread = std::thread(std::move(body));
}

void ReaderThread::stop()
{
    // Set before the wake, so that the woken body finds stopping() true.
    m_stopping.store(true, std::memory_order_release);
    wake();
}

void ReaderThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}
