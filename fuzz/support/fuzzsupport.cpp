/*
 * Reports failed checks, hands out a fuzz input piece by piece, and works out the characters and
 * wrapped lines that a GbkMemo is compared with. The boundary functions step through a text with
 * gbkUnitLength, which looks byte pairs up in a table filled once from Qt's GBK decoder.
 * layoutDifference holds the memo under test against a second memo that lives on between calls, so
 * startGuiApplication has to run before it.
 */
#include "fuzzsupport.h"

#include "present/gbkmemo.h"

#include <QApplication>
#include <QStringDecoder>
#include <cstdio>
#include <cstdlib>
#include <vector>

void fuzzFail(const char *file, int line, const char *what, const QString &detail)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what,
        detail.toLocal8Bit().constData());
    std::abort();
}

QString shown(const QByteArray &bytes)
{
    // 300 bytes come out as 899 characters, two digits each and 299 blanks between; the dots tell
    // that bytes were cut off.
    return QString::fromLatin1(bytes.left(300).toHex(' ')) + (bytes.size() > 300 ? "..." : "");
}

FuzzInput::FuzzInput(const uint8_t *data, size_t size)
    : m_data(data)
    , m_size(size)
{
}

QByteArray FuzzInput::bytes(int max)
{
    // The count uses up one input byte, so it cannot exceed 255 whatever max is. With max 10, a
    // count byte of 25 asks for 25 % 11 = 3 bytes.
    const size_t wanted = byte() % (max + 1);
    // Cuts the count to what is left: size 5, position 4 and 3 wanted give 1. The inner min keeps
    // the unsigned subtraction from wrapping round.
    const size_t n = std::min(wanted, m_size - std::min(m_pos, m_size));
    QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(n));
    m_pos += n;
    return out;
}

QByteArray FuzzInput::rest()
{
    const size_t left = m_size - std::min(m_pos, m_size);
    QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(left));
    // From here on atEnd() is true and byte() gives 0.
    m_pos = m_size;
    return out;
}

void startGuiApplication()
{
    // QApplication keeps referring to argc and argv for as long as it lives, so they must be
    // static, not locals of this call.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: what it holds stays reachable, so the leak check at exit finds nothing of
    // it.
    static QApplication *app = new QApplication(argc, argv);
    Q_UNUSED(app);
}

namespace {

// Which lead and trail byte pairs the GBK decoder reads as one character.
const std::vector<bool> &gbkPairs()
{
    // Indexed by lead << 8 | trail. Entries whose lead is outside 0x81 to 0xFE stay false, so an
    // ASCII byte never starts a pair.
    static const std::vector<bool> pairs = [] {
        std::vector<bool> out(65536, false);
        // Stateless, so that a lead byte left over from one pair is not carried into the decoding
        // of the next.
        QStringDecoder decoder("GBK", QStringDecoder::Flag::Stateless);
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            for (int trail = 0; trail < 256; ++trail) {
                const char bytes[2] = {char(lead), char(trail)};
                const QString s = decoder.decode(QByteArrayView(bytes, 2));
                out[size_t(lead << 8 | trail)] = s.size() == 1;
            }
        }
        return out;
    }();
    return pairs;
}

} // namespace

int gbkUnitLength(const QByteArray &text, qsizetype pos)
{
    // The last byte has nothing to pair with and counts as one, even if it is a lead byte. This
    // also keeps the read of pos + 1 inside the text.
    if (pos + 1 >= text.size())
        return 1;
    const auto c = quint8(text[pos]);
    const auto next = quint8(text[pos + 1]);
    if (c == '\r' && next == '\n')
        return 2;
    return gbkPairs()[size_t(c << 8 | next)] ? 2 : 1;
}

bool onCharacterBoundary(const QByteArray &text, qsizetype pos)
{
    // A pos outside the text is cut back first and then differs from itself, so the answer is
    // false.
    return boundaryAtOrBefore(text, pos) == pos;
}

// Walks from the start, because a trail byte can have the value of a lead byte and cannot be told
// apart on its own. In "a\r\nb", pos 2 lies inside the CR LF: the walk reaches 1, sees the next
// boundary at 3 and returns 1.
qsizetype boundaryAtOrBefore(const QByteArray &text, qsizetype pos)
{
    pos = std::clamp<qsizetype>(pos, 0, text.size());
    qsizetype p = 0;
    while (p < pos) {
        const qsizetype next = p + gbkUnitLength(text, p);
        if (next > pos)
            return p;
        p = next;
    }
    return p;
}

// Strictly before pos, except that 0 gives 0. In "a\r\nb", pos 3 gives 1, the start of the CR LF.
// Here pos is not cut back to the text.
qsizetype boundaryBefore(const QByteArray &text, qsizetype pos)
{
    qsizetype p = 0;
    qsizetype last = 0;
    while (p < pos) {
        last = p;
        p += gbkUnitLength(text, p);
    }
    return last;
}

// Takes pos to be a boundary already and does not check it; at the end of the text it stays there.
qsizetype boundaryAfter(const QByteArray &text, qsizetype pos)
{
    return pos >= text.size() ? text.size() : pos + gbkUnitLength(text, pos);
}

namespace {

// The lines of a text laid out from scratch, one for each position, kept for as long as the text
// and the view's size stay: most steps of a script leave the text as it was.
struct ScratchLayout
{
    // One view for the process: making a view costs more than laying out a short text.
    GbkMemo memo;
    QByteArray text;
    QSize size;
    int lineCount = 0;
    // Holds text.size() + 1 entries after an update, so it is empty only before the first one.
    std::vector<int> lines;

    void update(const GbkMemo &like, const QByteArray &newText)
    {
        if (memo.font() != like.font()) {
            memo.setFont(like.font());
            // No real view has this invalid size, so the comparison below fails and the text is
            // laid out again in the new font.
            size = {};
        }
        if (newText == text && like.size() == size && !lines.empty())
            return;
        text = newText;
        size = like.size();
        memo.resize(size);
        memo.setText(text);
        lineCount = memo.lineCount();
        lines.resize(size_t(text.size()) + 1);
        for (qsizetype pos = 0; pos <= text.size(); ++pos)
            lines[size_t(pos)] = memo.lineOfPosition(pos);
    }
};

} // namespace

QString layoutDifference(GbkMemo &memo, const QByteArray &text)
{
    // Never destroyed, so its widget is not torn down among the static objects at exit.
    static ScratchLayout &scratch = *new ScratchLayout;
    scratch.update(memo, text);
    const bool pending = memo.layoutPending();
    if (!pending && memo.lineCount() != scratch.lineCount)
        return QStringLiteral("%1 lines, from scratch %2")
            .arg(memo.lineCount())
            .arg(scratch.lineCount);
    // The bound is inclusive, since the position after the last byte has a line too. It indexes
    // scratch.lines, so the selection's end must lie within text.
    const qsizetype last = pending ? memo.selectionEnd() : text.size();
    for (qsizetype pos = 0; pos <= last; ++pos) {
        const int line = memo.lineOfPosition(pos);
        const int want = scratch.lines[size_t(pos)];
        if (line != want)
            return QStringLiteral("position %1 on line %2, from scratch on line %3%4")
                .arg(pos)
                .arg(line)
                .arg(want)
                .arg(pending ? " (layout pending)" : "");
    }
    return {};
}

QByteArray withoutZeros(QByteArray bytes)
{
    // The pattern is built with an explicit length, as a "\0" literal would be taken for an empty
    // string.
    bytes.replace(QByteArray(1, '\0'), QByteArray());
    return bytes;
}

QByteArray hexText(const QByteArray &bytes)
{
    QByteArray out;
    // Without the cast a byte above 0x7F could be a negative char and print as a long number.
    for (char c : bytes)
        out += QByteArray::number(quint8(c), 16).rightJustified(2, '0').toUpper() + ' ';
    return out;
}
