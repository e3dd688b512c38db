// The serial worker's logic that every system shares: how what is read becomes chunks, how
// sends are taken and retried, and the memory rules. The device itself is the system's:
// commworker_posix.cpp, commworker_win.cpp.
#include "serial/commworker.h"

#include "base/testhooks.h"
#include "serial/comm.h"

#include <cstring>
#include <system_error>

namespace {

using Clock = CommClock;

// How long sending rests after taking sends found no memory.
constexpr auto kSendRetry = std::chrono::milliseconds(100);

} // namespace

CommWorker::CommWorker(ReaderQueue *queue, CommSettings settings)
    : m_queue(queue)
    , m_settings(std::move(settings))
{
}

CommWorker::~CommWorker()
{
    m_thread.stop();
    m_thread.join();
    // Sends still being converted stop here, before the thread that they would wake goes.
    m_sending.clear();
    std::lock_guard lock(m_writeMutex);
    m_writes.clear();
}

QString CommWorker::open()
{
    std::future<QString> opened = m_opened.get_future();
    try {
        m_thread.start([this] { work(); });
    } catch (const std::system_error &e) {
        return QStringLiteral("cannot set up the worker: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    return opened.get();
}

void CommWorker::receiveShort()
{
    // Receiving found no memory (sending handles its own): what was read stays with us and is
    // taken up once the window has memory again; until the queue wakes us, no chunk is due.
    m_memoryShort = true;
    m_queue->memoryShort();
}

void CommWorker::retrySends()
{
    if (m_sendShort && Clock::now() >= m_sendRetry) {
        m_sendShort = false;
        takeWrites();
    }
}

CommClock::time_point CommWorker::deadline() const
{
    Clock::time_point deadline = Clock::time_point::max();
    if (!m_chunk.isEmpty() && !m_memoryShort) {
        // "More than" the interval: the chunk ends only once it has fully passed.
        if (m_settings.readInterval.count() > 0)
            deadline = m_lastByte + m_settings.readInterval + std::chrono::microseconds(1);
        if (m_settings.readTotal.count() > 0)
            deadline = std::min(deadline, m_chunkStart + m_settings.readTotal);
    }
    if (m_sendShort)
        deadline = std::min(deadline, m_sendRetry);
    return deadline;
}

void CommWorker::woken(bool inputWaited)
{
    m_memoryShort = false;
    takeWrites();
    if (inputWaited && m_queue->hasRoom())
        placeInput();
}

void CommWorker::endChunkIfDue()
{
    if (m_chunk.isEmpty())
        return;
    const Clock::time_point now = Clock::now();
    const bool quiet
        = m_settings.readInterval.count() > 0 && now - m_lastByte > m_settings.readInterval;
    const bool tooLong
        = m_settings.readTotal.count() > 0 && now - m_chunkStart >= m_settings.readTotal;
    if (quiet || tooLong)
        flushChunk();
}

void CommWorker::takeWrites()
{
    std::lock_guard lock(m_writeMutex);
    if (m_failed) {
        m_writes.clear();
        return;
    }
    try {
        // All or nothing: when it cannot allocate, every send waits in m_writes.
        const TestHooks::AllocationScope counted;
        m_sending.append(std::move(m_writes));
    } catch (const std::bad_alloc &) {
        sendShort();
    }
}

// Whether bytes are ready to be written. Taking converted pieces from their channel may find
// no memory; they wait in the channel then.
bool CommWorker::sendReady()
{
    if (m_sendShort)
        return false;
    try {
        const TestHooks::AllocationScope counted;
        return m_sending.hasReady();
    } catch (const std::bad_alloc &) {
        sendShort();
        return false;
    }
}

void CommWorker::sendShort()
{
    m_sendShort = true;
    m_sendRetry = Clock::now() + kSendRetry;
}

bool CommWorker::placeInput()
{
    if (m_inputFrom == m_inputTo)
        return true;
    // A chunk per ChunkSize bytes, and the queue's charge for each.
    const qsizetype count = m_inputTo - m_inputFrom;
    const qsizetype chunks = count / TComm::ChunkSize + 1;
    if (!m_queue->memoryFor(count + chunks * ReaderQueue::kChunkCharge))
        return false;
    try {
        addInput();
    } catch (const std::bad_alloc &) {
        m_queue->memoryShort();
        return false;
    }
    return true;
}

void CommWorker::addInput()
{
    // Every step either finishes or changes nothing, so that a failed allocation loses no
    // byte: the rest stays in m_input.
    const Clock::time_point now = Clock::now();
    while (m_inputFrom < m_inputTo) {
        if (m_chunk.size() == TComm::ChunkSize)
            flushChunk();
        const char *bytes = m_input.data() + m_inputFrom;
        qsizetype take = qMin(m_inputTo - m_inputFrom, TComm::ChunkSize - m_chunk.size());
        if (m_settings.ignoreNullChar) {
            const char *zero = static_cast<const char *>(memchr(bytes, 0, size_t(take)));
            if (zero == bytes) {
                ++m_inputFrom;
                m_lastByte = now;
                continue;
            }
            if (zero)
                take = zero - bytes;
        }
        if (m_chunk.isEmpty()) {
            m_chunk.reserve(TComm::ChunkSize);
            m_chunkStart = now;
        }
        m_chunk.append(bytes, take);
        m_inputFrom += take;
        m_lastByte = now;
    }
    if (m_chunk.size() == TComm::ChunkSize)
        flushChunk();
}

void CommWorker::flushChunk()
{
    if (m_chunk.isEmpty())
        return;
    // The chunk stays here when the queue cannot take it.
    m_queue->append(std::move(m_chunk));
    m_chunk = QByteArray();
}

void CommWorker::fail()
{
    // Nothing is reported: the window keeps showing the port open until the user closes it.
    m_failed = true;
    m_sending.clear();
    {
        std::lock_guard lock(m_writeMutex);
        m_writes.clear();
    }
    // What was read before stays to be shown.
    if (placeInput())
        flushChunk();
}
