#pragma once

// What the fuzz targets share: checks that print what differs and abort, so that libFuzzer
// keeps the input and the run fails; reading a script from the input; and, for the receive
// view, an independent reading of its characters and a layout from scratch to compare with.

#include <QByteArray>
#include <QString>
#include <cstdint>

class GbkMemo;

[[noreturn]] void fuzzFail(const char *file, int line, const char *what, const QString &detail);

#define FUZZ_CHECK(cond, detail)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzzFail(__FILE__, __LINE__, #cond, (detail));                                         \
    } while (false)

// A byte string for a failure message, short enough to read.
QString shown(const QByteArray &bytes);

// Reads the input from the front, as a script; past its end every byte is 0.
class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size);
    bool atEnd() const { return m_pos >= m_size; }
    quint8 byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    quint16 word() { return quint16(byte() | (byte() << 8)); }
    // Up to max bytes, their count read first.
    QByteArray bytes(int max);
    QByteArray rest();

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// What a receive view shows for received bytes, worked out independently of it: as text
// (zero bytes are not shown), and as hex ("0A " per byte).
QByteArray withoutZeros(QByteArray bytes);
QByteArray hexText(const QByteArray &bytes);

// The application a receive view needs, headless; made once per process.
void startGuiApplication();

// Bytes a receive view's character takes at pos, read from the GBK decoder: 2 for CR LF and for
// a lead and trail byte that decode to one character, else 1.
int gbkUnitLength(const QByteArray &text, qsizetype pos);
// Whether pos lies on a character boundary, counting from the start of the text.
bool onCharacterBoundary(const QByteArray &text, qsizetype pos);
// The boundary at or before pos, pos cut back to the text first.
qsizetype boundaryAtOrBefore(const QByteArray &text, qsizetype pos);
qsizetype boundaryBefore(const QByteArray &text, qsizetype pos);
qsizetype boundaryAfter(const QByteArray &text, qsizetype pos);

// Empty when the memo's wrapped lines are those of a memo of its font and size that was given
// the text at once; else what differs. While a layout is pending, only the lines up to the
// selection are compared: those past it are an estimate until laid out.
QString layoutDifference(GbkMemo &memo, const QByteArray &text);
