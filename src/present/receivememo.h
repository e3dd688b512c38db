#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// A receive area: a multi-line edit over 8-bit GBK text whose cost does not grow with what it
// already holds. Positions are byte offsets into the text, always on character boundaries.
class ReceiveMemo : public QAbstractScrollArea
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plainText WRITE setPlainText)

public:
    explicit ReceiveMemo(QWidget *parent = nullptr);
    ~ReceiveMemo() override;

    QByteArray text() const;
    qsizetype textLength() const;
    QString plainText() const;
    void setPlainText(const QString &text);

    // Replaces the whole text; caret at the start, nothing selected, first line in view.
    void setText(QByteArrayView text);
    // Appends to the text; caret at the start, nothing selected, first line in view.
    void appendText(QByteArrayView text);
    void clear();

    qsizetype selectionStart() const;
    qsizetype selectionEnd() const;
    qsizetype caretPosition() const;
    bool hasSelectedText() const;
    // Selects from anchor to caret; both are cut back to the text.
    void setSelection(qsizetype anchor, qsizetype caret);
    void ensureCaretVisible();

    // Index of the first wrapped line in view.
    int firstVisibleLine() const;
    int lineCount() const;

private:
    struct Private;
    Private *d;
};
