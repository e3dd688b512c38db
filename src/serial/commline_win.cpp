#include "serial/commline_win.h"

#include <algorithm>
#include <cstring>

namespace {

BYTE parityOf(CommSettings::Parity parity)
{
    switch (parity) {
    case CommSettings::Parity::Odd:
        return ODDPARITY;
    case CommSettings::Parity::Even:
        return EVENPARITY;
    case CommSettings::Parity::Mark:
        return MARKPARITY;
    case CommSettings::Parity::Space:
        return SPACEPARITY;
    case CommSettings::Parity::None:
        break;
    }
    return NOPARITY;
}

BYTE stopBitsOf(CommSettings::StopBits stopBits)
{
    switch (stopBits) {
    case CommSettings::StopBits::OneAndHalf:
        return ONE5STOPBITS;
    case CommSettings::StopBits::Two:
        return TWOSTOPBITS;
    case CommSettings::StopBits::One:
        break;
    }
    return ONESTOPBIT;
}

// The line as the settings want it, on top of what the driver has now.
DCB wantedLine(const CommSettings &settings, const DCB &now)
{
    DCB dcb = now;
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = BYTE(std::clamp(settings.dataBits, 5, 8));
    dcb.Parity = parityOf(settings.parity);
    dcb.StopBits = stopBitsOf(settings.stopBits);
    // Every byte passes as it is: no end-of-file or event character, no replacement, no byte
    // dropped by the driver (the worker drops zero bytes itself when told to), and a line
    // error does not stop reading.
    dcb.fBinary = TRUE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.ErrorChar = 0;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fParity = settings.parityCheck ? TRUE : FALSE;
    // RTS/CTS as CRTSCTS has it on Linux: CTS holds sending back, RTS tells the other side to
    // hold back.
    const bool hardware = settings.flow == CommSettings::Flow::Hardware;
    dcb.fOutxCtsFlow = hardware ? TRUE : FALSE;
    if (hardware)
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else
        dcb.fRtsControl = settings.raiseRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    const bool software = settings.flow == CommSettings::Flow::Software;
    dcb.fOutX = software ? TRUE : FALSE;
    dcb.fInX = software ? TRUE : FALSE;
    dcb.XonChar = settings.xonChar;
    dcb.XoffChar = settings.xoffChar;
    dcb.fDtrControl = settings.raiseDtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    return dcb;
}

// The settings in groups that a driver takes or refuses as a whole, for a driver that refuses
// the line as a whole.
using LineStep = void (*)(DCB &to, const DCB &from);
constexpr LineStep kLineSteps[] = {
    [](DCB &to, const DCB &from) {
        to.fBinary = from.fBinary;
        to.fNull = from.fNull;
        to.fErrorChar = from.fErrorChar;
        to.fAbortOnError = from.fAbortOnError;
        to.EofChar = from.EofChar;
        to.EvtChar = from.EvtChar;
        to.ErrorChar = from.ErrorChar;
        to.fOutxDsrFlow = from.fOutxDsrFlow;
        to.fDsrSensitivity = from.fDsrSensitivity;
        to.fTXContinueOnXoff = from.fTXContinueOnXoff;
    },
    [](DCB &to, const DCB &from) { to.BaudRate = from.BaudRate; },
    [](DCB &to, const DCB &from) { to.ByteSize = from.ByteSize; },
    [](DCB &to, const DCB &from) { to.Parity = from.Parity; },
    [](DCB &to, const DCB &from) { to.StopBits = from.StopBits; },
    [](DCB &to, const DCB &from) { to.fParity = from.fParity; },
    [](DCB &to, const DCB &from) {
        to.fOutxCtsFlow = from.fOutxCtsFlow;
        to.fRtsControl = from.fRtsControl;
    },
    [](DCB &to, const DCB &from) {
        to.fOutX = from.fOutX;
        to.fInX = from.fInX;
        to.XonChar = from.XonChar;
        to.XoffChar = from.XoffChar;
    },
    [](DCB &to, const DCB &from) { to.fDtrControl = from.fDtrControl; },
};

} // namespace

void setLine(HANDLE port, const CommSettings &settings, const DCB &now)
{
    DCB wanted = wantedLine(settings, now);
    if (::SetCommState(port, &wanted))
        return;
    // The driver refuses something (a speed it cannot make, a flow control it does not have):
    // each group on its own, so that one it refuses leaves the others in force.
    DCB current = now;
    for (const LineStep step : kLineSteps) {
        DCB next = current;
        step(next, wanted);
        if (std::memcmp(&next, &current, sizeof next) == 0)
            continue;
        if (::SetCommState(port, &next))
            current = next;
    }
}
