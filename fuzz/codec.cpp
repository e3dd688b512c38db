// The hex codec on any text: HexTextToData, whole and in pieces, against a small reference of
// the documented rules, and ByteToHexText read back by HexTextToData. The input is used in
// place, without a terminating zero, so that a read past its end is caught.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    const QByteArray decoded = HexTextToData(input);
    const QByteArray expected = referenceData(input);
    FUZZ_CHECK(decoded == expected,
        "text " + shown(input.toByteArray()) + "\ngot " + shown(decoded) + "\nwant "
            + shown(expected));

    // The same text in three pieces, cut where the input's first bytes say.
    if (input.size() >= 2) {
        const qsizetype a = quint8(input[0]) % (input.size() + 1);
        const qsizetype b = a + quint8(input[1]) % (input.size() - a + 1);
        QByteArray pieces(input.size() / 2 + 2, Qt::Uninitialized);
        int pending = -1;
        qsizetype n = HexTextToData(input.first(a), pieces.data(), pending);
        n += HexTextToData(input.sliced(a, b - a), pieces.data() + n, pending);
        n += HexTextToData(input.sliced(b), pieces.data() + n, pending);
        pieces.truncate(n);
        FUZZ_CHECK(pieces == expected,
            "text " + shown(input.toByteArray()) + " cut at " + QString::number(a) + " and "
                + QString::number(b));
    }

    QByteArray hex = "x";
    ByteToHexText(hex, input);
    hex.remove(0, 1);
    FUZZ_CHECK(hex.size() == 3 * input.size(), "hex text of " + shown(input.toByteArray()));
    for (qsizetype i = 2; i < hex.size(); i += 3)
        FUZZ_CHECK(hex[i] == ' ', "hex text of " + shown(input.toByteArray()));
    FUZZ_CHECK(HexTextToData(hex) == input, "round trip of " + shown(input.toByteArray()));
    FUZZ_CHECK(BytesToText(input) == input, "bytes as text " + shown(input.toByteArray()));
    return 0;
}
