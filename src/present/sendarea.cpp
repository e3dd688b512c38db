#include "present/sendarea.h"

#include "present/gbk.h"

#include <QPlainTextEdit>

QByteArray SendAreaBytes(const QPlainTextEdit *memo)
{
    // Line breaks are widened after encoding, in one pass: no byte of a GBK double-byte
    // character is ever 0Ah, so every 0Ah is a line break.
    const QByteArray encoded = ToGbk(memo->toPlainText());
    const qsizetype breaks = encoded.count('\n');
    if (breaks == 0)
        return encoded;
    QByteArray bytes(encoded.size() + breaks, Qt::Uninitialized);
    char *out = bytes.data();
    for (char c : encoded) {
        if (c == '\n')
            *out++ = '\r';
        *out++ = c;
    }
    return bytes;
}
