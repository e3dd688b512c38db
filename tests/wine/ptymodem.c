/*
 * ptymodem: a pseudo-terminal that behaves as a Windows serial port, for serial tests under
 * Wine. Preloaded into Wine's processes (LD_PRELOAD: Wine's unix side, ntdll.so and the
 * wineserver, calls the C library's ioctl, open and close), it changes two things, and only
 * for pseudo-terminal slaves (/dev/pts/N):
 *
 * - Modem lines. Wine's serial code asks the device for its modem lines (TIOCMGET) when it
 *   sets DTR and RTS, when it reports the modem status, and each time a WaitCommEvent is woken;
 *   a pseudo-terminal has none and refuses, and Wine then ends every WaitCommEvent at once with
 *   ERROR_OPERATION_ABORTED, so that a program that waits for EV_RXCHAR, as real Windows needs
 *   it, never sees a byte. Here TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC are answered as a
 *   cabled port would: DSR, CTS and CD on, RI off, DTR and RTS as last set (on at first).
 *   (strace of Wine 8's serial code on a pseudo-terminal: these are the only requests it makes
 *   that fail and matter; TIOCGICOUNT and TIOCSERGETLSR fail too and Wine falls back.)
 * - Exclusive access. Windows' serial drivers let one opener at a time have a port; another
 *   open fails with ERROR_ACCESS_DENIED. Wine checks no sharing for devices, so in the
 *   wineserver (which opens the devices for every Wine process) a second open of a slave that
 *   it holds open already fails here with EACCES, which Wine turns into ERROR_ACCESS_DENIED.
 *
 * Every other call goes to the C library unchanged.
 *
 * Built by scripts/wine-run.sh with the host's C compiler:
 *     gcc -shared -fPIC -O2 -o ptymodem.so ptymodem.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);

static ioctl_fn real_ioctl;
static open_fn real_open;
static close_fn real_close;
/* Whether this process is the wineserver. */
static int in_wineserver;
static pthread_once_t real_once = PTHREAD_ONCE_INIT;

static void find_real(void)
{
    extern char *program_invocation_short_name;
    real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    real_close = (close_fn)dlsym(RTLD_NEXT, "close");
    in_wineserver = strncmp(program_invocation_short_name, "wineserver", 10) == 0;
}

/* The lines a port of this kind drives from the other end. */
#define INPUT_LINES (TIOCM_DSR | TIOCM_CTS | TIOCM_CAR)
/* The lines the program drives; the rest of what it asks to set is ignored. */
#define OUTPUT_LINES (TIOCM_DTR | TIOCM_RTS)

/* The output lines of each pseudo-terminal slave seen, by device number. */
#define MOST_TERMINALS 64
static struct {
    dev_t device;
    int lines;
} terminals[MOST_TERMINALS];
static int terminal_count;
static pthread_mutex_t terminals_lock = PTHREAD_MUTEX_INITIALIZER;

/* Unix 98 pseudo-terminal slaves (/dev/pts/N) have the majors 136 to 143. */
static int pty_slave(int fd, dev_t *device)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    if (major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return 0;
    *device = st.st_rdev;
    return 1;
}

/* The output lines of the device, made known with both on when it is new. */
static int *lines_of(dev_t device)
{
    int i;
    for (i = 0; i < terminal_count; i++) {
        if (terminals[i].device == device)
            return &terminals[i].lines;
    }
    if (terminal_count == MOST_TERMINALS)
        i = MOST_TERMINALS - 1; /* the last slot serves any further one */
    else
        i = terminal_count++;
    terminals[i].device = device;
    terminals[i].lines = OUTPUT_LINES;
    return &terminals[i].lines;
}

static int modem_request(dev_t device, unsigned long request, int *arg)
{
    int *lines;
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    pthread_mutex_lock(&terminals_lock);
    lines = lines_of(device);
    switch (request) {
    case TIOCMGET:
        *arg = *lines | INPUT_LINES;
        break;
    case TIOCMSET:
        *lines = *arg & OUTPUT_LINES;
        break;
    case TIOCMBIS:
        *lines |= *arg & OUTPUT_LINES;
        break;
    case TIOCMBIC:
        *lines &= ~(*arg & OUTPUT_LINES);
        break;
    }
    pthread_mutex_unlock(&terminals_lock);
    return 0;
}

/* The slaves the wineserver holds open, by descriptor. */
#define MOST_HELD 64
static struct {
    int fd;
    dev_t device;
} held[MOST_HELD];
static int held_count;
static pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER;

/* Records fd as the opener of device; 0 when another descriptor holds it already. An entry
   whose descriptor no longer refers to its device (closed behind this library's back) is
   dropped on the way. */
static int claim(int fd, dev_t device)
{
    int i, ok = 1;
    struct stat st;
    pthread_mutex_lock(&held_lock);
    for (i = 0; i < held_count;) {
        if (held[i].fd == fd || fstat(held[i].fd, &st) != 0 || st.st_rdev != held[i].device) {
            held[i] = held[--held_count];
            continue;
        }
        if (held[i].device == device)
            ok = 0;
        i++;
    }
    if (ok && held_count < MOST_HELD) {
        held[held_count].fd = fd;
        held[held_count].device = device;
        held_count++;
    }
    pthread_mutex_unlock(&held_lock);
    return ok;
}

static void release(int fd)
{
    int i;
    pthread_mutex_lock(&held_lock);
    for (i = 0; i < held_count; i++) {
        if (held[i].fd == fd) {
            held[i] = held[--held_count];
            break;
        }
    }
    pthread_mutex_unlock(&held_lock);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    dev_t device;
    int fd;

    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    pthread_once(&real_once, find_real);
    if (!real_open) {
        errno = ENOSYS;
        return -1;
    }
    fd = real_open(path, flags, mode);
    if (fd >= 0 && in_wineserver && pty_slave(fd, &device) && !claim(fd, device)) {
        real_close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int close(int fd)
{
    pthread_once(&real_once, find_real);
    if (in_wineserver)
        release(fd);
    if (!real_close) {
        errno = ENOSYS;
        return -1;
    }
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    void *arg;
    dev_t device;

    va_start(args, request);
    arg = va_arg(args, void *);
    va_end(args);

    switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        if (pty_slave(fd, &device))
            return modem_request(device, request, arg);
        break;
    default:
        break;
    }
    pthread_once(&real_once, find_real);
    if (!real_ioctl) {
        errno = ENOSYS;
        return -1;
    }
    return real_ioctl(fd, request, arg);
}
