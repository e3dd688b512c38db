#include "present/sendarea.h"

#include "base/exceptions.h"
#include "io/largebytes.h"
#include "io/memorybudget.h"
#include "io/piecechannel.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr qint64 kUnlimited = std::numeric_limits<qint64>::max();
// The click converts at most this much: the first bytes to write at once, in well under a
// millisecond however long the text.
constexpr qint64 kFirstBytes = qint64(64) << 10;
constexpr qint64 kFirstText = qint64(1) << 20;
// A piece from the converter thread: large enough that handing it over costs nothing next to
// writing it, small enough that the first ones leave at once.
constexpr qint64 kPieceBytes = qint64(1) << 20;
// After a failed allocation the converter tries again after this long, while the link drains
// what it already has.
constexpr std::chrono::milliseconds kRetryAfter {100};

// Hex text that comes in pieces, converted a stretch at a time.
class HexReader
{
public:
    explicit HexReader(BytePieces text)
        : m_text(std::move(text))
        , m_left(totalSize(m_text))
    {
    }

    bool atEnd() const { return m_index == m_text.size(); }

    // Converts until maxBytes bytes are made, maxText characters are read or the text ends.
    // Allocates first: when that fails, nothing is read.
    QByteArray read(qint64 maxBytes, qint64 maxText)
    {
        const qint64 possible = (m_left + (m_pending >= 0 ? 1 : 0)) / 2;
        if (possible == 0) {
            // No pair can be completed any more.
            m_text.clear();
            m_index = 0;
            m_left = 0;
            return {};
        }
        QByteArray out = LargeBytes(std::min(maxBytes, possible));
        qint64 made = 0;
        qint64 read = 0;
        while (!atEnd() && read < maxText && made < out.size()) {
            const BytePiece &piece = m_text[m_index];
            // Never more text than the room left can take, as HexTextToData asks.
            const qint64 n
                = std::min({piece.size() - m_offset, 2 * (out.size() - made) - 1, maxText - read});
            made += HexTextToData(
                QByteArrayView(piece.data() + m_offset, n), out.data() + made, m_pending);
            advance(n);
            read += n;
        }
        out.truncate(made);
        return out;
    }

private:
    void advance(qint64 n)
    {
        m_offset += n;
        m_left -= n;
        if (m_offset == m_text[m_index].size()) {
            m_text[m_index] = BytePiece(); // its memory may go as soon as the send is done
            ++m_index;
            m_offset = 0;
        }
    }

    BytePieces m_text;
    size_t m_index = 0;
    qint64 m_offset = 0;
    qint64 m_left = 0;
    int m_pending = -1;
};

// The one thread that converts hex sends, one send after another in the order of the clicks.
class HexConverter
{
public:
    static HexConverter &instance()
    {
        static HexConverter converter;
        return converter;
    }

    void start(HexReader reader, std::shared_ptr<PieceChannel> channel)
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_jobs.push_back({std::move(reader), std::move(channel)});
        m_wake.notify_one();
    }

    ~HexConverter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    struct Job
    {
        HexReader reader;
        std::shared_ptr<PieceChannel> channel;
    };

    HexConverter() = default;

    void run()
    {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            convert(job);
        }
    }

    void convert(Job &job)
    {
        std::optional<QByteArray> made;
        while (!job.channel->isCancelled()) {
            try {
                if (!made) {
                    if (job.reader.atEnd())
                        break;
                    made = job.reader.read(kPieceBytes, 2 * kPieceBytes);
                }
                if (!made->isEmpty() && !job.channel->put(BytePiece(*made)))
                    return;
                made.reset();
            } catch (const std::bad_alloc &) {
                std::unique_lock lock(m_mutex);
                if (m_wake.wait_for(lock, kRetryAfter, [this] { return m_stopping; }))
                    return;
            }
        }
        job.channel->finish();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

BytePieces SendAreaBytes(const GbkMemo *memo)
{
    return memo->textPieces();
}

WriteQueue SendAreaData(const GbkMemo *memo, bool hex)
{
    if (!hex)
        return WriteQueue(SendAreaBytes(memo));
    // Converted bytes can pile up ahead of a slow link, up to one for every two characters:
    // the send goes only if they fit, and otherwise nothing is sent at all.
    if (!MemoryBudget::fits(memo->textLength() / 2, MemoryBudget::kFloor))
        throw EOutOfMemory(QStringLiteral("Out of memory"));
    HexReader reader(SendAreaBytes(memo));
    WriteQueue data(BytePiece(reader.read(kFirstBytes, kFirstText)));
    if (!reader.atEnd()) {
        auto channel = std::make_shared<PieceChannel>();
        data.append(channel);
        HexConverter::instance().start(std::move(reader), std::move(channel));
    }
    return data;
}

QByteArray SendAreaDatagram(const GbkMemo *memo, bool hex, qsizetype limit)
{
    if (!hex)
        return joined(SendAreaBytes(memo), limit);
    return HexReader(SendAreaBytes(memo)).read(limit, kUnlimited);
}
