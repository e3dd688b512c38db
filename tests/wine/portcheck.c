/*
 * portcheck: what the Windows ports are inside scripts/wine-run.sh, seen from a Windows
 * program. Cross-built and run by tests/wine/check-harness.sh; prints one line per finding and
 * ends with 0 when the sandbox is as it should be:
 *
 *   portcheck sealed    COM1 to COM20: none is a serial port a program can use (COM1 to COM9
 *                       lead nowhere, the machine's own ports are /dev/null)
 *   portcheck pair      COM1 and COM2 are a pair of serial ports that lead to each other;
 *                       COM3 to COM20 are none; a port takes one opener at a time; WaitCommEvent
 *                       sees a byte come
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void fail(const char *what, DWORD error)
{
    printf("FAIL %s (error %lu)\n", what, (unsigned long)error);
    failures++;
}

static HANDLE open_port(int n)
{
    wchar_t path[32];
    swprintf(path, 32, L"\\\\.\\COM%d", n);
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, NULL);
}

/* Whether COMn opens as a serial port with a line to ask about. */
static int usable(int n)
{
    DCB dcb;
    int ok;
    HANDLE port = open_port(n);
    if (port == INVALID_HANDLE_VALUE) {
        printf("COM%d: does not open (error %lu)\n", n, (unsigned long)GetLastError());
        return 0;
    }
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ok = GetCommState(port, &dcb);
    printf("COM%d: opens, %s\n", n, ok ? "a serial port" : "no serial port");
    CloseHandle(port);
    return ok;
}

static int raw_line(HANDLE port)
{
    DCB dcb;
    COMMTIMEOUTS timeouts;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return 0;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    return SetCommState(port, &dcb) && SetCommTimeouts(port, &timeouts)
        && SetCommMask(port, EV_RXCHAR) && PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

/* Sends text from one port and sees it come out of the other, through WaitCommEvent. */
static void carries(HANDLE from, HANDLE to, const char *text, const char *what)
{
    OVERLAPPED wait, read, write;
    DWORD events = 0, count = 0;
    char buffer[64];
    memset(&wait, 0, sizeof wait);
    memset(&read, 0, sizeof read);
    memset(&write, 0, sizeof write);
    wait.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    read.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    write.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);

    if (!WaitCommEvent(to, &events, &wait) && GetLastError() != ERROR_IO_PENDING) {
        fail("WaitCommEvent", GetLastError());
        return;
    }
    if (!WriteFile(from, text, (DWORD)strlen(text), NULL, &write) && GetLastError() != ERROR_IO_PENDING) {
        fail("WriteFile", GetLastError());
        return;
    }
    if (WaitForSingleObject(write.hEvent, 5000) != WAIT_OBJECT_0
        || !GetOverlappedResult(from, &write, &count, FALSE) || count != strlen(text)) {
        fail("the write did not end", GetLastError());
        return;
    }
    if (WaitForSingleObject(wait.hEvent, 5000) != WAIT_OBJECT_0
        || !GetOverlappedResult(to, &wait, &count, FALSE) || !(events & EV_RXCHAR)) {
        fail("WaitCommEvent saw no byte come", GetLastError());
        SetCommMask(to, EV_RXCHAR);
        return;
    }
    if (!ReadFile(to, buffer, sizeof buffer - 1, NULL, &read) && GetLastError() != ERROR_IO_PENDING) {
        fail("ReadFile", GetLastError());
        return;
    }
    if (WaitForSingleObject(read.hEvent, 5000) != WAIT_OBJECT_0
        || !GetOverlappedResult(to, &read, &count, FALSE)) {
        fail("the read did not end", GetLastError());
        CancelIoEx(to, &read);
        return;
    }
    buffer[count] = 0;
    if (strcmp(buffer, text) != 0) {
        printf("FAIL %s: sent \"%s\", got \"%s\"\n", what, text, buffer);
        failures++;
        return;
    }
    printf("%s: carries bytes\n", what);
}

int main(int argc, char **argv)
{
    int n;
    const int pair = argc > 1 && strcmp(argv[1], "pair") == 0;
    setvbuf(stdout, NULL, _IONBF, 0);

    for (n = pair ? 3 : 1; n <= 20; n++) {
        if (usable(n)) {
            printf("FAIL COM%d is a serial port inside the sandbox\n", n);
            failures++;
        }
    }
    if (pair) {
        HANDLE one = open_port(1), two = open_port(2), again;
        if (one == INVALID_HANDLE_VALUE || two == INVALID_HANDLE_VALUE) {
            fail("COM1 and COM2 do not open", GetLastError());
            return 1;
        }
        if (!raw_line(one) || !raw_line(two))
            fail("COM1 and COM2 take no raw line", GetLastError());
        again = open_port(1);
        if (again != INVALID_HANDLE_VALUE) {
            printf("FAIL COM1 opens twice\n");
            failures++;
            CloseHandle(again);
        } else if (GetLastError() != ERROR_ACCESS_DENIED) {
            fail("a second open of COM1 fails, but not with ERROR_ACCESS_DENIED", GetLastError());
        } else {
            printf("COM1: a second opener is refused (access denied)\n");
        }
        carries(one, two, "one to two", "COM1 -> COM2");
        carries(two, one, "two to one", "COM2 -> COM1");
        CloseHandle(one);
        CloseHandle(two);
        one = open_port(1);
        if (one == INVALID_HANDLE_VALUE)
            fail("COM1 does not open again after the close", GetLastError());
        else
            CloseHandle(one);
    }
    printf(failures ? "portcheck: %d failures\n" : "portcheck: all well\n", failures);
    return failures ? 1 : 0;
}
