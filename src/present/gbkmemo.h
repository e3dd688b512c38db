#pragma once

#include "io/bytepiece.h"

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class QMenu;

// A text area of the window, for received text and for text to send alike: a multi-line edit
// over 8-bit GBK text whose cost does not grow with what it already holds. The bytes it holds
// are the bytes a send takes. Positions are byte offsets into the text, always on character
// boundaries.
//
// How bytes show: CR LF and a lone LF end a line and are not drawn. Every other control byte
// (00h never enters the text), a lone CR included, shows as its Unicode control picture
// (09h as U+2409, 7Fh as U+2421), so nothing received is invisible. Bytes that do not form a
// GBK character show as U+FFFD. A lead byte or a CR at the very end of the text is drawn once
// the next byte says what it is, so a character split across two appends shows as one.
class GbkMemo : public QAbstractScrollArea
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plainText WRITE setPlainText)

public:
    explicit GbkMemo(QWidget *parent = nullptr);
    ~GbkMemo() override;

    QByteArray text() const;
    // The text as it is now, without a copy: pieces that share the area's memory and stay as
    // they are whatever is done to the area afterwards (see TextStore::pieces).
    BytePieces textPieces() const;
    qsizetype textLength() const;
    QString plainText() const;
    // Replaces the whole text by this text in GBK, its line breaks as CR LF (as a paste takes
    // it); nothing to undo.
    void setPlainText(const QString &text);
    // True when the text is exactly these bytes; reads the text in place.
    bool textEquals(QByteArrayView text) const;

    // Replaces the whole text; caret at the start, nothing selected, first line in view,
    // nothing to undo. A zero byte ends the text, as it would a zero-terminated string.
    void setText(QByteArrayView text);
    // Appends to the text; caret at the start, nothing selected, first line in view, and what
    // was typed before can no longer be undone. Zero bytes are skipped.
    void appendText(QByteArrayView text);
    // Appends the hex text of the bytes ("41 42 " for 41h 42h), as appendText would.
    void appendHex(QByteArrayView bytes);
    void clear();

    qsizetype selectionStart() const;
    qsizetype selectionEnd() const;
    qsizetype caretPosition() const;
    bool hasSelectedText() const;
    // Whether an edit of the user's can be undone or redone: typing, paste, cut and delete.
    bool isUndoAvailable() const;
    bool isRedoAvailable() const;
    QByteArray selectedText() const;
    // Selects from anchor to caret; both are cut back to the text.
    void setSelection(qsizetype anchor, qsizetype caret);
    void ensureCaretVisible();

    // Index of the first wrapped line in view.
    int firstVisibleLine() const;
    int lineCount() const;
    // Lines that fit the view in full.
    int visibleLineCount() const;
    // Index of the wrapped line that holds the position.
    int lineOfPosition(qsizetype pos) const;
    // Whether rows past the view are still being laid out after an edit; lineCount() is then
    // an estimate.
    bool layoutPending() const;
    // Offsets in characters, as assistive technology counts them: a double-byte character is
    // one, every other byte one. Each costs the same whatever the text's size.
    qsizetype characterCount() const;
    qsizetype characterOffset(qsizetype pos) const;
    qsizetype characterPosition(qsizetype offset) const;
    // The characters [from, to) by offset.
    QString characters(qsizetype from, qsizetype to) const;

    // Where a position is drawn, in viewport coordinates (the top left of its caret).
    QPoint positionToPoint(qsizetype pos) const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // Undo, cut, copy, paste, delete and select all, as the view's context menu offers them.
    QMenu *createStandardContextMenu(QWidget *parent = nullptr);

signals:
    // Received text as it is told to assistive technology, a few times a second at most;
    // offset in characters.
    void textAnnounced(qsizetype offset, const QString &text);

public slots:
    void undo();
    void redo();
    void copy();
    void cut();
    void paste();
    void deleteSelection();
    void selectAll();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Private;
    Private *d;
};
