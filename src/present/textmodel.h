#pragma once

#include "present/charcounts.h"
#include "present/rowindex.h"
#include "present/textmetrics.h"
#include "present/textstore.h"

#include <QByteArrayView>

// The text of a memo: its bytes, the characters before each position and the rows it wraps
// into, kept in step behind one edit. An edit either finishes or, when memory runs out, throws
// std::bad_alloc and leaves all three exactly as they were, so that the memo never shows rows
// or counts of a text it does not hold.
class TextModel
{
public:
    // Pages of fewer row starts are for tests, to cross page ends with a few rows.
    explicit TextModel(size_t rowPageCapacity = RowStarts::kPageSize);

    const TextStore &store() const { return m_store; }
    const CharCounts &chars() const { return m_chars; }
    const RowIndex &rows() const { return m_rows; }
    qint64 size() const { return m_store.size(); }

    // How appended bytes are shown: as they are, or as their hex text ("41 " for 41h).
    enum class Form { Text, Hex };

    // The one edit: replaces [pos, pos + removed) by bytes, which hold no zero byte. It
    // appends, inserts, deletes, replaces and clears. Bytes in Form::Hex are appended as their
    // hex text; pos is then the end. Rows past stopRow may be left pending, to be laid out by
    // layoutMore(). The rows are laid out at the width last given to relayout().
    void replace(const TextMetrics &m, qint64 pos, qint64 removed, QByteArrayView bytes,
        Form form = Form::Text, qint64 stopRow = RowIndex::kAll);

    // The rows for a new width, from scratch. Finishes or changes nothing.
    void relayout(const TextMetrics &m, int width);
    // Goes on with a pending layout for about the given number of rows; false once none is
    // left. Each step finishes or changes nothing.
    bool layoutMore(const TextMetrics &m, qint64 rows = RowIndex::kAll);

    // Received bytes: as replace() at the end.
    void append(const TextMetrics &m, QByteArrayView bytes, Form form);

private:
    void appendBytes(const TextMetrics &m, QByteArrayView bytes, Form form, bool hugePages);
    void replaceAll(const TextMetrics &m, QByteArrayView bytes);

    TextStore m_store;
    CharCounts m_chars;
    RowIndex m_rows;
    size_t m_pageCapacity;
    // Kept between appends for its room.
    std::vector<RowIndex::Counted> m_counted;
};
