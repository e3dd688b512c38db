#include "present/hexcodec.h"

#include "io/largebytes.h"

#include <array>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isSeparator(char c)
{
    return static_cast<quint8>(c) <= 0x20;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

} // namespace

qint32 IntPow(qint32 base, qint32 exponent)
{
    quint32 result = 1;
    for (qint32 i = 0; i < exponent; ++i)
        result *= static_cast<quint32>(base);
    return static_cast<qint32>(result);
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

qint32 HexStrToInt(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSeparator(text[begin]))
        ++begin;
    while (end > begin && isSeparator(text[end - 1]))
        --end;

    quint32 sum = 0;
    const qsizetype n = end - begin;
    for (qsizetype i = 0; i < n; ++i) {
        const quint32 weight = static_cast<quint32>(IntPow(16, qint32(n - 1 - i)));
        sum += static_cast<quint32>(HexDigitValue(upper(text[begin + i]))) * weight;
    }
    return static_cast<qint32>(sum);
}

QByteArray HexTextToData(QByteArrayView text)
{
    // What HexStrToInt gives for each character of a pair, read from a table: a send area may
    // hold many MiB of hex text, and the window waits for this.
    static const auto digits = [] {
        std::array<quint8, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[size_t(c)] = quint8(HexDigitValue(upper(char(c))));
        return table;
    }();
    QByteArray result = LargeBytes(text.size() / 2);
    char *out = result.data();
    int high = -1;
    for (char c : text) {
        if (isSeparator(c))
            continue;
        const int value = digits[static_cast<quint8>(c)];
        if (high < 0) {
            high = value;
        } else {
            *out++ = char(high << 4 | value);
            high = -1;
        }
    }
    result.truncate(out - result.constData());
    return result;
}

QByteArray ByteToHexText(quint8 byte)
{
    const char text[3] = {kHexDigits[byte >> 4], kHexDigits[byte & 0x0F], ' '};
    return QByteArray(text, 3);
}

void AppendHexText(QByteArray &out, QByteArrayView bytes)
{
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
