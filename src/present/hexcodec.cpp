/*
 * Decodes hex text through a 256-entry table and encodes bytes through a digit string. The
 * whole-text decoder runs the piecewise one once over its input, then cuts the buffer to the count
 * returned.
 */
#include "present/hexcodec.h"

#include "io/largebytes.h"

#include <array>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Every byte's part in hex text: the value of a digit in either case, 0 for any other
// character, and kSkip for the separators (20h and below).
constexpr quint8 kSkip = 0xFF;
constexpr std::array<quint8, 256> kDigitValue = [] {
    std::array<quint8, 256> table {};
    for (int c = 0; c <= 0x20; ++c)
        table[size_t(c)] = kSkip;
    for (int c = '0'; c <= '9'; ++c)
        table[size_t(c)] = quint8(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) {
        table[size_t(c)] = quint8(c - 'A' + 10);
        table[size_t(c - 'A' + 'a')] = quint8(c - 'A' + 10);
    }
    return table;
}();

} // namespace

qsizetype HexTextToData(QByteArrayView text, char *out, int &pending)
{
    char *const start = out;
    int high = pending;
    for (char c : text) {
        // Without the cast, a signed char of 80h or above would give a negative index.
        const quint8 value = kDigitValue[static_cast<quint8>(c)];
        if (value == kSkip)
            continue;
        // Negative means no digit is waiting; "4" then "1" gives 4 << 4 | 1 = 41h.
        if (high < 0) {
            high = value;
        } else {
            *out++ = char(high << 4 | value);
            high = -1;
        }
    }
    pending = high;
    return out - start;
}

QByteArray HexTextToData(QByteArrayView text)
{
    // Room for the worst case, all digits: "01 02" gets 3 bytes and fills 2.
    QByteArray result = LargeBytes((text.size() + 1) / 2);
    int pending = -1;
    result.truncate(HexTextToData(text, result.data(), pending));
    return result;
}

void ByteToHexText(QByteArray &out, QByteArrayView bytes)
{
    // Kept as an offset, since resize may move the buffer.
    const qsizetype start = out.size();
    out.resize(start + 3 * bytes.size());
    char *p = out.data() + start;
    for (char c : bytes) {
        const auto b = static_cast<quint8>(c);
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0x0F];
        *p++ = ' ';
    }
}

QByteArray BytesToText(QByteArrayView bytes)
{
    return bytes.toByteArray();
}
