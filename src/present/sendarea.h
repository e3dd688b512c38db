#pragma once

#include <QByteArray>

class QPlainTextEdit;

// The bytes of a send area as the links take them: its text in GBK with lines joined by
// CR LF, nothing trimmed and nothing added.
QByteArray SendAreaBytes(const QPlainTextEdit *memo);
