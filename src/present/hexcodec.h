#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

// Conversions between hex text and bytes. Texts are 8-bit byte strings that may hold zero
// bytes; nothing here fails: a character that is not a hex digit counts as 0.

// base to the power exponent in wrapping 32-bit arithmetic; an exponent of 0 or below gives 1.
qint32 IntPow(qint32 base, qint32 exponent);

// Value of one upper-case hex digit; any other character gives 0.
int HexDigitValue(char c);

// Value of a hex text: characters 20h and below are trimmed from both ends, every remaining
// character takes a digit position, the sum wraps at 32 bits.
qint32 HexStrToInt(QByteArrayView text);

// Bytes from hex text: characters 20h and below (blanks, tabs, line breaks) are skipped
// wherever they stand, the rest is taken in pairs; an odd last character is dropped.
QByteArray HexTextToData(QByteArrayView text);

// One byte as two upper-case hex digits and a blank: 0Ah gives "0A ".
QByteArray ByteToHexText(quint8 byte);

// Appends the hex text of every byte to out; the same text as ByteToHexText byte by byte.
void AppendHexText(QByteArray &out, QByteArrayView bytes);

// The bytes as one text, one character per byte, zero bytes included.
QByteArray BytesToText(QByteArrayView bytes);
