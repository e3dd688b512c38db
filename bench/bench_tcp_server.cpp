// TCP server under load: 500 clients connect at once and each sends 4 KiB; then the process
// runs out of descriptors so that accepting fails, and accepting must come back once clients
// leave. Windows has no limit on a process's descriptors to run into: there only the first.
#include "app/form1.h"
#include "benchsupport.h"
#include "net/serversocket.h"
#include "present/gbkmemo.h"
#include "testsupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Together 500 * 4096 = 2048000 bytes, the length manyClients() waits for in the view.
constexpr int kClients = 500;
constexpr int kClientBytes = 4096;
constexpr int kLimitMs = 60000;

// Runs the event loop until the condition holds, or returns false past the limit. The condition is
// called after each batch of events, so it may also record when something first became true, as in
// manyClients().
template <typename Done>
bool runUntil(Done done, int limitMs = kLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

#ifdef _WIN32
using PollEntry = WSAPOLLFD;

// Starts a connection without waiting for it and returns the handle, or -1 if no socket could be
// made. connecting is true while the attempt is still under way; it stays false both on immediate
// success and on failure.
BenchSocket loopbackSocket(quint16 port, bool &connecting)
{
    BenchSockets::startup();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return -1;
    // Non-blocking mode must be set before connect, which would otherwise wait for the outcome.
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connecting = ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        && ::WSAGetLastError() == WSAEWOULDBLOCK;
    return BenchSocket(s);
}

int pollAll(std::vector<PollEntry> &fds, int ms)
{
    return ::WSAPoll(fds.data(), ULONG(fds.size()), ms);
}

// Bytes sent without waiting, or -1; full says whether the socket merely had no room.
qint64 sendNow(BenchSocket socket, const char *data, int size, bool &full)
{
    const int n = ::send(SOCKET(socket), data, size, 0);
    // The error code is read only after a failure, as it says nothing about a send that succeeded.
    full = n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
    return n;
}
#else
using PollEntry = pollfd;

BenchSocket loopbackSocket(quint16 port, bool &connecting)
{
    // Non-blocking from the start, so connect returns at once and the 500 attempts overlap.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connecting = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0
        && errno == EINPROGRESS;
    return fd;
}

int pollAll(std::vector<PollEntry> &fds, int ms)
{
    return ::poll(fds.data(), fds.size(), ms);
}

// Bytes sent without waiting, or -1; full says whether the socket merely had no room.
qint64 sendNow(BenchSocket socket, const char *data, int size, bool &full)
{
    // Without MSG_NOSIGNAL, sending on a connection the other side has closed would raise SIGPIPE
    // and by default end the whole process.
    const ssize_t n = ::send(int(socket), data, size, MSG_NOSIGNAL);
    full = n < 0 && errno == EAGAIN;
    return n;
}
#endif

// The clients, in a thread of their own as other programs would be: all connect at once,
// each sends its bytes as soon as it is connected, and all stay until told to leave.
class Clients
{
public:
    void start(quint16 port)
    {
        m_thread = std::thread([this, port] { run(port); });
    }
    // Must be called after start() and before the object goes: destroying a joinable std::thread
    // ends the program. On return the thread has closed its sockets.
    void leave()
    {
        m_leave = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Written by the clients' thread and read by the user-interface thread while it runs, hence
    // atomic.
    std::atomic<qint64> sent {0};

private:
    void run(quint16 port)
    {
        QByteArray payload(kClientBytes, Qt::Uninitialized);
        for (int i = 0; i < kClientBytes; ++i)
            payload[i] = char('a' + i % 26);
        std::vector<PollEntry> fds;
        // Bytes already sent by each client, under the same index as its entry in fds.
        std::vector<int> offset(kClients, 0);
        // Every connect is begun before the first poll, so the server meets them as a crowd.
        for (int i = 0; i < kClients; ++i) {
            bool connecting = false;
            PollEntry entry {};
            // The cast follows the field's own type, which is int in pollfd and SOCKET in
            // WSAPOLLFD.
            entry.fd = decltype(entry.fd)(loopbackSocket(port, connecting));
            // A pending connect reports POLLOUT once it succeeds, so one event serves for both
            // "connected" and "room to send".
            entry.events = POLLOUT;
            fds.push_back(entry);
        }
        QElapsedTimer clock;
        clock.start();
        int finished = 0;
        while (finished < kClients && clock.elapsed() < kLimitMs && !m_leave) {
            // The 100 ms bound lets the loop notice leave() and the time limit even when no socket
            // has news.
            if (pollAll(fds, 100) <= 0)
                continue;
            for (int i = 0; i < kClients; ++i) {
                if (!(fds[i].revents & (POLLOUT | POLLERR | POLLHUP)))
                    continue;
                bool full = false;
                // Sends what is left of this client's payload. After a failed connect the send
                // fails too, so no separate check of the connection is made.
                const qint64 n = sendNow(BenchSocket(fds[i].fd), payload.constData() + offset[i],
                    kClientBytes - offset[i], full);
                if (n > 0) {
                    offset[i] += int(n);
                    sent += n;
                }
                // A client is finished when all 4096 bytes are out or the send failed for good; a
                // merely full socket is tried again at a later poll.
                if (offset[i] == kClientBytes || (n < 0 && !full)) {
                    // A connected socket with room stays writable, so without this each poll would
                    // return at once for clients with nothing left to send.
                    fds[i].events = 0;
                    ++finished;
                }
            }
        }
        // Connections stay open after sending, so that the server can have all 500 at the same
        // moment.
        while (!m_leave)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const PollEntry &p : fds)
            BenchSockets::close(BenchSocket(p.fd));
    }

    std::atomic<bool> m_leave {false};
    std::thread m_thread;
};

// Measures the crowd from the start of the clients' thread: the time until all are listed, then
// until all their bytes are shown. The server must already be listening, as its port is read here.
void manyClients(TForm1 &form)
{
    TServerSocket *server = form.ServerSocket1;
    TimerLateness lateness;
    lateness.start();
    QElapsedTimer clock;
    clock.start();
    Clients clients;
    clients.start(server->listeningPort());
    double connectSeconds = -1;
    const qsizetype total = qsizetype(kClients) * kClientBytes;
    runUntil([&] {
        // Records only the first moment at which all are connected; -1 stands for not yet.
        if (connectSeconds < 0 && server->ActiveConnections() == kClients)
            connectSeconds = clock.nsecsElapsed() / 1e9;
        // The payload is ASCII letters, so the view's length can be set against the byte count.
        return connectSeconds >= 0 && form.Memo3->textLength() >= total;
    });
    const double displaySeconds = clock.nsecsElapsed() / 1e9;
    lateness.stop();
    if (connectSeconds < 0) {
        std::printf("crowd: %d of %d clients were listed within the time limit\n",
            server->ActiveConnections(), kClients);
        // Keeps the figure from being -1: the whole time waited is given instead.
        connectSeconds = displaySeconds;
    }
    printFigure(QStringLiteral("tcp_server_bytes_shown"), double(form.Memo3->textLength()),
        QStringLiteral("bytes"));
    printFigure(QStringLiteral("tcp_server_bytes_sent"), double(clients.sent.load()),
        QStringLiteral("bytes"));
    printFigure(QStringLiteral("tcp_server_connect_s"), connectSeconds, QStringLiteral("s"));
    printFigure(QStringLiteral("tcp_server_display_s"), displaySeconds, QStringLiteral("s"));
    printFigure(QStringLiteral("tcp_server_timer_late_p99"), lateness.percentileMs(99),
        QStringLiteral("ms"));
    // The clients close their sockets first; the event loop must then run for the server to notice
    // and drop its connections.
    clients.leave();
    runUntil([&] { return server->ActiveConnections() == 0; });
}

#ifndef _WIN32
// Lowers the open-file limit so that exactly `room` more descriptors can be opened.
class DescriptorShortage
{
public:
    // Suppose the highest number found is 40 and room is 2. The limit becomes 43, allowing numbers
    // 0 to 42; duplicates fill whatever is free below it, and closing the last two leaves room for
    // two.
    explicit DescriptorShortage(int room)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int highest = spare;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files))
            highest = std::max(highest, name.toInt());
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest + 1 + room);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Fill every gap below the limit, then give back the room.
        m_fillers.push_back(spare);
        // dup takes the lowest free number and fails once the limit is reached, which ends the
        // loop.
        for (int fd; (fd = ::dup(spare)) >= 0;)
            m_fillers.push_back(fd);
        // The first filler, the original handle on /dev/null, is never given back.
        for (int i = 0; i < room && m_fillers.size() > 1; ++i) {
            ::close(m_fillers.back());
            m_fillers.pop_back();
        }
    }
    // Frees the fillers and restores the saved limit, so the shortage lasts as long as the
    // object's scope.
    ~DescriptorShortage()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved {};
    std::vector<int> m_fillers;
};

// The sockets passed in are non-blocking, so -1 with EINPROGRESS is a usual result here and not a
// failure.
int connectTo(int fd, quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

// Provokes a failed accept and checks two things: that a message box reports it, and that waiting
// clients are accepted once descriptors come free.
void runOutOfDescriptors(TForm1 &form, MessageBoxCatcher &boxes)
{
    // A fresh listener on a new port, untouched by what is left of the crowd.
    if (form.Button4->text() == QStringLiteral("停止"))
        form.Button4->click();
    // Starts listening again. The port field still holds the 0 set in main(), so the port has to
    // be asked for afterwards.
    form.Button4->click();
    TServerSocket *server = form.ServerSocket1;
    const quint16 port = server->listeningPort();
    int connects = 0;
    const auto onConnect = server->OnClientConnect;
    // Counts connections and still passes each to the form's own handler. The lambda refers to
    // local variables, so the handler is put back before this function returns.
    server->OnClientConnect = [&](QObject *sender, TCustomWinSocket *socket) {
        ++connects;
        onConnect(sender, socket);
    };
    const qsizetype boxesBefore = boxes.boxes.size();
    bool reported = false;
    bool acceptsAgain = false;
    {
        // Four clients, made before the shortage; room for two accepted connections only.
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i)
            clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        DescriptorShortage shortage(2);
        // The system completes connections to a listening socket before they are accepted, so
        // clients beyond the room can wait in its queue.
        for (int fd : clients)
            connectTo(fd, port);
        runUntil([&] { return boxes.boxes.size() > boxesBefore; }, 10000);
        reported = boxes.boxes.size() > boxesBefore;
        // The clients that got in leave; their descriptors come free and the others get in.
        const int accepted = connects;
        // Connections are taken from the queue in order, so the first ones made are those that got
        // in. With two accepted, clients 0 and 1 close, and the wait below ends when the count
        // reaches 3.
        for (int i = 0; i < accepted; ++i)
            ::close(clients[i]);
        acceptsAgain = runUntil([&] { return connects > accepted; }, 10000);
        for (int i = accepted; i < int(clients.size()); ++i)
            ::close(clients[i]);
    }
    server->OnClientConnect = onConnect;
    if (!reported)
        std::printf("descriptors: the failed accept was not reported\n");
    // 1 only if the failure was reported and accepting came back.
    printFigure(QStringLiteral("tcp_server_accepts_again"), reported && acceptsAgain ? 1 : 0);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
#ifndef _WIN32
    // Room for 500 clients and their 500 accepted connections in one process.
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without special rights.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
#endif

    MessageBoxCatcher boxes;
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.ComboBox2->setCurrentIndex(1);
    // Port 0 lets the system choose a free port, which avoids a clash with another program; the
    // code reads the real one from listeningPort().
    form.Edit2->setText(QStringLiteral("0"));
    form.Button4->click();
    if (!form.ServerSocket1->isActive()) {
        std::printf("the server did not start\n");
        return 1;
    }
    manyClients(form);
#ifdef _WIN32
    std::printf("descriptors: not measured, Windows has no limit on them to run into\n");
#else
    // Comes last because it replaces the listener that manyClients() used.
    runOutOfDescriptors(form, boxes);
#endif
    for (const SeenMessageBox &box : boxes.boxes)
        std::printf("message box: %s\n", qPrintable(box.text));
    return 0;
}
