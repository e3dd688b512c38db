#include "present/textmodel.h"

#include "base/testhooks.h"

#include <algorithm>
#include <utility>

TextModel::TextModel(size_t rowPageCapacity)
    : m_rows(rowPageCapacity)
    , m_pageCapacity(rowPageCapacity)
{
}

void TextModel::replace(const TextMetrics &m, qint64 pos, qint64 removed, QByteArrayView bytes,
    Form form, qint64 stopRow)
{
    const TestHooks::AllocationScope counted;
    pos = std::clamp<qint64>(pos, 0, size());
    removed = std::clamp<qint64>(removed, 0, size() - pos);
    if (removed == 0 && bytes.isEmpty())
        return;
    if (form == Form::Hex || (pos == size() && removed == 0)) {
        appendBytes(m, bytes, form, true);
        return;
    }
    if (pos == 0 && removed == size()) {
        replaceAll(m, bytes);
        return;
    }
    // The store's edit can be taken back without allocating; the rows are laid out aside and
    // the counts either change or throw. Only then do the rows take their new starts, which
    // allocates nothing.
    TextStore::Edit edit = m_store.replace(pos, removed, bytes);
    RowIndex::Plan plan;
    try {
        plan = m_rows.planEdit(m_store, m, pos, removed, bytes.size(), stopRow);
        m_chars.edited(m_store, pos, removed, bytes.size());
    } catch (...) {
        m_store.revert(edit);
        throw;
    }
    m_rows.apply(plan);
    m_store.tidy();
}

void TextModel::append(const TextMetrics &m, QByteArrayView bytes, Form form)
{
    const TestHooks::AllocationScope counted;
    if (!bytes.isEmpty())
        appendBytes(m, bytes, form, true);
}

void TextModel::appendBytes(const TextMetrics &m, QByteArrayView bytes, Form form, bool hugePages)
{
    // Pending rows first, a step at a time: then the rows before the append are final, and
    // what the append adds can be taken away again.
    while (m_rows.layoutMore(m_store, m)) { }
    const TextStore::Mark storeMark = m_store.mark();
    const CharCounts::Mark charsMark = m_chars.mark();
    const int oldRows = m_rows.count();
    if (form == Form::Hex)
        m_store.appendHex(bytes, hugePages);
    else
        m_store.append(bytes, hugePages);
    try {
        if (form == Form::Hex) {
            m_rows.appendedHex(m_store, m, storeMark.size, bytes);
            m_chars.appended(m_store);
        } else {
            // One pass over the text lays it out and counts its characters.
            m_counted.clear();
            const qint64 from = m_rows.appended(m_store, m, &m_counted);
            m_chars.appended(m_store, from, m_counted);
        }
    } catch (...) {
        m_rows.truncate(oldRows);
        m_chars.rollback(charsMark);
        m_store.rollback(storeMark);
        throw;
    }
}

void TextModel::replaceAll(const TextMetrics &m, QByteArrayView bytes)
{
    // The new text's store, counts and rows are made beside the old ones, which go once all
    // of them are there.
    TextStore::Edit edit = m_store.replace(0, size(), bytes);
    try {
        CharCounts chars;
        chars.appended(m_store);
        RowIndex rows(m_pageCapacity);
        rows.setWidth(m_rows.width());
        rows.reset(m_store, m);
        m_chars = std::move(chars);
        m_rows = std::move(rows);
    } catch (...) {
        m_store.revert(edit);
        throw;
    }
}

void TextModel::relayout(const TextMetrics &m, int width)
{
    const TestHooks::AllocationScope counted;
    RowIndex rows(m_pageCapacity);
    rows.setWidth(width);
    rows.reset(m_store, m);
    m_rows = std::move(rows);
}

bool TextModel::layoutMore(const TextMetrics &m, qint64 rows)
{
    const TestHooks::AllocationScope counted;
    return m_rows.layoutMore(m_store, m, rows);
}
