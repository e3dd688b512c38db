#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The program's texts are 8-bit text in GBK, the code page it runs in. Characters that GBK
// cannot hold become "?".
QByteArray ToGbk(const QString &text);
QString FromGbk(QByteArrayView bytes);
