// A receive view edited and fed by a script read from the input, at a small width: appends of
// text and hex, typing, deleting, moving and selecting, cut, copy and paste, clearing, resizing,
// drawing and the slices of layout that run from the event loop. After every step the text is
// compared with a plain byte array kept alongside, the caret and selection with the characters
// of that text, and the wrapped lines with a layout of the same text from scratch. A step may
// run with an allocation failing, as when memory runs out: the view then reports the failure
// once and holds exactly what it held before the step.
#include "../tests/support/failingnew.h"

#include "fuzzsupport.h"

#include "base/eventguard.h"
#include "base/testhooks.h"

#include "present/gbk.h"
#include "present/gbkmemo.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// The largest text a script builds: past it appends are skipped. The wrapped lines are compared
// at every position after every step, so a larger text only slows the search down; this is
// enough for a layout left pending after an edit at the widths used.
constexpr qsizetype kMaxText = 6000;

// What a typed key or a committed input method text adds, ending its lines in CR LF.
const QString kTypable[] = {QStringLiteral("a"), QStringLiteral(" "), QStringLiteral("Z9"),
    QStringLiteral("中"), QStringLiteral("文 字"), QStringLiteral("é"), QStringLiteral("\t"),
    QStringLiteral("word "), QStringLiteral("€")};

// Clipboard text to the bytes a paste inserts: no zero characters, a no-break space as a blank,
// and every line break (CR LF, a lone CR or LF, U+2028, U+2029) as CR LF.
QByteArray pastedBytes(const QString &text)
{
    QString lines;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0)
            continue;
        if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            continue; // the LF that follows is the break
        if (c == '\r' || c == '\n' || c == 0x2028 || c == 0x2029)
            lines += QStringLiteral("\r\n");
        else if (c == 0xA0)
            lines += QLatin1Char(' ');
        else
            lines += QChar(c);
    }
    return ToGbk(lines);
}

const Qt::Key kMoveKeys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Home,
    Qt::Key_End, Qt::Key_PageUp, Qt::Key_PageDown};

enum Op : quint8 {
    AppendText,
    AppendHex,
    Type,
    Enter,
    Backspace,
    Delete,
    Move,
    Select,
    SelectAll,
    Cut,
    Copy,
    Paste,
    SetClipboard,
    DeleteSelection,
    InputMethod,
    Click,
    SetText,
    Clear,
    Resize,
    Settle,
    Paint,
    Undo,
    Redo,
    // The next edit runs with one of its allocations failing.
    FailNext,
    OpCount
};

// Failures the view reported, as the window's failure report would show them.
int g_reported = 0;
void countFailure(const std::exception *)
{
    ++g_reported;
}

// The steps that may run with an allocation failing: those that edit the text.
bool canFail(Op op)
{
    switch (op) {
    case AppendText:
    case AppendHex:
    case Type:
    case Enter:
    case Backspace:
    case Delete:
    case Cut:
    case Paste:
    case DeleteSelection:
    case SetText:
    case Clear:
    case Undo:
    case Redo:
        return true;
    default:
        return false;
    }
}

class Script
{
public:
    Script(GbkMemo &memo, FuzzInput &in)
        : m_in(in)
        , m_memo(memo)
    {
        // One view for the process, as a new one for each script would cost more than most
        // scripts. What a script leaves that the next could notice is undone here: the text and
        // caret, a mouse button held down, a text being composed, the focus and the clipboard.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(), QPointF(), Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_memo.viewport(), &release);
        QInputMethodEvent noPreedit;
        QCoreApplication::sendEvent(&m_memo, &noPreedit);
        m_memo.clear();
        // Shown, as a hidden view lays out at its new width only when it is shown again.
        m_memo.resize(20 + in.byte() % 120, 20 + in.byte() % 60);
        m_memo.show();
        if (in.byte() & 1) {
            m_memo.activateWindow();
            m_memo.setFocus();
        } else {
            m_memo.clearFocus();
        }
        QGuiApplication::clipboard()->clear();
    }

    void run()
    {
        for (int step = 0; !m_in.atEnd(); ++step) {
            const auto op = Op(m_in.byte() % OpCount);
            m_expectedCaret.reset();
            if (m_trace)
                std::fprintf(stderr, "step %d op %d at %lld-%lld of %lld\n", step, int(op),
                    qint64(m_memo.selectionStart()), qint64(m_memo.selectionEnd()),
                    qint64(m_model.size()));
            if (m_failAfter >= 0 && canFail(op))
                failingStep(op);
            else
                this->step(op);
            if (op != FailNext)
                m_failAfter = -1;
            FUZZ_CHECK(g_reported == 0,
                QStringLiteral("step %1 (op %2): a failure was reported").arg(step).arg(int(op)));
            check(step, op);
        }
        // Whatever is left pending is laid out, and then every line must match.
        while (m_memo.layoutPending())
            QCoreApplication::processEvents();
        check(-1, Settle);
    }

private:
    // Runs a step with one of its allocations failing. When the view reports the failure (or an
    // append throws it to the link), the view must hold what it held before: the model goes
    // back too.
    void failingStep(Op op)
    {
        const QByteArray model = m_model;
        const std::vector<QByteArray> before = m_before;
        const std::vector<QByteArray> after = m_after;
        g_reported = 0;
        m_failing = true;
        TestHooks::failAllocationAfter(m_failAfter);
        try {
            step(op);
        } catch (const std::bad_alloc &) {
            ++g_reported;
        }
        TestHooks::failAllocationAfter(-1);
        m_failing = false;
        if (g_reported == 0)
            return;
        m_model = model;
        m_before = before;
        m_after = after;
        m_expectedCaret.reset();
        m_clipboard = QGuiApplication::clipboard()->text();
        g_reported = 0;
    }

    // True once a step that runs with an allocation failing has reported it.
    bool failed() const { return m_failing && g_reported > 0; }

    void step(Op op)
    {
        switch (op) {
        case AppendText: {
            const QByteArray bytes = m_in.bytes(24);
            if (m_model.size() + bytes.size() > kMaxText)
                break;
            m_memo.appendText(bytes);
            m_model += withoutZeros(bytes);
            if (!bytes.isEmpty()) {
                m_expectedCaret = 0;
                forgetEdits();
            }
            break;
        }
        case AppendHex: {
            const QByteArray bytes = m_in.bytes(8).repeated(1 + m_in.byte() % 64);
            if (m_model.size() + 3 * bytes.size() > kMaxText)
                break;
            m_memo.appendHex(bytes);
            m_model += hexText(bytes);
            if (!bytes.isEmpty()) {
                m_expectedCaret = 0;
                forgetEdits();
            }
            break;
        }
        case Type: {
            const QString text = kTypable[m_in.byte() % std::size(kTypable)];
            // A key whose text is not printable (a tab) types nothing.
            if (text.at(0).isPrint())
                replaceSelection(ToGbk(text));
            key(Qt::Key_unknown, Qt::NoModifier, text);
            break;
        }
        case Enter:
            replaceSelection("\r\n");
            key(Qt::Key_Return);
            break;
        case Backspace:
            if (m_memo.hasSelectedText())
                replaceSelection({});
            else
                replace(
                    boundaryBefore(m_model, m_memo.caretPosition()), m_memo.caretPosition(), {});
            key(Qt::Key_Backspace);
            break;
        case Delete:
            if (m_memo.hasSelectedText())
                replaceSelection({});
            else
                replace(m_memo.caretPosition(), boundaryAfter(m_model, m_memo.caretPosition()), {});
            key(Qt::Key_Delete);
            break;
        case Move: {
            const quint8 how = m_in.byte();
            Qt::KeyboardModifiers mods;
            if (how & 0x10)
                mods |= Qt::ShiftModifier;
            if (how & 0x20)
                mods |= Qt::ControlModifier;
            key(kMoveKeys[how % std::size(kMoveKeys)], mods);
            break;
        }
        case Select: {
            const qsizetype anchor = m_in.word() % (m_model.size() + 3);
            const qsizetype caret = m_in.word() % (m_model.size() + 3);
            m_memo.setSelection(anchor, caret);
            const qsizetype a = boundaryAtOrBefore(m_model, anchor);
            const qsizetype c = boundaryAtOrBefore(m_model, caret);
            FUZZ_CHECK(m_memo.selectionStart() == std::min(a, c)
                    && m_memo.selectionEnd() == std::max(a, c) && m_memo.caretPosition() == c,
                QStringLiteral("selection %1 %2 gives %3 to %4, caret %5")
                    .arg(anchor)
                    .arg(caret)
                    .arg(m_memo.selectionStart())
                    .arg(m_memo.selectionEnd())
                    .arg(m_memo.caretPosition()));
            break;
        }
        case SelectAll:
            m_memo.selectAll();
            FUZZ_CHECK(m_memo.selectionStart() == 0 && m_memo.selectionEnd() == m_model.size(),
                QStringLiteral("select all"));
            break;
        case Cut:
        case Copy: {
            // A selection that decodes to nothing (a lead byte at the end, still waiting for its
            // trail byte) leaves the clipboard as it was, and a cut of it takes nothing away.
            const QString selected = FromGbk(m_model.mid(
                m_memo.selectionStart(), m_memo.selectionEnd() - m_memo.selectionStart()));
            if (!selected.isEmpty())
                m_clipboard = selected;
            if (op == Cut) {
                if (!selected.isEmpty())
                    replaceSelection({});
                m_memo.cut();
            } else {
                m_memo.copy();
            }
            if (failed())
                break;
            FUZZ_CHECK(QGuiApplication::clipboard()->text() == m_clipboard,
                "clipboard " + QGuiApplication::clipboard()->text() + "\nwant " + m_clipboard);
            break;
        }
        case Paste:
            if (!m_clipboard.isEmpty())
                replaceSelection(pastedBytes(m_clipboard));
            m_memo.paste();
            break;
        case SetClipboard:
            m_clipboard = FromGbk(m_in.bytes(16));
            QGuiApplication::clipboard()->setText(m_clipboard);
            break;
        case DeleteSelection:
            if (m_memo.hasSelectedText())
                replaceSelection({});
            m_memo.deleteSelection();
            break;
        case InputMethod: {
            const QString commit = kTypable[m_in.byte() % std::size(kTypable)];
            QInputMethodEvent event(m_in.byte() & 1 ? QStringLiteral("zh") : QString(), {});
            event.setCommitString(commit);
            replaceSelection(ToGbk(commit));
            QCoreApplication::sendEvent(&m_memo, &event);
            break;
        }
        case Click: {
            const quint8 how = m_in.byte();
            const QPointF at(
                m_in.byte() % (m_memo.width() + 10), m_in.byte() % (m_memo.height() + 10));
            const auto type = how & 1 ? QEvent::MouseButtonDblClick
                : how & 2             ? QEvent::MouseMove
                                      : QEvent::MouseButtonPress;
            QMouseEvent event(type, at, m_memo.viewport()->mapToGlobal(at), Qt::LeftButton,
                Qt::LeftButton, how & 4 ? Qt::ShiftModifier : Qt::NoModifier);
            QCoreApplication::sendEvent(m_memo.viewport(), &event);
            break;
        }
        case SetText: {
            const QByteArray bytes = m_in.bytes(40);
            m_memo.setText(bytes);
            m_model = bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0'));
            m_expectedCaret = 0;
            forgetEdits();
            break;
        }
        case Clear:
            m_memo.clear();
            m_model.clear();
            m_expectedCaret = 0;
            forgetEdits();
            break;
        case Resize:
            m_memo.resize(20 + m_in.byte() % 120, 20 + m_in.byte() % 60);
            break;
        case Settle:
            QCoreApplication::processEvents();
            break;
        case Paint:
            m_memo.grab();
            break;
        case Undo: {
            // Whatever runs of keys the view joins into one step, an undo must give back a text
            // the area held before one of the edits since the text was last replaced.
            const bool could = m_memo.isUndoAvailable();
            m_memo.undo();
            if (failed())
                break;
            const QByteArray now = m_memo.text();
            // The model may keep a text more than the view (an edit that changed nothing looks
            // like the step before it) or more edits than the view keeps, but never fewer.
            FUZZ_CHECK(!could || !m_before.empty(), QStringLiteral("undo available"));
            if (!could) {
                FUZZ_CHECK(now == m_model, QStringLiteral("undo with nothing to undo"));
                break;
            }
            const auto back = std::find(m_before.rbegin(), m_before.rend(), now);
            FUZZ_CHECK(back != m_before.rend(),
                "undo gave a text never held: " + shown(now) + "\nfrom " + shown(m_model));
            m_before.erase(back.base() - 1, m_before.end());
            m_after.push_back(m_model);
            m_model = now;
            break;
        }
        case Redo: {
            const bool could = m_memo.isRedoAvailable();
            m_memo.redo();
            if (failed())
                break;
            FUZZ_CHECK(could == !m_after.empty(), QStringLiteral("redo available"));
            if (!could) {
                FUZZ_CHECK(m_memo.textEquals(m_model), QStringLiteral("redo with nothing to redo"));
                break;
            }
            // A redo goes back to exactly the text the undo left.
            m_before.push_back(m_model);
            m_model = m_after.back();
            m_after.pop_back();
            break;
        }
        case FailNext:
            m_failAfter = m_in.byte() % 48;
            break;
        case OpCount:
            break;
        }
    }

    // The text was replaced or received: nothing before can be undone.
    void forgetEdits()
    {
        m_before.clear();
        m_after.clear();
    }

    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString &text = {})
    {
        QKeyEvent press(QEvent::KeyPress, k, mods, text);
        QCoreApplication::sendEvent(&m_memo, &press);
        QKeyEvent release(QEvent::KeyRelease, k, mods, text);
        QCoreApplication::sendEvent(&m_memo, &release);
    }

    // What an edit of the selection does to the model, worked out before the view does it.
    void replaceSelection(const QByteArray &bytes)
    {
        replace(m_memo.selectionStart(), m_memo.selectionEnd(), bytes);
    }
    void replace(qsizetype from, qsizetype to, const QByteArray &bytes)
    {
        const QByteArray clean = withoutZeros(bytes);
        if (from == to && clean.isEmpty())
            return;
        m_before.push_back(m_model);
        m_after.clear();
        m_model.replace(from, to - from, clean);
        // The caret goes after what was put in, or before the character that it now ends in.
        m_expectedCaret = boundaryAtOrBefore(m_model, from + clean.size());
    }

    void check(int step, Op op)
    {
        const QString where = QStringLiteral("step %1 (op %2): ").arg(step).arg(int(op));
        FUZZ_CHECK(m_memo.textLength() == m_model.size() && m_memo.textEquals(m_model),
            where + "text " + shown(m_memo.text()) + "\nwant " + shown(m_model));
        const qsizetype start = m_memo.selectionStart();
        const qsizetype end = m_memo.selectionEnd();
        const qsizetype caret = m_memo.caretPosition();
        FUZZ_CHECK(0 <= start && start <= end && end <= m_model.size()
                && (caret == start || caret == end) && m_memo.hasSelectedText() == (start != end),
            where
                + QStringLiteral("selection %1 to %2, caret %3, text of %4")
                      .arg(start)
                      .arg(end)
                      .arg(caret)
                      .arg(m_model.size()));
        FUZZ_CHECK(onCharacterBoundary(m_model, start) && onCharacterBoundary(m_model, end),
            where + QStringLiteral("selection %1 to %2 inside a character of ").arg(start).arg(end)
                + shown(m_model));
        FUZZ_CHECK(
            m_memo.selectedText() == m_model.mid(start, end - start), where + "selected text");
        if (m_expectedCaret)
            FUZZ_CHECK(caret == *m_expectedCaret && start == end,
                where
                    + QStringLiteral("caret %1, want %2, selection %3 to %4")
                          .arg(caret)
                          .arg(*m_expectedCaret)
                          .arg(start)
                          .arg(end));
        const QString difference = layoutDifference(m_memo, m_model);
        FUZZ_CHECK(difference.isEmpty(), where + difference + "\ntext " + shown(m_model));
    }

    FuzzInput &m_in;
    GbkMemo &m_memo;
    QByteArray m_model;
    QString m_clipboard;
    // The texts held before each edit since the text was last replaced, and those an undo left
    // behind, for redo.
    std::vector<QByteArray> m_before;
    std::vector<QByteArray> m_after;
    std::optional<qsizetype> m_expectedCaret;
    // Allocations the next edit makes before one fails; negative for none.
    long m_failAfter = -1;
    bool m_failing = false;
    // FUZZ_TRACE=1 prints each step, to follow a failing input.
    const bool m_trace = qEnvironmentVariableIsSet("FUZZ_TRACE");
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    startGuiApplication();
    SetFailureReporter(countFailure);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static GbkMemo &memo = *new GbkMemo;
    FuzzInput in(data, size);
    Script script(memo, in);
    script.run();
    return 0;
}
