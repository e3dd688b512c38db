/*
 * Turns the text of number and port fields into integers and throws EConvertError for text that
 * does not fit. StrToPort narrows what StrToInt accepts, and StrToInt wraps parseInt, which
 * reports bad text as an empty optional and leaves the message to its caller.
 */
#include "net/portconvert.h"

#include "base/exceptions.h"

#include <optional>

namespace {

int digitValue(QChar c, int base)
{
    int v = -1;
    if (c >= u'0' && c <= u'9')
        v = c.unicode() - u'0';
    else if (c >= u'a' && c <= u'f')
        v = c.unicode() - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
        v = c.unicode() - u'A' + 10;
    // A hex letter fails in base 10 here: 'a' gives 10, which is not below 10.
    return v < base ? v : -1;
}

std::optional<qint32> parseInt(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Blank text, a lone sign and a bare prefix such as "$" or "0x" have no digits left and are
    // refused.
    if (i == n)
        return std::nullopt;

    // Decimal stays within the signed range; hex may use all 32 bits, as in "$FFFFFFFF".
    const quint64 limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    quint64 value = 0;
    for (; i < n; ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0)
            return std::nullopt;
        // Checking the limit after each digit keeps value within 32 bits before the next step, so
        // the 64-bit product cannot overflow however long the text is.
        value = value * base + d;
        if (value > limit)
            return std::nullopt;
    }
    const auto bits = static_cast<quint32>(value);
    // Unsigned negation wraps, so "-2147483648" converts without signed overflow; "$FFFFFFFF"
    // gives -1.
    return static_cast<qint32>(negative ? 0u - bits : bits);
}

} // namespace

qint32 StrToInt(const QString &text)
{
    if (const auto value = parseInt(text))
        return *value;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

quint16 StrToPort(const QString &text)
{
    const qint32 value = StrToInt(text);
    if (value < 0 || value > 65535)
        throw EConvertError(QStringLiteral("'%1' is not a valid port number").arg(text));
    return static_cast<quint16>(value);
}
