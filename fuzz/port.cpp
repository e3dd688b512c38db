// The texts of the port field and the speed box: StrToInt and StrToPort against a reference
// written from the documented rules; both must accept and reject the same texts, give the same
// numbers and fail with the documented messages.
#include "fuzzsupport.h"

#include "base/exceptions.h"
#include "net/portconvert.h"

#include <QRegularExpression>
#include <cstdint>
#include <optional>

namespace {

// Leading blanks, an optional sign, then decimal digits, or hex digits after $, x, X, 0x or 0X.
// Decimal stays within the signed 32-bit range; hex may use all 32 bits.
std::optional<qint32> referenceInt(const QString &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral(" *([+-]?)(\\$|0[xX]|[xX])?([0-9A-Fa-f]+)")));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const bool negative = m.captured(1) == u"-";
    const bool hex = !m.captured(2).isEmpty();
    QString digits = m.captured(3);
    if (!hex && digits.contains(QRegularExpression(QStringLiteral("[A-Fa-f]"))))
        return std::nullopt;
    while (digits.size() > 1 && digits.startsWith(u'0'))
        digits.remove(0, 1);
    if (digits.size() > (hex ? 8 : 10))
        return std::nullopt;
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, hex ? 16 : 10);
    if (!ok)
        return std::nullopt;
    if (hex)
        return value > 0xFFFFFFFFll
            ? std::nullopt
            : std::optional(qint32(negative ? 0u - quint32(value) : quint32(value)));
    if (value > (negative ? 0x80000000ll : 0x7FFFFFFFll))
        return std::nullopt;
    return qint32(negative ? -value : value);
}

template <typename Convert>
auto attempt(Convert convert, const QString &text, QString *message)
    -> std::optional<decltype(convert(text))>
{
    try {
        return convert(text);
    } catch (const EConvertError &e) {
        *message = e.message();
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Typed text: UTF-8 from the input, so that blanks, signs and digits are near at hand and
    // any other character still comes up.
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<qint32> expected = referenceInt(text);

    QString message;
    const std::optional<qint32> got = attempt(StrToInt, text, &message);
    FUZZ_CHECK(got == expected,
        "StrToInt('" + text + "') " + (got ? QString::number(*got) : "failed") + ", want "
            + (expected ? QString::number(*expected) : "failure"));
    if (!got)
        FUZZ_CHECK(message == "'" + text + "' is not a valid integer value", message);

    message.clear();
    const std::optional<quint16> port = attempt(StrToPort, text, &message);
    const bool inRange = expected && *expected >= 0 && *expected <= 65535;
    FUZZ_CHECK(port.has_value() == inRange && (!port || *port == *expected),
        "StrToPort('" + text + "') " + (port ? QString::number(*port) : "failed"));
    if (!port && expected)
        FUZZ_CHECK(message == "'" + text + "' is not a valid port number", message);
    else if (!port)
        FUZZ_CHECK(message == "'" + text + "' is not a valid integer value", message);
    return 0;
}
