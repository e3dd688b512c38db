// The hex codec on any text: HexTextToData and HexStrToInt against a small reference of the
// documented rules, and ByteToHexText / AppendHexText read back by HexTextToData. The input is
// used in place, without a terminating zero, so that a read past its end is caught.
#include "fuzzsupport.h"

#include "present/hexcodec.h"

#include <QByteArrayView>
#include <cstdint>
#include <string_view>

namespace {

bool separator(char c)
{
    return quint8(c) <= 0x20;
}

quint32 digit(char c)
{
    static constexpr std::string_view digits = "0123456789abcdef";
    const size_t i = digits.find(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return i == std::string_view::npos ? 0 : quint32(i);
}

// Blanks and line breaks anywhere are skipped, the rest goes in pairs, an odd last one is dropped.
QByteArray referenceData(QByteArrayView text)
{
    QByteArray kept;
    for (char c : text)
        if (!separator(c))
            kept += c;
    QByteArray out;
    for (qsizetype i = 0; i + 1 < kept.size(); i += 2)
        out += char(digit(kept[i]) * 16 + digit(kept[i + 1]));
    return out;
}

// Trimmed at both ends, then every character a digit position, wrapping at 32 bits.
qint32 referenceInt(QByteArrayView text)
{
    while (!text.isEmpty() && separator(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && separator(text.back()))
        text.chop(1);
    quint32 value = 0;
    for (char c : text)
        value = value * 16 + digit(c);
    return qint32(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    const QByteArray decoded = HexTextToData(input);
    const QByteArray expected = referenceData(input);
    FUZZ_CHECK(decoded == expected,
        "text " + shown(input.toByteArray()) + "\ngot " + shown(decoded) + "\nwant "
            + shown(expected));

    // HexStrToInt weighs each character by a power it computes afresh: keep the text short.
    const QByteArrayView head = input.first(std::min<qsizetype>(input.size(), 40));
    FUZZ_CHECK(HexStrToInt(head) == referenceInt(head), "text " + shown(head.toByteArray()));

    QByteArray hex;
    for (char c : input)
        hex += ByteToHexText(quint8(c));
    FUZZ_CHECK(hex.size() == 3 * input.size(), "hex text of " + shown(input.toByteArray()));
    QByteArray appended = "x";
    AppendHexText(appended, input);
    FUZZ_CHECK(appended.mid(1) == hex, "appended hex text of " + shown(input.toByteArray()));
    FUZZ_CHECK(HexTextToData(hex) == input, "round trip of " + shown(input.toByteArray()));
    FUZZ_CHECK(BytesToText(input) == input, "bytes as text " + shown(input.toByteArray()));
    return 0;
}
