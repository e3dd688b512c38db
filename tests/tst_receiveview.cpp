// The receive rules and the receive view as the user and the links see them: text, selection,
// caret and scroll after each kind of append, the clear buttons, GBK and line breaks, typing,
// selecting and copying.
#include "testsupport.h"

#include "present/gbk.h"
#include "present/gbkmemo.h"
#include "present/charcounts.h"
#include "present/rowindex.h"
#include "present/receiveview.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QScopeGuard>
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace {

// Serial chunks go to one view; TCP and UDP chunks share the other, so tests pick the view with
// path != Path::Serial. The path also decides what follows the append.
enum class Path { Serial, Tcp, Udp };

// What each link's handler does with one chunk.
void deliver(const ReceiveView &view, Path path, const QByteArray &bytes)
{
    // Serial and TCP select up to the end and scroll there after the append. UDP stops at the
    // append, which leaves the caret at 0: "xy" with the datagram "AB" becomes "xyAB", nothing
    // selected and the top of the text in view.
    switch (path) {
    case Path::Serial:
        AppendReceived(view, bytes);
        SelectAndScrollToEnd(view);
        break;
    case Path::Tcp:
        AppendReceived(view, bytes);
        SelectAndScrollToEnd(view);
        break;
    case Path::Udp:
        AppendReceived(view, bytes);
        break;
    }
}

// Each line ends in CR LF, so a memo shows one more line than count, the last one empty: lines(60)
// gives 61 as long as none of them wraps.
QByteArray lines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += "line " + QByteArray::number(i) + "\r\n";
    return out;
}

} // namespace

// Lets Path be stored as a test column, which addColumn and QFETCH need. It has to stand at global
// scope, after the enum and outside the unnamed namespace.
Q_DECLARE_METATYPE(Path)

class tst_ReceiveView : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each data row, so no text, hex setting or undo step is
    // carried over from one to the next. It waits for the window to be exposed because rows and
    // scroll positions depend on the real size of the memos.
    void init()
    {
        form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    // Runs after a failed test too, so the next init never starts with an old window still open.
    void cleanup() { form.reset(); }

    void appendStates_data();
    void appendStates();
    void scrollFollowsThePath();
    void hexBoxReadAtEachAppend();
    void clearButtons_data();
    void clearButtons();
    void gbkSplitAcrossChunks();
    void lineBreaks_data();
    void lineBreaks();
    void hexWrapsBetweenGroups();
    void incrementalLayoutMatchesFullLayout_data();
    void incrementalLayoutMatchesFullLayout();
    void editsKeepLayoutConsistent();
    void editInUniformHexSettles_data();
    void editInUniformHexSettles();
    void pendingLayoutMatchesFullLayout_data();
    void pendingLayoutMatchesFullLayout();
    void appendedRowsAtTheirEdges_data();
    void appendedRowsAtTheirEdges();
    void longLineWithoutBreak_data();
    void longLineWithoutBreak();
    void typing();
    void keyboardSelectionAndCopy();
    void mouseSelection();
    void contextMenu();
    void undoStopsAtReceivedText();
    void inputMethod();
    void selectionShownOnlyWithFocus();
    void readableFromOutside();

private:
    // Gives the network view, shared by TCP and UDP, for true and the serial view for false. It
    // reads form, so it is valid only between init and cleanup.
    ReceiveView view(bool network) const
    {
        return network ? form->networkView() : form->serialView();
    }
    // Owns the window; the pointers inside a ReceiveView are dead once cleanup resets it.
    std::unique_ptr<TForm1> form;
};

void tst_ReceiveView::appendStates_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("before"); // text already shown
    // Anchor and caret are kept apart because a selection can run backwards: anchor 3 with caret 2
    // selects the range 2 to 3 with the caret at its start.
    QTest::addColumn<int>("userAnchor"); // the user's selection before the chunk
    QTest::addColumn<int>("userCaret");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selEnd");
    QTest::addColumn<int>("caret");

    // A byte takes three characters in hex, two digits and a blank, so two bytes give a text of
    // six, all of it selected with the caret at 6.
    QTest::newRow("serial hex") << Path::Serial << true << QByteArray() << 0 << 0
                                << QByteArray("\x41\x42") << QByteArray("41 42 ") << 0 << 6 << 6;
    // The length is passed because a QByteArray made from the bare literal would end at the zero
    // byte and the chunk would be just "A".
    QTest::newRow("serial text skips zero")
        << Path::Serial << false << QByteArray() << 0 << 0 << QByteArray("A\0B", 3)
        << QByteArray("AB") << 0 << 2 << 2;
    QTest::newRow("tcp text skips zero (mended)")
        << Path::Tcp << false << QByteArray() << 0 << 0 << QByteArray("A\0B", 3) << QByteArray("AB")
        << 0 << 2 << 2;
    // The user's selection 1 to 2 is dropped and the caret goes to 0, whereas the same chunk over
    // TCP leaves everything selected.
    QTest::newRow("udp text skips zero, caret at start")
        << Path::Udp << false << QByteArray("xy") << 1 << 2 << QByteArray("A\0B", 3)
        << QByteArray("xyAB") << 0 << 0 << 0;
    // Only text mode skips zero bytes; in hex a zero is shown like any other byte.
    QTest::newRow("tcp hex zero byte") << Path::Tcp << true << QByteArray() << 0 << 0
                                       << QByteArray(1, '\0') << QByteArray("00 ") << 0 << 3 << 3;
    // In hex CR and LF become digits and break no line. The "Z" already there is left as it was.
    QTest::newRow("udp hex") << Path::Udp << true << QByteArray("Z") << 0 << 1
                             << QByteArray("\x0D\x0A") << QByteArray("Z0D 0A ") << 0 << 0 << 0;
    QTest::newRow("typed text extended") << Path::Serial << false << QByteArray("x") << 1 << 1
                                         << QByteArray("AB") << QByteArray("xAB") << 0 << 3 << 3;
    // An empty chunk appends nothing and leaves the selection alone, but the step after it still
    // runs: it keeps the start at 2 and moves the end to 5. The row below differs in this, since a
    // chunk of zeros resets the start to 0 although it adds no text either.
    QTest::newRow("tcp empty read extends the user's selection")
        << Path::Tcp << false << QByteArray("hello") << 3 << 2 << QByteArray()
        << QByteArray("hello") << 2 << 5 << 5;
    QTest::newRow("tcp only zeros still replaces")
        << Path::Tcp << false << QByteArray("hello") << 3 << 2 << QByteArray(2, '\0')
        << QByteArray("hello") << 0 << 5 << 5;
    QTest::newRow("serial only zeros still replaces")
        << Path::Serial << false << QByteArray("hello") << 4 << 4 << QByteArray(1, '\0')
        << QByteArray("hello") << 0 << 5 << 5;
    // A datagram of nothing but zeros still counts as an append, so the caret goes to 0. The empty
    // datagram below does not, and keeps anchor 4 and caret 1.
    QTest::newRow("udp only zeros resets caret")
        << Path::Udp << false << QByteArray("hello") << 4 << 4 << QByteArray(1, '\0')
        << QByteArray("hello") << 0 << 0 << 0;
    QTest::newRow("udp empty datagram changes nothing")
        << Path::Udp << false << QByteArray("hello") << 4 << 1 << QByteArray()
        << QByteArray("hello") << 1 << 4 << 1;
}

void tst_ReceiveView::appendStates()
{
    QFETCH(Path, path);
    QFETCH(bool, hex);
    QFETCH(QByteArray, before);
    QFETCH(int, userAnchor);
    QFETCH(int, userCaret);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, text);
    QFETCH(int, selStart);
    QFETCH(int, selEnd);
    QFETCH(int, caret);

    const ReceiveView v = view(path != Path::Serial);
    // The text goes in first, since the selection counts positions in it, and the hex box is set
    // last before the chunk, because the append reads it.
    v.memo->setText(before);
    v.memo->setSelection(userAnchor, userCaret);
    v.hexBox->setChecked(hex);
    deliver(v, path, bytes);

    QCOMPARE(v.memo->text(), text);
    QCOMPARE(v.memo->selectionStart(), selStart);
    QCOMPARE(v.memo->selectionEnd(), selEnd);
    QCOMPARE(v.memo->caretPosition(), caret);
    // The other view never changes.
    QCOMPARE(view(path == Path::Serial).memo->textLength(), 0);
}

void tst_ReceiveView::scrollFollowsThePath()
{
    const ReceiveView v = view(true);
    GbkMemo *memo = v.memo;
    // Sixty short lines are meant to be more than the memo can show. The check on last below makes
    // sure of it, since with fewer lines the first visible one would be 0 whatever the scrolling
    // did.
    deliver(v, Path::Tcp, lines(60));
    const int last = memo->lineCount() - 1;
    QVERIFY(last > memo->visibleLineCount());
    // The last line stands at the bottom of the view: with 61 lines and 20 visible, last is 60 and
    // the first visible line is 41.
    QCOMPARE(memo->firstVisibleLine(), last - memo->visibleLineCount() + 1);
    // The bar is given time, as its value may follow the memo's own first line only after events
    // have run.
    QTRY_COMPARE(memo->verticalScrollBar()->value(), memo->firstVisibleLine());

    // The text goes onto the empty last line, so the number of lines stays the same; what changes
    // is the scroll position, back to the top.
    deliver(v, Path::Udp, "datagram");
    QCOMPARE(memo->firstVisibleLine(), 0);
    QCOMPARE(memo->caretPosition(), 0);
    QTRY_COMPARE(memo->verticalScrollBar()->value(), 0);

    deliver(v, Path::Tcp, "more");
    QCOMPARE(memo->firstVisibleLine(), memo->lineCount() - memo->visibleLineCount());
    QCOMPARE(memo->selectionStart(), 0);
    QCOMPARE(memo->selectionEnd(), memo->textLength());

    // The user scrolls with the bar; the next serial chunk brings the end back.
    memo->verticalScrollBar()->setValue(3);
    QCOMPARE(memo->firstVisibleLine(), 3);
    deliver(view(false), Path::Serial, "x"); // other view: this one stays where it is
    QCOMPARE(memo->firstVisibleLine(), 3);
}

void tst_ReceiveView::hexBoxReadAtEachAppend()
{
    const ReceiveView v = view(true);
    deliver(v, Path::Tcp, "AB");
    // The box is switched between chunks to show that it governs only what comes after: the first
    // "AB" stays text, the second turns into "41 42 ", and the "C" is text again.
    v.hexBox->setChecked(true);
    deliver(v, Path::Tcp, "AB");
    v.hexBox->setChecked(false);
    deliver(v, Path::Udp, "C");
    QCOMPARE(v.memo->text(), QByteArray("AB41 42 C"));
}

void tst_ReceiveView::clearButtons_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("Button5 clears Memo1") << false;
    QTest::newRow("Button6 clears Memo3") << true;
}

void tst_ReceiveView::clearButtons()
{
    QFETCH(bool, network);
    const ReceiveView cleared = view(network);
    const ReceiveView kept = view(!network);
    QPushButton *button = network ? form->Button6 : form->Button5;
    // Hex is on for the cleared view alone, so that the checks after the click can tell that
    // clearing removes the text but leaves the box ticked.
    cleared.hexBox->setChecked(true);
    deliver(cleared, Path::Tcp, lines(40));
    deliver(kept, Path::Tcp, lines(40));

    button->click();
    QCOMPARE(cleared.memo->textLength(), 0);
    // An empty memo still has one line, the one the caret stands on.
    QCOMPARE(cleared.memo->lineCount(), 1);
    QCOMPARE(cleared.memo->firstVisibleLine(), 0);
    QVERIFY(cleared.hexBox->isChecked());
    QCOMPARE(kept.memo->text(), lines(40));

    button->click(); // on an empty view: still empty
    QCOMPARE(cleared.memo->textLength(), 0);
    // Comes out as "01 ", which shows that the hex setting is still obeyed after two clears.
    deliver(cleared, Path::Tcp, "\x01");
    QCOMPARE(cleared.memo->text(), QByteArray("01 "));

    // Any other Tag does nothing.
    QPushButton other;
    // The handler goes by the Tag of its sender. A button with a Tag that stands for neither view
    // must leave both texts alone.
    other.setProperty("Tag", 3);
    form->Button5Click(&other);
    QCOMPARE(cleared.memo->text(), QByteArray("01 "));
    QCOMPARE(kept.memo->text(), lines(40));
}

void tst_ReceiveView::gbkSplitAcrossChunks()
{
    const ReceiveView v = view(true);
    // Two bytes for each character, so four in all; the cut after the first byte leaves a lone
    // lead byte at the end of the first chunk.
    const QByteArray chinese = ToGbk(QStringLiteral("中文"));
    QCOMPARE(chinese.size(), 4);
    deliver(v, Path::Tcp, chinese.left(1));
    deliver(v, Path::Tcp, chinese.mid(1));
    QCOMPARE(v.memo->plainText(), QStringLiteral("中文"));
    // The caret steps over whole characters, so the split byte pair is one character.
    v.memo->setFocus();
    // The TCP chunks left everything selected. With that selection a Right key would collapse it
    // instead of stepping over one character.
    v.memo->setSelection(0, 0);
    QTest::keyClick(v.memo, Qt::Key_Right);
    // Positions count bytes, not characters, so one step over a double-byte character moves the
    // caret by 2.
    QCOMPARE(v.memo->caretPosition(), 2);
    QTest::keyClick(v.memo, Qt::Key_Right);
    QCOMPARE(v.memo->caretPosition(), 4);
    // Backspace takes both bytes of the character before the caret. Removing only one would leave
    // a lone lead byte, which could pair with whatever follows.
    QTest::keyClick(v.memo, Qt::Key_Backspace);
    QCOMPARE(v.memo->plainText(), QStringLiteral("中"));

    // Deleting what stood between CR and LF joins them into one line break; the caret must
    // not be left between the two, where the next key would split them again.
    v.memo->clear();
    deliver(v, Path::Tcp, "A\rX\nB");
    // Position 3 lies after the X, counting A, CR and X. Once X is gone the caret would be at 2,
    // between CR and LF, so 1 is expected, the place before the whole break.
    v.memo->setSelection(3, 3);
    QTest::keyClick(v.memo, Qt::Key_Backspace);
    QCOMPARE(v.memo->text(), QByteArray("A\r\nB"));
    QCOMPARE(v.memo->caretPosition(), 1);
    QTest::keyClicks(v.memo, "z");
    QCOMPARE(v.memo->text(), QByteArray("Az\r\nB"));
}

void tst_ReceiveView::lineBreaks_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("lineOfLast"); // line of the last byte

    QTest::newRow("CR LF") << QList<QByteArray> {"A\r\nB"} << 2 << 1;
    QTest::newRow("lone LF") << QList<QByteArray> {"A\nB\nC"} << 3 << 2;
    QTest::newRow("lone CR is no break") << QList<QByteArray> {"A\rB"} << 1 << 0;
    // After the first chunk the CR stands at the end of the text and breaks nothing. The LF that
    // follows must join it, so the rows already laid out for the CR have to be looked at again.
    QTest::newRow("CR LF split across chunks") << QList<QByteArray> {"A\r", "\nB"} << 2 << 1;
    QTest::newRow("CR then not LF") << QList<QByteArray> {"A\r", "B"} << 1 << 0;
    QTest::newRow("break at the end") << QList<QByteArray> {"A\r\n"} << 2 << 0;
    QTest::newRow("control bytes shown in line")
        << QList<QByteArray> {QByteArray("\x01\x02\t\x7F", 4)} << 1 << 0;
}

void tst_ReceiveView::lineBreaks()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, lines);
    QFETCH(int, lineOfLast);
    const ReceiveView v = view(false);
    QByteArray all;
    // Chunks go in one at a time while all collects the same bytes, so the text can be checked as
    // a whole however it was cut.
    for (const QByteArray &c : chunks) {
        deliver(v, Path::Serial, c);
        all += c;
    }
    QCOMPARE(v.memo->text(), all);
    QCOMPARE(v.memo->lineCount(), lines);
    QCOMPARE(v.memo->lineOfPosition(all.size() - 1), lineOfLast);
    // Control bytes other than line breaks take room on the line, so nothing is invisible.
    if (QTest::currentDataTag() == QLatin1String("control bytes shown in line"))
        QVERIFY(v.memo->positionToPoint(4).x() > v.memo->positionToPoint(0).x() + 4 * 4);
}

void tst_ReceiveView::hexWrapsBetweenGroups()
{
    const ReceiveView v = view(true);
    v.hexBox->setChecked(true);
    QByteArray bytes;
    // Multiplying by 37 runs through all byte values in a mixed order, since 37 shares no factor
    // with 256, so rows hold different digits.
    for (int i = 0; i < 1000; ++i)
        bytes += char(i * 37);
    // Pieces of 97 bytes, 291 characters, make it likely that appends end in the middle of a row,
    // which the next append then has to continue.
    for (int at = 0; at < bytes.size(); at += 97)
        deliver(v, Path::Tcp, bytes.mid(at, 97));
    GbkMemo *memo = v.memo;
    // Without many wrapped rows the loop below would find hardly any row starts to check.
    QVERIFY(memo->lineCount() > 20);
    const int width = memo->viewport()->width();
    for (qsizetype pos = 1; pos < memo->textLength(); ++pos) {
        if (memo->lineOfPosition(pos) != memo->lineOfPosition(pos - 1)) {
            // Three characters a byte put group starts at 0, 3, 6 and so on, so a row that starts
            // at 7 would have cut a group after its first digit.
            QCOMPARE(pos % 3, 0); // each line starts with a whole group
            // The blank that ends a group stays on the row before, so the first digit stands at
            // the left edge.
            QCOMPARE(memo->positionToPoint(pos).x(), memo->positionToPoint(0).x());
        }
        // A line's digits fit the view.
        if (memo->text().at(pos) != ' ')
            QVERIFY2(memo->positionToPoint(pos + 1).x() <= width
                    || memo->lineOfPosition(pos + 1) != memo->lineOfPosition(pos),
                qPrintable(QString::number(pos)));
    }
}

void tst_ReceiveView::incrementalLayoutMatchesFullLayout_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("width"); // 0: the window's own
    QTest::addColumn<bool>("sixteens"); // text read sixteen bytes at a time where built for it
    QTest::newRow("text") << false << 1 << 0 << true;
    QTest::newRow("text 2") << false << 2 << 0 << true;
    // The same text as the first row, laid out the other way.
    QTest::newRow("text, eight bytes at a time") << false << 1 << 0 << false;
    QTest::newRow("hex") << true << 3 << 0 << true;
    QTest::newRow("hex after text") << true << 4 << 0 << true;
    QTest::newRow("hex, narrower than a group") << true << 5 << 30 << true;
    QTest::newRow("text, narrower than a character") << false << 6 << 30 << true;
}

void tst_ReceiveView::incrementalLayoutMatchesFullLayout()
{
    QFETCH(bool, hex);
    QFETCH(int, seed);
    QFETCH(int, width);
    QFETCH(bool, sixteens);
    // The switch is static and so holds for other tests too. The guard on the next line turns it
    // back on even when a failed comparison leaves the function early.
    RowIndex::allowSixteens(sixteens);
    const auto allowSixteens = qScopeGuard([] { RowIndex::allowSixteens(true); });
    const ReceiveView v = view(true);
    // The width is set before any text arrives, so that every chunk is laid out at the width that
    // the memo made for comparison copies later.
    if (width > 0)
        v.memo->resize(width, v.memo->height());
    // A fixed seed repeats the same chunks on each run, so a failing row can be run again.
    srand(uint(seed));
    // The pieces are chosen to interact: "\r" and "\n" can meet as one break across a chunk's end,
    // and "\xB0" followed by "\xA1" forms one double-byte character. The long word without a blank
    // has to be broken inside itself in a narrow view.
    const QByteArray pieces[]
        = {"word ", "x", " ", "\r\n", "\n", "\r", ToGbk(QStringLiteral("中文字")), "\xB0", "\xA1",
            "averyveryverylongwordwithoutanyblankatall", "    "};
    // Leaves a row that begins as plain text and goes on as hex groups, since the box is ticked
    // only afterwards.
    if (seed == 4)
        deliver(v, Path::Tcp, "typed text then hex ");
    v.hexBox->setChecked(hex);
    for (int i = 0; i < 300; ++i) {
        QByteArray chunk;
        const int n = rand() % 6 + 1;
        for (int k = 0; k < n; ++k)
            chunk += pieces[rand() % int(std::size(pieces))];
        deliver(v, Path::Tcp, chunk);
    }
    // Takes the same font, size and bytes, but gets the text in one call. Its rows are those of a
    // layout from scratch, against which the 300 appends are held.
    GbkMemo full;
    full.setFont(v.memo->font());
    full.resize(v.memo->size());
    full.setText(v.memo->text());
    QCOMPARE(v.memo->lineCount(), full.lineCount());
    // The end of the text is included, one past the last byte, because the caret can stand there.
    for (qsizetype pos = 0; pos <= full.textLength(); ++pos)
        QCOMPARE(v.memo->lineOfPosition(pos), full.lineOfPosition(pos));
}

void tst_ReceiveView::editsKeepLayoutConsistent()
{
    const ReceiveView v = view(true);
    GbkMemo *memo = v.memo;
    memo->setFocus();
    v.hexBox->setChecked(true);
    QByteArray bytes;
    for (int i = 0; i < 600; ++i)
        bytes += char(i);
    // Fills the memo with 600 groups, 1800 characters, for the edits to fall into. The append
    // after it is also hex, so its CR LF shows as "0D 0A " and breaks no line.
    deliver(v, Path::Tcp, bytes);
    deliver(v, Path::Tcp, "\r\n");
    srand(5);
    const QByteArray inserts[] = {"a", "word ", "\r\n", ToGbk(QStringLiteral("中")), "  "};
    GbkMemo full;
    full.setFont(memo->font());
    full.resize(memo->size());
    for (int i = 0; i < 60; ++i) {
        // The modulus is one more than the length, so an edit can also fall at the very end, and
        // an empty text does not divide by zero.
        const qsizetype at = rand() % (memo->textLength() + 1);
        // About one round in three selects up to 39 bytes, and such a range may reach past the end
        // of the text. In the other rounds it is only a caret.
        const qsizetype len = rand() % 3 == 0 ? rand() % 40 : 0;
        memo->setSelection(at, at + len);
        // In about half the rounds Delete runs first, on the selection or on the character after
        // the caret, so the paste becomes a second edit at the same place. Otherwise the paste
        // replaces the selection in one step.
        if (rand() % 2)
            QTest::keyClick(memo, Qt::Key_Delete);
        QGuiApplication::clipboard()->setText(FromGbk(inserts[rand() % int(std::size(inserts))]));
        QTest::keySequence(memo, QKeySequence::Paste);
        // The second memo is laid out anew after every round, so the first wrong edit is caught
        // before later edits can hide it.
        full.setText(memo->text());
        QCOMPARE(memo->lineCount(), full.lineCount());
        // Each seventh position is enough here, as the line count has to match as well and the
        // loop runs for sixty edits.
        for (qsizetype pos = 0; pos <= full.textLength(); pos += 7)
            QCOMPARE(memo->lineOfPosition(pos), full.lineOfPosition(pos));
    }
}

// Hex of one repeated byte never lines up again after an edit that moves a group to the next
// row: a key lays out only what is in view and the rest follows in the background, while
// keys, appends and scrolling go on.
void tst_ReceiveView::editInUniformHexSettles_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << QString();
    QTest::newRow("more keys") << QStringLiteral("keys");
    QTest::newRow("backspace") << QStringLiteral("backspace");
    QTest::newRow("append") << QStringLiteral("append");
    QTest::newRow("scroll to the end and paint") << QStringLiteral("scroll");
    QTest::newRow("edit near the end") << QStringLiteral("edit end");
}

void tst_ReceiveView::editInUniformHexSettles()
{
    QFETCH(QString, meanwhile);
    GbkMemo *memo = view(true).memo;
    memo->setFocus();
    // 262144 bytes give 786432 characters, too many rows to lay out again within one key press.
    memo->appendHex(QByteArray(256 * 1024, '\0'));
    // Rounds down to a group start and adds one, which puts the caret between the two digits of a
    // group: 786432 / 2 is 393216, a multiple of 3, so the caret goes to 393217.
    const qsizetype middle = memo->textLength() / 2 / 3 * 3 + 1;
    memo->setSelection(middle, middle);
    const int rowsBefore = memo->lineCount();
    // Each key widens one group; soon a group no longer fits its row.
    for (int i = 0; i < 60 && !memo->layoutPending(); ++i)
        QTest::keyClick(memo, Qt::Key_A);
    // The rest of the test is about work done while layout is pending. If it had already settled,
    // the actions below would prove nothing.
    QVERIFY(memo->layoutPending());
    // Until then the old rows, moved, stand in for the rest.
    QVERIFY(std::abs(memo->lineCount() - rowsBefore) <= 3);
    if (meanwhile == QLatin1String("keys")) {
        // Further edits fall into rows that are still provisional. Return then adds a real line
        // break, from which the rows after it start afresh.
        QTest::keyClicks(memo, QStringLiteral("bcd"));
        QTest::keyClick(memo, Qt::Key_Return);
    } else if (meanwhile == QLatin1String("backspace")) {
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(memo, Qt::Key_Backspace);
    } else if (meanwhile == QLatin1String("append")) {
        // An append needs the true last row to go on from, so no layout may be pending once it
        // returns.
        memo->appendHex(QByteArray(1000, '\x11'));
        QVERIFY(!memo->layoutPending());
    } else if (meanwhile == QLatin1String("scroll")) {
        // The end of the text is where the rows are still the old ones, moved. repaint draws at
        // once rather than through the event loop, so the drawing meets them before the background
        // work can catch up.
        memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
        memo->viewport()->repaint();
    } else if (meanwhile == QLatin1String("edit end")) {
        // A second edit far behind the first, so there are rows awaiting layout ahead of it when
        // it is made.
        memo->setSelection(memo->textLength() - 4, memo->textLength() - 4);
        QTest::keyClicks(memo, QStringLiteral("xyz"));
    }
    // The wait runs the event loop, which the background layout needs to make progress.
    QTRY_VERIFY_WITH_TIMEOUT(!memo->layoutPending(), 30000);

    GbkMemo full;
    full.setFont(memo->font());
    full.resize(memo->size());
    full.setText(memo->text());
    QCOMPARE(memo->lineCount(), full.lineCount());
    for (qsizetype pos = 0; pos <= full.textLength(); ++pos) {
        // A plain comparison first, as there are over 786000 positions; the macro is called only
        // for a mismatch, to report both values.
        if (memo->lineOfPosition(pos) != full.lineOfPosition(pos))
            QCOMPARE(memo->lineOfPosition(pos), full.lineOfPosition(pos));
    }
}

// Edits, slices of pending layout and appends in any order: once settled, the rows are those
// of a layout from scratch.
void tst_ReceiveView::pendingLayoutMatchesFullLayout_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<bool>("mixed"); // text among the hex
    // Small pages make an edit or a slice of layout cross page ends in nearly any round, which
    // full pages would seldom do.
    QTest::addColumn<int>("page"); // row starts a page holds
    const int full = int(RowStarts::kPageSize);
    QTest::newRow("uniform hex") << 1 << false << full;
    QTest::newRow("uniform hex 2") << 2 << false << full;
    QTest::newRow("hex and text") << 3 << true << full;
    QTest::newRow("hex and text 2") << 4 << true << full;
    // Rows split over many pages, so that edits cross their ends.
    QTest::newRow("uniform hex, pages of 4") << 5 << false << 4;
    QTest::newRow("hex and text, pages of 4") << 6 << true << 4;
    QTest::newRow("hex and text, pages of 32") << 7 << true << 32;
}

void tst_ReceiveView::pendingLayoutMatchesFullLayout()
{
    QFETCH(int, seed);
    QFETCH(bool, mixed);
    QFETCH(int, page);
    // This test drives the store and the row index directly, without a memo. The form only lends
    // its font.
    const TextMetrics m(form->Memo1->font());
    TextStore store;
    // Only this index gets the row's page size. The one to compare with keeps the default, so a
    // fault tied to page ends cannot show up alike in both.
    RowIndex rows {size_t(page)};
    RowIndex full;
    rows.setWidth(250);
    full.setWidth(250);
    // 20000 zero bytes make 60000 characters of equal groups, so an edit that shifts them leaves
    // no row start that falls back into place by itself.
    store.appendHex(QByteArray(20000, '\0'));
    rows.reset(store, m);
    const QByteArray pieces[] = {"a", "0", "00 ", "word ", "\r\n", ToGbk(QStringLiteral("中")),
        "  ", "averyveryverylongwordwithoutanyblank"};
    srand(uint(seed));
    bool wasPending = false;
    for (int i = 0; i < 400; ++i) {
        // Of ten values, 0 to 4 edit, 5 to 7 lay out a slice, 8 appends hex, and 9 appends text in
        // the mixed rows but does nothing in the others.
        const int what = rand() % 10;
        if (what < 5) {
            const qint64 pos = rand() % (store.size() + 1);
            // Limited to what stands after pos, so an edit near the end never removes more than
            // there is.
            const qint64 removed
                = rand() % 3 == 0 ? std::min<qint64>(rand() % 30, store.size() - pos) : 0;
            // Without mixed, about three inserts in four are a single "0", which moves the groups
            // by one character and keeps the text nearly uniform.
            const QByteArray bytes = mixed || rand() % 4 == 0
                ? pieces[rand() % int(std::size(pieces))]
                : QByteArray("0");
            // The store is changed in two steps, but the index is told of one edit: removed bytes
            // gone and bytes.size() new ones at pos. The store must be changed before the plan is
            // made, as the plan reads the new text.
            store.replace(pos, removed, {});
            store.replace(pos, 0, bytes);
            // rowOf is asked while the index still has the rows from before the edit. Adding 0 to
            // 3 varies the row passed on, so the plan stops at different distances from the edit.
            // Nothing in the index changes until apply.
            RowIndex::Plan plan
                = rows.planEdit(store, m, pos, removed, bytes.size(), rows.rowOf(pos) + rand() % 4);
            rows.apply(plan);
        } else if (what < 8) {
            // Small slices leave layout pending over several rounds, so that later edits and
            // appends run into it.
            rows.layoutMore(store, m, 1 + rand() % 40);
        } else if (what == 8) {
            // Taken before the append, since appendedHex has to be told where the new digits
            // begin.
            const qint64 oldSize = store.size();
            const QByteArray bytes(1 + rand() % 100, char(rand() % 3));
            store.appendHex(bytes);
            rows.appendedHex(store, m, oldSize, bytes);
        } else if (mixed) {
            const QByteArray bytes = pieces[rand() % int(std::size(pieces))];
            store.append(bytes);
            rows.appended(store, m);
        }
        // Remembers whether layout was ever left over. The check after the loop would fail if all
        // edits had settled at once, and the test had missed its subject.
        wasPending = wasPending || rows.pending();
        // Rows are compared only after rounds 49, 99 and so on up to 399, eight times in all. In
        // between, pending layout is allowed to pile up.
        if (i % 50 != 49)
            continue;
        // Runs until layoutMore reports that nothing is left; before that the rows may rightly
        // differ from a full layout.
        while (rows.layoutMore(store, m)) { }
        full.reset(store, m);
        // Compared first, because the loop asks both indexes for the same row numbers.
        QCOMPARE(rows.count(), full.count());
        for (int r = 0; r < full.count(); ++r)
            QCOMPARE(rows.start(r), full.start(r));
    }
    QVERIFY(wasPending);
}

// Appended text laid out where rows, appends and the store's blocks end, against the layout
// from scratch: appended as given, and one byte at a time. The width is the advance of a text,
// give or take a pixel, so that a run of glyphs, a blank or a double-byte character meets the
// edge exactly.
void tst_ReceiveView::appendedRowsAtTheirEdges_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    // The row width is the summed advance of this text in the font in use, so the edge cases hold
    // in whatever font the form has.
    QTest::addColumn<QByteArray>("widthOf");
    QTest::addColumn<int>("widthDelta");
    QTest::addColumn<qint64>("before"); // bytes of text ahead of the chunks

    const QByteArray zhong = ToGbk(QStringLiteral("中"));
    const QByteArray words = ToGbk(QStringLiteral("中文字"));
    const QByteArray sixteen = "abcdefghijklmnop";
    // Used for the filler ahead of the chunks: with block - 1 bytes before it, the first byte of a
    // chunk is the last of a block and its second byte opens the next one.
    const qint64 block = BlockBytes::kBlockSize;
    auto add = [](const char *name, QList<QByteArray> chunks, QByteArray widthOf, int delta = 0,
                   qint64 before = 0) {
        QTest::newRow(name) << chunks << widthOf << delta << before;
    };
    // The text repeats, so it measures the same again and meets the edge at 16, 32 and 48 glyphs.
    // The two cases below move the edge by one pixel: at -1 the sixteenth glyph no longer fits, at
    // 1 a pixel is left over.
    add("glyphs fill the row, eight at a time", {sixteen + sixteen + sixteen + "abc"}, sixteen);
    add("glyphs a pixel past the row", {sixteen + sixteen + sixteen + "abc"}, sixteen, -1);
    add("glyphs a pixel short of the row", {sixteen + sixteen + sixteen + "abc"}, sixteen, 1);
    // Eleven glyphs to a row is no multiple of eight, so the edge lies inside a group of eight and
    // has to be found glyph by glyph.
    add("glyphs fill the row, one at a time", {"abcdefghijkabcdefghijkabcdefghijk"}, "abcdefghijk");
    // The first two appends each end just where a row is full, so the next one must start a new
    // row from a state in which nothing is left over.
    add("run ends at the row's end", {"abcdefghijk", "abcdefghijk", "abcd"}, "abcdefghijk");
    add("word ends at the edge", {"word1 word2 word3 word4 word5 word6"}, "word1");
    add("blank at the edge", {"word1 word2 word3 word4 word5 word6"}, "word1 ");
    add("blank past the edge", {"word1 word2 word3 word4 word5 word6"}, "word1 w", -1);
    // 300 blanks in a row three letters wide, so that the run of blanks goes on far beyond the
    // edge before the x comes.
    add("blanks past twice the width", {QByteArray(300, ' ') + "x" + QByteArray(90, ' ')}, "abc");
    add("blank at the end of an append", {"word1 ", "word2 ", "word3 ", "word4"}, "word1 w");
    add("double-byte characters fill the row", {words + words + words + words}, words);
    add("double-byte character past the edge", {"ab" + words + words + words}, "ab" + zhong, -1);
    add("double-byte character past the edge, after a word",
        {"ab cd" + words + words + "ef gh" + words + sixteen}, "ab cd" + zhong, -1);
    // The first append ends in a lone lead byte. When its trail byte arrives the pair is one
    // character, so what was worked out for the single byte no longer holds.
    add("double-byte character split across appends",
        {"ab" + zhong.left(1), zhong.mid(1) + "cd" + words, words}, "ab" + zhong);
    add("CR LF split across appends", {"abcdef\r", "\nghijkl\r", "mn\r\n"}, "abc");
    // 81 30 and FE FF are no GBK pairs, as a trail byte lies in 40 to FE without 7F. The closing
    // 81 is a lead byte at the end of its append and can pair with the z of the next one.
    add("CR, control bytes and bytes of no character",
        {"ab\rc\x01\t\x7F\x80\xFF\x81\x30 \xFE\xFF xy\x81", "z"}, "abcde");
    // An empty text and a delta of 1 give a row one pixel wide. No glyph fits, yet the layout has
    // to move on through the text.
    add("narrower than any character", {"ab cd" + words + "\r\nx  y"}, "", 1);
    add("double-byte character across a block's end", {zhong + "xyz" + words}, "abcdefgh", 0,
        block - 1);
    add("CR LF across a block's end", {"\r\nabc"}, "abcdefgh", 0, block - 1);
    // Five of the glyphs lie in the first block and the rest in the next, so a read of eight or
    // sixteen bytes at once would run over the block's end.
    add("glyphs across a block's end", {sixteen + sixteen}, "abcdefgh", 0, block - 5);
    add("line breaks among sixteen glyphs",
        {"abcdefghij\nklmnopqrstuvwxyz\r\nabcdefghijklmnopqrstuvwxyz0123456789"}, "abcdefgh");
    // The CR is byte sixteen and the LF byte seventeen, so a group of sixteen bytes counted from
    // the start of the text cuts the break in two.
    add("CR LF after fifteen glyphs", {"abcdefghijklmno\r\nabcdefghijklmnopqrstuvwxyz"}, sixteen);
    // Fifteen glyphs come first, which makes the blank the last byte of the first sixteen. It is
    // the only place where this row can break between words.
    add("blank as the last of sixteen bytes", {"abcdefghijklmno pqrstuvwxyzabcdefghij"},
        "abcdefghijklmno pq");
    add("blank as the last of sixteen bytes, at the edge",
        {"abcdefghijklmno pqrstuvwxyzabcdefghij"}, "abcdefghijklmno ");
    add("words over many blocks",
        {"status OK rx 0x1F timeout AT+CSQ +CSQ: 23,99 temperature = 21.5 [INFO] connected to "
         "192.168.1.20:502 status OK rx 0x1F timeout AT+CSQ +CSQ: 23,99 temperature = 21.5"},
        "status OK rx 0x1F t", 1);
    add("glyphs wider than the row among printable text", {sixteen + " " + sixteen + sixteen},
        "", 1);
    add("control bytes, DEL and CR among printable text",
        {sixteen + "\x01" + sixteen + "\x7F" + sixteen + "\t" + sixteen + "\r" + sixteen + "\x80"
            + sixteen},
        "abcdefghij");
    add("blanks past the edge, then double-byte characters",
        {"abcd" + QByteArray(12, ' ') + words + words + " " + words}, "abcde");
    // The lead byte is the sixteenth and its trail the seventeenth, so the character is cut by a
    // group of sixteen. The width ends exactly after it, and in the next case one pixel before its
    // end.
    add("lead byte as the last of sixteen bytes, at the edge",
        {"abcdefghijklmno" + zhong + "pqrstuvwxyzabcdefghijklm" + zhong + words},
        "abcdefghijklmno" + zhong);
    add("lead byte as the last of sixteen bytes, past the edge",
        {"abcdefghijklmno" + zhong + "pqrstuvwxyzabcdefghijklm" + zhong + words},
        "abcdefghijklmno" + zhong, -1);
    // 7F lies in the gap between the two ranges of trail bytes, and a line break after 81 must
    // still break the line, while 81 40 is a real pair. The literal is split after \x7F because
    // the c and d that follow would otherwise be read as more hex digits.
    add("pairs of no character: the trail gap, a line break, the last byte",
        {"ab\x81\x7F" "cd\x81\n" "ef\xFE\xFF" + words + "\x81\x40" + sixteen + "\x81\x7F"
            + sixteen},
        "abcdef");
    add("tabs among double-byte characters",
        {words + "\t" + words + "\t\t" + sixteen + "\t" + words + sixteen}, words);
    add("double-byte characters wider than the row among blanks",
        {words + " " + words + "  ab" + sixteen + zhong}, "", 1);
}

void tst_ReceiveView::appendedRowsAtTheirEdges()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QByteArray, widthOf);
    QFETCH(int, widthDelta);
    QFETCH(qint64, before);
    const TextMetrics m(form->Memo3->font());
    // Starts from the delta and adds the advances, so with an empty text the width is the delta
    // alone.
    int width = widthDelta;
    TextStore measured;
    measured.append(widthOf);
    for (qint64 pos = 0; pos < measured.size();) {
        // Measured with the same unitAt and metrics that belong to the layout. Stepping by u.len
        // counts a double-byte character once, with its two bytes.
        const TextUnit u = unitAt(measured, pos, m);
        width += u.advance;
        pos += u.len;
    }
    QByteArray head;
    while (head.size() < before)
        head += "head ";
    // The repeated words rarely come to the exact length, so the filler is cut to it; a case that
    // counts on the last byte of a block would be off otherwise.
    head.truncate(before);

    // Each way, with the shuffles of sixteen bytes at a time, without, and eight bytes at a
    // time as on processors without SSE2.
    const auto allowAll = qScopeGuard([] {
        RowIndex::allowShuffles(true);
        RowIndex::allowSixteens(true);
    });
    // Way 0 appends the chunks as given and way 1 one byte at a time, both with everything
    // allowed. Way 2 turns off the shuffles and way 3 the reading of sixteen bytes.
    for (const int way : {0, 1, 2, 3}) {
        const bool byteByByte = way == 1;
        RowIndex::allowShuffles(way != 2);
        RowIndex::allowSixteens(way != 3);
        TextStore store;
        // Pages of a few rows, so that the appends cross their ends too.
        RowIndex rows {8};
        rows.setWidth(width);
        // The filler is laid out as an append of its own, so the first chunk continues its last
        // row. With before at 0 this is an append of nothing, which must do no harm.
        store.append(head);
        rows.appended(store, m);
        for (const QByteArray &chunk : chunks) {
            // The step is the whole chunk except in way 1, where it is one byte. The index is told
            // after each append to the store, so in way 1 it goes through every cut there can be.
            for (qsizetype at = 0; at < chunk.size(); at += byteByByte ? 1 : chunk.size()) {
                store.append(chunk.mid(at, byteByByte ? 1 : chunk.size()));
                rows.appended(store, m);
            }
        }
        // Laid out while the switches are still set for this way, so a difference points to
        // appending and not to the way the bytes are read.
        RowIndex scratch;
        scratch.setWidth(width);
        scratch.reset(store, m);
        const QByteArray ways[]
            = {"appended as given", "byte by byte", "without shuffles", "eight at a time"};
        QVERIFY2(rows.count() == scratch.count(), ways[way]);
        for (int r = 0; r < scratch.count(); ++r) {
            // Checked plainly first, so that the message is put together only for a row that
            // differs.
            if (rows.start(r) != scratch.start(r))
                QVERIFY2(rows.start(r) == scratch.start(r),
                    ways[way] + ": row " + QByteArray::number(r) + " starts at "
                        + QByteArray::number(rows.start(r)) + ", not "
                        + QByteArray::number(scratch.start(r)));
        }
    }
}

// A line without a line break across many of the store's blocks and pages of rows, of words,
// blanks and double-byte characters, appended in pieces that cut characters: the same rows as
// from scratch. The view benchmark lays out a line of a GiB the same way.
void tst_ReceiveView::longLineWithoutBreak_data()
{
    QTest::addColumn<bool>("sixteens");
    QTest::newRow("sixteen bytes at a time") << true;
    QTest::newRow("eight bytes at a time") << false;
}

void tst_ReceiveView::longLineWithoutBreak()
{
    QFETCH(bool, sixteens);
    RowIndex::allowSixteens(sixteens);
    const auto allowSixteens = qScopeGuard([] { RowIndex::allowSixteens(true); });
    // 64 MiB, without a single line break among the pieces below.
    constexpr qint64 kLine = qint64(64) << 20;
    const TextMetrics m(form->Memo3->font());
    const QByteArray pieces[] = {"word ", "x", " ", ToGbk(QStringLiteral("中文字")), "\xB0",
        "averyveryverylongwordwithoutanyblankatall", "    ", "0x1F,"};
    QByteArray pattern;
    srand(9);
    // The pattern comes to between 65543 and 65583 bytes, never a multiple of 65536, so each copy
    // falls a little differently on boundaries of 64 KiB and its pieces are cut at new places.
    while (pattern.size() < (1 << 16) + 7)
        pattern += pieces[rand() % int(std::size(pieces))];
    TextStore store;
    RowIndex rows;
    rows.setWidth(250);
    for (qint64 at = 0; at < kLine; at += pattern.size()) {
        // The last copy is shortened to what is still missing, which makes the line exactly kLine
        // bytes long and may cut a character at its end.
        store.append(QByteArrayView(pattern).first(std::min(pattern.size(), kLine - at)));
        rows.appended(store, m);
    }
    QCOMPARE(store.size(), kLine);
    RowIndex scratch;
    scratch.setWidth(250);
    scratch.reset(store, m);
    QCOMPARE(rows.count(), scratch.count());
    // Makes sure that the rows really fill more than two pages, or the test would not cover the
    // passage from one page to the next.
    QVERIFY(rows.count() > 2 * int(RowStarts::kPageSize));
    for (int r = 0; r < scratch.count(); ++r) {
        if (rows.start(r) != scratch.start(r))
            QCOMPARE(rows.start(r), scratch.start(r));
    }
}

void tst_ReceiveView::typing()
{
    GbkMemo *memo = form->Memo1;
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    QTest::keyClicks(memo, "abc");
    // Return puts in two bytes, CR and LF, as the text checked below shows.
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, "de");
    QCOMPARE(memo->text(), QByteArray("abc\r\nde"));
    QCOMPARE(memo->lineCount(), 2);
    // Takes the e, so that "d" is all that is left on the second line. Home then goes to the start
    // of that line, not of the text, and the next Backspace meets the line break.
    QTest::keyClick(memo, Qt::Key_Backspace);
    QTest::keyClick(memo, Qt::Key_Home);
    QTest::keyClick(memo, Qt::Key_Backspace); // joins the lines: CR LF goes as one
    QCOMPARE(memo->text(), QByteArray("abcd"));
    QTest::keyClick(memo, Qt::Key_Home);
    QTest::keyClick(memo, Qt::Key_Delete);
    QCOMPARE(memo->text(), QByteArray("bcd"));
    QCOMPARE(memo->caretPosition(), 0);

    // The next received chunk extends what was typed.
    deliver(form->serialView(), Path::Serial, "AB");
    QCOMPARE(memo->text(), QByteArray("bcdAB"));
}

void tst_ReceiveView::keyboardSelectionAndCopy()
{
    GbkMemo *memo = form->Memo3;
    // UDP on purpose: it leaves the caret at 0 with nothing selected, where a TCP chunk would have
    // the whole text selected before the first key.
    deliver(form->networkView(), Path::Udp, "one two\r\none twothree");
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    QTest::keyClick(memo, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(memo, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(memo, Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QByteArray("one"));
    QTest::keySequence(memo, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("one"));

    // Both lines begin with the same word, so going straight down from behind the first "one"
    // lands behind the second, and the line break is part of the selection.
    QTest::keyClick(memo, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QByteArray("one two\r\none"));
    QTest::keyClick(memo, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QByteArray("one two\r\none twothree"));
    QTest::keyClick(memo, Qt::Key_Left); // collapses to the start
    QCOMPARE(memo->caretPosition(), 0);
    QVERIFY(!memo->hasSelectedText());
    // End stops at 7, before the CR, and not behind the line break.
    QTest::keyClick(memo, Qt::Key_End);
    QCOMPARE(memo->caretPosition(), 7);
    QTest::keyClick(memo, Qt::Key_Home, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QByteArray("one two"));

    QTest::keySequence(memo, QKeySequence::SelectAll);
    QCOMPARE(memo->selectionStart(), 0);
    QCOMPARE(memo->selectionEnd(), memo->textLength());
    QTest::keySequence(memo, QKeySequence::Cut);
    QCOMPARE(memo->textLength(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("one two\r\none twothree"));
    // Pasted lines end in CR LF, whatever the clipboard had.
    QGuiApplication::clipboard()->setText(QStringLiteral("a\nb"));
    // The text was cut away before, so what is in the memo now is the paste alone.
    QTest::keySequence(memo, QKeySequence::Paste);
    QCOMPARE(memo->text(), QByteArray("a\r\nb"));

    // Page keys move by a view's worth of lines.
    memo->setText(lines(100));
    QTest::keyClick(memo, Qt::Key_PageDown);
    QCOMPARE(memo->lineOfPosition(memo->caretPosition()), memo->visibleLineCount());
    QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(memo->caretPosition(), memo->textLength());
    QCOMPARE(memo->firstVisibleLine(), memo->lineCount() - memo->visibleLineCount());
}

void tst_ReceiveView::mouseSelection()
{
    GbkMemo *memo = form->Memo3;
    deliver(form->networkView(), Path::Tcp, "hello world\r\nsecond line");
    QWidget *vp = memo->viewport();
    // One pixel right of the position and three down, so the point lies in the row and near the
    // left side of the glyph; a click there puts the caret before that glyph.
    const QPoint start = memo->positionToPoint(6) + QPoint(1, 3);
    // Counting "hello world" as 11 bytes and the break as 2, position 16 comes after "sec" on the
    // second line.
    const QPoint end = memo->positionToPoint(16) + QPoint(1, 3);
    QTest::mousePress(vp, Qt::LeftButton, {}, start);
    QTRY_VERIFY(memo->hasFocus());
    QCOMPARE(memo->caretPosition(), 6);
    // The press has to drop the selection that the TCP chunk left, or the drag would extend from
    // the wrong anchor.
    QVERIFY(!memo->hasSelectedText());
    // A move during a drag: no button changes with this event, hence NoButton, but the left one is
    // held, and that is what makes it a selection.
    QMouseEvent move(
        QEvent::MouseMove, end, vp->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, end);
    QCOMPARE(memo->selectedText(), QByteArray("world\r\nsec"));
    // With Shift the anchor stays where the drag began, at 6, so the selection flips over it and
    // now runs from 2 to 6.
    QTest::mouseClick(
        vp, Qt::LeftButton, Qt::ShiftModifier, memo->positionToPoint(2) + QPoint(1, 3));
    QCOMPARE(memo->selectedText(), QByteArray("llo "));
    QTest::mouseDClick(vp, Qt::LeftButton, {}, memo->positionToPoint(8) + QPoint(1, 3));
    QCOMPARE(memo->selectedText(), QByteArray("world"));
    // A click right of a line's end puts the caret before its line break.
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(vp->width() - 2, 3));
    QCOMPARE(memo->caretPosition(), 11);
}

void tst_ReceiveView::contextMenu()
{
    GbkMemo *memo = form->Memo1;
    memo->setText("abc def");
    memo->setFocus();
    // Finds actions by object name, which does not depend on the text shown. It returns null for
    // an unknown name, and the calls below use the result unchecked.
    auto action = [](QMenu *menu, const char *name) {
        return menu->findChild<QAction *>(QLatin1String(name));
    };
    // The caller owns the menu. One is made anew after the selection changes, so that its enabled
    // states are those of the present selection.
    std::unique_ptr<QMenu> menu(memo->createStandardContextMenu());
    QVERIFY(!action(menu.get(), "copy")->isEnabled());
    action(menu.get(), "selectAll")->trigger();
    QCOMPARE(memo->selectedText(), QByteArray("abc def"));

    memo->setSelection(0, 3);
    menu.reset(memo->createStandardContextMenu());
    QVERIFY(action(menu.get(), "copy")->isEnabled());
    action(menu.get(), "copy")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("abc"));
    action(menu.get(), "delete")->trigger();
    QCOMPARE(memo->text(), QByteArray(" def"));
    // Only " def" is left by now, so 1 to 4 is the word without its blank. After the cut the caret
    // is at 1, and the paste puts the word back behind the blank.
    memo->setSelection(1, 4);
    menu.reset(memo->createStandardContextMenu());
    action(menu.get(), "cut")->trigger();
    QCOMPARE(memo->text(), QByteArray(" "));
    action(menu.get(), "paste")->trigger();
    QCOMPARE(memo->text(), QByteArray(" def"));
}

void tst_ReceiveView::undoStopsAtReceivedText()
{
    GbkMemo *memo = form->Memo1;
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    // Undo through the menu, where it is expected as the first entry. The entry must be enabled
    // exactly when the memo has something to undo; triggering it while disabled does nothing. A
    // failed check in here leaves only the lambda, not the test.
    auto undoAction = [memo] {
        std::unique_ptr<QMenu> menu(memo->createStandardContextMenu());
        QAction *first = menu->actions().value(0);
        QVERIFY(first);
        QCOMPARE(first->text(), QStringLiteral("撤销(&U)"));
        QCOMPARE(first->isEnabled(), memo->isUndoAvailable());
        first->trigger();
    };

    // A run of keys undoes as one step, a run of Backspace as another; both keys redo.
    QTest::keyClicks(memo, "ab");
    QTest::keyClick(memo, Qt::Key_Backspace);
    QTest::keyClick(memo, Qt::Key_Backspace);
    QCOMPARE(memo->text(), QByteArray());
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo->text(), QByteArray("ab"));
    // What comes back is not selected: the next key goes after it.
    QVERIFY(!memo->hasSelectedText());
    QCOMPARE(memo->caretPosition(), 2);
    // The second undo takes back the typing, so the text is empty again. From there Ctrl+Y redoes
    // the typing and Ctrl+Shift+Z the Backspaces, which ends at the empty text once more.
    undoAction();
    QCOMPARE(memo->text(), QByteArray());
    QVERIFY(!memo->isUndoAvailable());
    QTest::keyClick(memo, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(memo->text(), QByteArray("ab"));
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(memo->text(), QByteArray());

    // Received text ends what can be undone: what was typed before it stays.
    QTest::keyClicks(memo, "typed");
    deliver(form->serialView(), Path::Serial, "RX");
    QCOMPARE(memo->text(), QByteArray("typedRX"));
    QVERIFY(!memo->isUndoAvailable());
    // Undo is tried by key and by menu, and neither may take away "typed" or the received text.
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    undoAction();
    QCOMPARE(memo->text(), QByteArray("typedRX"));
    // What is typed after it can be undone again.
    QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
    // The serial chunk had selected the whole text. Ctrl+End dropped that selection; with it still
    // there the key would have replaced "typedRX".
    QTest::keyClicks(memo, "!");
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo->text(), QByteArray("typedRX"));

    // So does a clear.
    QTest::keyClicks(memo, "gone");
    // Clearing ends the undo steps as well, so the Ctrl+Z after it must not bring the text back.
    form->Button5->click();
    QCOMPARE(memo->text(), QByteArray());
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo->text(), QByteArray());
}

void tst_ReceiveView::inputMethod()
{
    GbkMemo *memo = form->Memo3;
    memo->setText("ab");
    memo->setFocus();
    memo->setSelection(1, 1);
    QVERIFY(memo->testAttribute(Qt::WA_InputMethodEnabled));
    QVERIFY(memo->inputMethodQuery(Qt::ImEnabled).toBool());

    // What is still being composed is sent as preedit text, with no commit string, so only the
    // display may change.
    QInputMethodEvent preedit(QStringLiteral("zhong"), {});
    QApplication::sendEvent(memo, &preedit);
    QCOMPARE(memo->text(), QByteArray("ab")); // composing text is not part of the text yet
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("中文"));
    QApplication::sendEvent(memo, &commit);
    QCOMPARE(memo->plainText(), QStringLiteral("a中文b"));
    // Positions in the memo count GBK bytes: the a is one and the two characters are four, which
    // makes 5. The input method is told 3 for the same place, as it counts characters of the
    // surrounding text.
    QCOMPARE(memo->caretPosition(), 5);
    QCOMPARE(memo->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("a中文b"));
    QCOMPARE(memo->inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
    // Input methods put their candidate list next to this rectangle, so it has to lie inside the
    // memo and have a height.
    const QRect caret = memo->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    QVERIFY(memo->rect().contains(caret.topLeft()));
    QVERIFY(caret.height() > 0);
}

void tst_ReceiveView::selectionShownOnlyWithFocus()
{
    // A receive view and a send area alike.
    for (auto [memo, other] : {std::pair {form->Memo1, form->Memo2}, {form->Memo4, form->Memo3}}) {
        memo->setText("selected text");
        // The colour of the active state is looked for pixel by pixel, so a selection drawn in any
        // other colour without focus counts as not shown.
        const QColor highlight = memo->palette().color(QPalette::Active, QPalette::Highlight);
        auto highlighted = [&] {
            const QImage image = memo->viewport()->grab().toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y) == highlight)
                        return true;
            return false;
        };
        // The selection is made before the focus goes elsewhere, so the first check sees a
        // selection that exists but is not drawn. Giving the focus back must show it without
        // selecting again.
        memo->selectAll();
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QVERIFY2(!highlighted(), qPrintable(memo->objectName()));
        memo->setFocus();
        QTRY_VERIFY(memo->hasFocus());
        QVERIFY2(highlighted(), qPrintable(memo->objectName()));
    }
}

void tst_ReceiveView::readableFromOutside()
{
    GbkMemo *memo = form->Memo3;
    deliver(form->networkView(), Path::Tcp, ToGbk(QStringLiteral("收到\r\nOK")));
    // Read by name through the property system, the way a tool outside the class would do it, so a
    // renamed property fails here.
    QCOMPARE(memo->property("plainText").toString(), QStringLiteral("收到\r\nOK"));
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(memo);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::EditableText);
    QCOMPARE(a->text(QAccessible::Name), QStringLiteral("接收区"));
    QCOMPARE(a->text(QAccessible::Value), QStringLiteral("收到\r\nOK"));
    QAccessibleTextInterface *t = a->textInterface();
    QVERIFY(t);
    // Accessibility counts characters and not bytes: two Chinese characters, CR, LF, O and K make
    // 6, while the memo holds 8 bytes. The selection and the range passed to text below use the
    // same count.
    QCOMPARE(t->characterCount(), 6);
    int start = -1, end = -1;
    t->selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, 6); // the whole text is selected after a TCP chunk
    QCOMPARE(t->text(0, 2), QStringLiteral("收到"));
}

QTEST_MAIN(tst_ReceiveView)
#include "tst_receiveview.moc"
