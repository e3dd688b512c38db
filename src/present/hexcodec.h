#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

// Conversions between hex text and bytes. Texts are 8-bit byte strings that may hold zero
// bytes; nothing here fails: a character that is not a hex digit counts as 0.

// Bytes from hex text: characters 20h and below (blanks, tabs, line breaks) are skipped
// wherever they stand, the rest is taken in pairs, "a" to "f" as "A" to "F"; an odd last
// character is dropped.
QByteArray HexTextToData(QByteArrayView text);

// The same for a text that comes in pieces, one piece at a time, so that a pair may be split
// between two pieces. pending carries the first digit of such a pair: -1 before the first
// piece, and afterwards what the last piece left. Writes into out, which has room for
// (text.size() + 1) / 2 bytes, and returns how many it wrote.
qsizetype HexTextToData(QByteArrayView text, char *out, int &pending);

// Appends the display text of every byte to out: two upper-case hex digits and a blank each,
// so 0Ah shows as "0A " and bytes one after another read "01 02 FF ".
void ByteToHexText(QByteArray &out, QByteArrayView bytes);

// The bytes as one text, one character per byte, zero bytes included.
QByteArray BytesToText(QByteArrayView bytes);
