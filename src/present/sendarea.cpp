#include "present/sendarea.h"

#include "present/gbk.h"

#include <QPlainTextEdit>

QByteArray SendAreaBytes(const QPlainTextEdit *memo)
{
    QString text = memo->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return ToGbk(text);
}
