#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

// One out-of-memory episode of a link that takes received data and has it shown. Running out,
// the link keeps what it took, takes nothing more and waits; the system holds what comes next.
// The first failure of an episode is reported (EOutOfMemory through the event guard), later
// ones are not. The link tries again when told (a clear gives memory back) and once a second
// by itself. The episode ends when data taken after the last try has been shown: memory was
// there for taking and for showing again.
//
// Every link's receive path runs its shortages through one of these, so that the rule is
// written here once.
class MemoryEpisode : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRetryMs = 1000;

    // retry runs on the timer, on the user-interface thread; it is the link's own retry, which
    // starts with resume().
    explicit MemoryEpisode(std::function<void()> retry, QObject *parent = nullptr);

    // Whether the link waits for memory: it takes nothing and shows nothing meanwhile.
    bool stalled() const { return m_stalled; }

    // Running out: the link stalls and the timer starts. Throws EOutOfMemory on the first
    // failure of an episode, so that it is reported once.
    void fail();
    // Starts a try: false when the link is not stalled, and then there is nothing to try.
    bool resume();
    // Memory was there for taking and for showing: the next failure is reported again.
    void end() { m_open = false; }

private:
    QTimer m_retryTimer;
    bool m_stalled = false;
    bool m_open = false; // reported, and no success since
};
