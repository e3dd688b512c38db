#pragma once

#include "io/bytepiece.h"

#include <atomic>
#include <functional>
#include <mutex>

// Bytes that a worker thread produces piece by piece while a link already writes them out: the
// worker puts pieces in, in order, and finishes; the link takes whatever has arrived. A link
// that no longer wants the bytes cancels: the worker stops at its next piece, and nothing it
// puts afterwards is kept.
class PieceChannel
{
public:
    // The worker's side. put() is false once the channel is cancelled: the worker stops.
    bool put(BytePiece piece);
    void finish();
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

    // The link's side. Moves what has arrived to the end of out; true once the worker has
    // finished and everything has been taken. A failure to allocate throws and leaves out and
    // the channel as they were.
    bool take(BytePieces &out);
    // Runs on the worker's thread after each piece and at the finish, so that the link looks
    // again; never once cancel() has returned.
    void setWake(std::function<void()> wake);
    void cancel();

private:
    std::mutex m_mutex;
    BytePieces m_ready;
    std::function<void()> m_wake;
    bool m_finished = false;
    std::atomic<bool> m_cancelled {false};
};
