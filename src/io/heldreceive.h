#pragma once

#include "io/memoryepisode.h"

#include <QByteArray>
#include <QObject>
#include <functional>

// The receive path of links that are read on the user-interface thread (TCP connections):
// takes what a link has, shows it, and when memory runs out keeps what was taken, stops
// reading every link it serves and waits, as io/memoryepisode.h has it. The kernel holds what
// comes meanwhile and the peers' sends wait. What was kept is shown first when memory is
// there again; then the links are read again where they stopped.
class HeldReceive : public QObject
{
    Q_OBJECT

public:
    // show may throw std::bad_alloc and then has shown nothing; shown runs after a show that
    // went through; readAgain reads the links served once memory is back.
    HeldReceive(std::function<void(const QByteArray &)> show, std::function<void()> shown,
        std::function<void()> readAgain, QObject *parent = nullptr);

    // Whether the links are left unread for want of memory.
    bool outOfMemory() const { return m_memory.stalled(); }
    // Takes what take() returns and shows it; nothing while out of memory (the link is left
    // unread, and does not announce its bytes again until it is read).
    void receive(const std::function<QByteArray()> &take);
    // Tries again to show what was kept; nothing when not out of memory.
    void retry();

private:
    std::function<void(const QByteArray &)> m_show;
    std::function<void()> m_shown;
    std::function<void()> m_readAgain;
    MemoryEpisode m_memory;
    QByteArray m_held;
};
