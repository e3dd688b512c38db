#include "io/readerthread.h"

#include <algorithm>
#include <winsock2.h>
#include <windows.h>

ReaderThread::~ReaderThread()
{
    stop();
    join();
    if (m_socketEvent)
        ::WSACloseEvent(m_socketEvent);
}

ReaderThread::Ready ReaderThread::waitFor(void *const *handles, int count, unsigned long timeoutMs)
{
    HANDLE watched[9] = {HANDLE(m_wake.handle())};
    count = std::min(count, 8);
    for (int i = 0; i < count; ++i)
        watched[i + 1] = handles[i];
    Ready ready;
    const DWORD result = ::WaitForMultipleObjects(DWORD(count + 1), watched, FALSE, timeoutMs);
    if (result == WAIT_FAILED) {
        ready.failed = true;
        return ready;
    }
    if (result == WAIT_TIMEOUT)
        return ready;
    // Only the first signalled handle is told; a wake-up is looked for on every return, so that
    // a busy handle never hides it.
    if (::WaitForSingleObject(watched[0], 0) == WAIT_OBJECT_0) {
        m_wake.clear();
        ready.woken = true;
    }
    if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + DWORD(count)) {
        ready.index = int(result - WAIT_OBJECT_0) - 1;
        ready.signalled = true;
    } else if (ready.woken) {
        // Woken first: whether a handle is ready too is seen without waiting.
        const DWORD next = count > 0
            ? ::WaitForMultipleObjects(DWORD(count), watched + 1, FALSE, 0)
            : WAIT_TIMEOUT;
        if (next < WAIT_OBJECT_0 + DWORD(count)) {
            ready.index = int(next - WAIT_OBJECT_0);
            ready.signalled = true;
        }
    }
    return ready;
}

ReaderThread::Ready ReaderThread::waitForSocket(qintptr socket, bool watch)
{
    if (!m_socketEvent) {
        m_socketEvent = ::WSACreateEvent();
        if (m_socketEvent == WSA_INVALID_EVENT) {
            m_socketEvent = nullptr;
            Ready ready;
            ready.failed = true;
            return ready;
        }
    }
    // The system sets the event while something waits to be read, and again after each read
    // that leaves more; not watching it leaves what comes to the system's buffer. Cleared
    // before the selection, which sets it at once when something waits already.
    ::WSAResetEvent(m_socketEvent);
    ::WSAEventSelect(SOCKET(socket), m_socketEvent, watch ? FD_READ | FD_CLOSE : 0);
    if (watch) {
        // An event that came before this selection is recorded again only by the next read,
        // so whether something waits is asked outright.
        u_long waiting = 0;
        if (::ioctlsocket(SOCKET(socket), FIONREAD, &waiting) == 0 && waiting > 0)
            ::WSASetEvent(m_socketEvent);
    }
    return waitFor(&m_socketEvent, watch ? 1 : 0, INFINITE);
}
