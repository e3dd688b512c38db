/*
 * Feeds StrToInt and StrToPort a table of texts and compares the result, or the message of the
 * EConvertError they throw. Each test has a data function that fills its columns; the test then
 * runs once per row, takes the success branch or the failure branch, and reads only the columns
 * that branch needs. The port test also shows which of two messages a text gets: one for text that
 * is no integer, one for an integer outside 0 to 65535.
 */
#include "base/exceptions.h"
#include "net/portconvert.h"

#include <QtTest>

class PortConvertTest : public QObject
{
    Q_OBJECT

private slots:
    void strToInt_data();
    void strToInt();
    void strToPort_data();
    void strToPort();
};

void PortConvertTest::strToInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    QTest::newRow("decimal") << "8234" << true << 8234;
    QTest::newRow("leading blanks") << "  8234" << true << 8234;
    QTest::newRow("plus") << "+17" << true << 17;
    QTest::newRow("minus") << "-1" << true << -1;
    QTest::newRow("dollar hex") << "$2000" << true << 8192;
    QTest::newRow("x hex") << "x1f" << true << 31;
    QTest::newRow("X hex") << "XFF" << true << 255;
    QTest::newRow("0x hex") << "0x10" << true << 16;
    QTest::newRow("0X hex") << "0XaB" << true << 171;
    QTest::newRow("negative hex") << "-$10" << true << -16;
    // Hex is taken as a 32-bit pattern, so FFFFFFFF is -1 and not 4294967295; the decimal
    // 2147483648 below is refused, though it has no more bits.
    QTest::newRow("all 32 bits in hex") << "$FFFFFFFF" << true << -1;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the minus would apply to
    // a wider literal.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("beyond 32 bits") << "2147483648" << false << 0;
    QTest::newRow("hex beyond 32 bits") << "$100000000" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("only blanks") << "   " << false << 0;
    QTest::newRow("trailing blank") << "8234 " << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("prefix only") << "$" << false << 0;
    QTest::newRow("hex digits without prefix") << "1F" << false << 0;
    QTest::newRow("tab is not a blank") << "\t1" << false << 0;
    QTest::newRow("full-width digits") << QStringLiteral("１２") << false << 0;
}

void PortConvertTest::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    if (valid) {
        QCOMPARE(StrToInt(text), value);
        return;
    }
    try {
        StrToInt(text);
        // Reached only if nothing was thrown; without it a text wrongly accepted would pass.
        QFAIL("no failure");
    } catch (const EConvertError &e) {
        QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

void PortConvertTest::strToPort_data()
{
    QTest::addColumn<QString>("text");
    // Empty means that the conversion succeeds and port is compared; otherwise this is the whole
    // message expected.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("port");
    QTest::newRow("zero") << "0" << QString() << 0;
    QTest::newRow("highest") << "65535" << QString() << 65535;
    QTest::newRow("hex") << "$2000" << QString() << 8192;
    QTest::newRow("one past the highest") << "65536"
                                          << "'65536' is not a valid port number" << 0;
    QTest::newRow("negative") << "-1"
                              << "'-1' is not a valid port number" << 0;
    // StrToInt yields -1 here, which is then out of range; the message quotes the text as given,
    // not the number.
    QTest::newRow("hex wrapping to -1") << "$FFFFFFFF"
                                        << "'$FFFFFFFF' is not a valid port number" << 0;
    QTest::newRow("not a number") << "abc"
                                  << "'abc' is not a valid integer value" << 0;
}

void PortConvertTest::strToPort()
{
    QFETCH(QString, text);
    QFETCH(QString, failure);
    QFETCH(int, port);
    if (failure.isEmpty()) {
        QCOMPARE(int(StrToPort(text)), port);
        return;
    }
    try {
        StrToPort(text);
        QFAIL("no failure");
    } catch (const EConvertError &e) {
        QCOMPARE(e.message(), failure);
    }
}

QTEST_MAIN(PortConvertTest)
#include "tst_portconvert.moc"
