// The hex codec: what the user types into a send area in hex mode, and how received bytes show.
#include "present/hexcodec.h"

#include <QTest>

class HexCodecTest : public QObject
{
    Q_OBJECT

private slots:
    void hexTextToData_data();
    void hexTextToData();
    void hexStrToInt_data();
    void hexStrToInt();
    void intPow_data();
    void intPow();
    void hexDigitValue();
    void byteToHexText_data();
    void byteToHexText();
    void everyByteRoundTrips();
    void appendHexTextMatchesByteByByte();
    void bytesToTextKeepsZeroBytes();
};

void HexCodecTest::hexTextToData_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("pairs") << QByteArray("4142") << QByteArray("\x41\x42");
    QTest::newRow("blank between pairs") << QByteArray("41 42") << QByteArray("\x41\x42");
    QTest::newRow("blanks between bytes") << QByteArray("01 02 03") << QByteArray("\x01\x02\x03");
    QTest::newRow("two lines") << QByteArray("41\r\n42") << QByteArray("\x41\x42");
    QTest::newRow("lone LF and tab") << QByteArray("41\n\t42") << QByteArray("\x41\x42");
    QTest::newRow("blank inside a pair") << QByteArray("4 142") << QByteArray("\x41\x42");
    QTest::newRow("control characters") << QByteArray("4\x01"
                                                      "1\x1f")
                                        << QByteArray("\x41");
    QTest::newRow("lower case, odd last dropped") << QByteArray("abc") << QByteArray("\xAB");
    QTest::newRow("0G") << QByteArray("0G") << QByteArray("\x00", 1);
    QTest::newRow("G1") << QByteArray("G1") << QByteArray("\x01");
    QTest::newRow("1G") << QByteArray("1G") << QByteArray("\x10");
    QTest::newRow("zero byte kept") << QByteArray("ff00") << QByteArray("\xFF\x00", 2);
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("single character") << QByteArray("7") << QByteArray();
    QTest::newRow("two blanks") << QByteArray("  ") << QByteArray();
    QTest::newRow("odd after separators") << QByteArray("01 02 0") << QByteArray("\x01\x02");
    QTest::newRow("non-ASCII counts as 0") << QByteArray("\xB2\xE2") << QByteArray("\x00", 1);
    QTest::newRow("send area start text") << QByteArray("0102\r\n") << QByteArray("\x01\x02");
}

void HexCodecTest::hexTextToData()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(HexTextToData(text).toHex(' '), bytes.toHex(' '));
}

void HexCodecTest::hexStrToInt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint32>("value");

    QTest::newRow("trimmed, lower case") << QByteArray(" 1f ") << 31;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("blanks only") << QByteArray("   ") << 0;
    QTest::newRow("control characters trimmed") << QByteArray("\t\r\nFF\x00", 6) << 255;
    QTest::newRow("inner blank takes a position") << QByteArray("1 1") << 0x101;
    QTest::newRow("1G") << QByteArray("1G") << 0x10;
    QTest::newRow("G1") << QByteArray("G1") << 1;
    QTest::newRow("eight digits wrap to negative") << QByteArray("FFFFFFFF") << -1;
    QTest::newRow("nine digits: first weight wraps to 0") << QByteArray("123456789") << 0x23456789;
}

void HexCodecTest::hexStrToInt()
{
    QFETCH(QByteArray, text);
    QFETCH(qint32, value);
    QCOMPARE(HexStrToInt(text), value);
}

void HexCodecTest::intPow_data()
{
    QTest::addColumn<int>("base");
    QTest::addColumn<int>("exponent");
    QTest::addColumn<int>("result");

    QTest::newRow("16^0") << 16 << 0 << 1;
    QTest::newRow("16^-1") << 16 << -1 << 1;
    QTest::newRow("16^2") << 16 << 2 << 256;
    QTest::newRow("16^7") << 16 << 7 << 0x10000000;
    QTest::newRow("16^8 wraps") << 16 << 8 << 0;
    QTest::newRow("-2^3") << -2 << 3 << -8;
}

void HexCodecTest::intPow()
{
    QFETCH(int, base);
    QFETCH(int, exponent);
    QFETCH(int, result);
    QCOMPARE(IntPow(base, exponent), result);
}

void HexCodecTest::hexDigitValue()
{
    for (int c = 0; c < 256; ++c) {
        int expected = 0;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        QCOMPARE(HexDigitValue(char(c)), expected);
    }
}

void HexCodecTest::byteToHexText_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("00") << 0x00 << QByteArray("00 ");
    QTest::newRow("0A") << 0x0A << QByteArray("0A ");
    QTest::newRow("AB") << 0xAB << QByteArray("AB ");
    QTest::newRow("FF") << 0xFF << QByteArray("FF ");
}

void HexCodecTest::byteToHexText()
{
    QFETCH(int, byte);
    QFETCH(QByteArray, text);
    QCOMPARE(ByteToHexText(quint8(byte)), text);
}

void HexCodecTest::everyByteRoundTrips()
{
    QByteArray all;
    QByteArray shown;
    for (int b = 0; b < 256; ++b) {
        all.append(char(b));
        shown += ByteToHexText(quint8(b));
    }
    QCOMPARE(shown.size(), 3 * 256);
    // What one side shows, typed into the other side's send area, sends the same bytes.
    QCOMPARE(HexTextToData(shown), all);
    QCOMPARE(HexTextToData(shown.toLower()), all);
}

void HexCodecTest::appendHexTextMatchesByteByByte()
{
    QByteArray bytes("\x00\x7F\x80\xFF ab", 7);
    QByteArray expected("prefix");
    for (char c : bytes)
        expected += ByteToHexText(quint8(c));
    QByteArray out("prefix");
    AppendHexText(out, bytes);
    QCOMPARE(out, expected);
}

void HexCodecTest::bytesToTextKeepsZeroBytes()
{
    QCOMPARE(BytesToText(QByteArray()), QByteArray());
    const QByteArray text = BytesToText(QByteArray("\x41\x00\x42", 3));
    QCOMPARE(text.size(), 3);
    QCOMPARE(text, QByteArray("\x41\x00\x42", 3));
}

QTEST_APPLESS_MAIN(HexCodecTest)
#include "tst_hexcodec.moc"
