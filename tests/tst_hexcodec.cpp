// The hex codec: what the user types into a send area in hex mode, and how received bytes show.
#include "present/hexcodec.h"

#include <QTest>

// Checks the rules by which typed hex text becomes bytes and bytes become hex text. One table of
// texts and expected bytes drives two tests: one converts the whole text in a call, the other cuts
// it into pieces and carries an unfinished pair across the calls. The rows fix that characters up
// to 20h are skipped, that others which are no hex digit count as 0, and that an odd last digit is
// dropped. The remaining tests cover the way back, alone and as a round trip.
class HexCodecTest : public QObject
{
    Q_OBJECT

private slots:
    void hexTextToData_data();
    void hexTextToData();
    void hexTextToDataInPieces_data() { hexTextToData_data(); }
    void hexTextToDataInPieces();
    void byteToHexText_data();
    void byteToHexText();
    void everyByteRoundTrips();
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
    // The literals are split because a hex escape swallows the hex digits after it: in one piece,
    // \x011 would be a single character. The text is 4, 01h, 1, 1Fh, and only the 4 and the 1 form
    // a byte.
    QTest::newRow("control characters") << QByteArray("4\x01"
                                                      "1\x1f")
                                        << QByteArray("\x41");
    // The size 3 is needed: without it QByteArray would end the text at its zero byte, and the row
    // would test a lone 4.
    QTest::newRow("zero byte in the text skipped") << QByteArray("4\x00"
                                                                 "1",
        3) << QByteArray("\x41");
    QTest::newRow("lower case, odd last dropped") << QByteArray("abc") << QByteArray("\xAB");
    // A character that is no hex digit still takes its place in the pair, as 0: here 00h comes
    // out, and in the next two rows G1 gives 01h and 1G gives 10h.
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

    // What each character is worth, as the low digit of a pair.
    QTest::newRow("digits") << QByteArray("00010203040506070809")
                            << QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10);
    QTest::newRow("upper-case letters")
        << QByteArray("0A0B0C0D0E0F") << QByteArray("\x0A\x0B\x0C\x0D\x0E\x0F");
    QTest::newRow("lower-case letters")
        << QByteArray("0a0b0c0d0e0f") << QByteArray("\x0A\x0B\x0C\x0D\x0E\x0F");
    // The ASCII neighbours of the three digit ranges: / and : around 0 to 9, @ and G around A to
    // F, the backquote and g around a to f. A range check off by one would give a nonzero byte
    // here.
    QTest::newRow("next to the digits and letters")
        << QByteArray("0/0:0@0G0`0g") << QByteArray(6, '\0');
    QTest::newRow("other letters and punctuation")
        << QByteArray("0Z0z0!0~0x0X") << QByteArray(6, '\0');
    QTest::newRow("bytes 7Fh and above") << QByteArray("0\x7F"
                                                       "0\x80"
                                                       "0\xFF")
                                         << QByteArray(3, '\0');
    // Traced: 1, the skipped blank and 1 make 11h, then ! as 0 and 1 make 01h.
    QTest::newRow("20h is a separator, 21h a character")
        << QByteArray("1 1!1") << QByteArray("\x11\x01");
    // What each character is worth as the high digit.
    QTest::newRow("high digits") << QByteArray("10F0a0G0\xFF"
                                               "0")
                                 << QByteArray("\x10\xF0\xA0\x00\x00", 5);
}

void HexCodecTest::hexTextToData()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(HexTextToData(text).toHex(' '), bytes.toHex(' '));
}

void HexCodecTest::hexTextToDataInPieces()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    // The text cut in two at every place, and cut into single characters: a pair split
    // between pieces gives the same byte.
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        // At most half as many bytes as characters come out; the rest is slack, so that even an
        // empty text has a buffer: (0 + 3) / 2 + 1 is 2.
        QByteArray out((text.size() + 3) / 2 + 1, Qt::Uninitialized);
        // Carries the high digit of a split pair from one call to the next, so both calls must
        // share it. It restarts at -1 for each cut; otherwise an odd digit left from the last cut
        // could join this one's text.
        int pending = -1;
        qsizetype n = HexTextToData(QByteArrayView(text).first(cut), out.data(), pending);
        n += HexTextToData(QByteArrayView(text).sliced(cut), out.data() + n, pending);
        // Only the first n bytes were written; what follows is uninitialized and must not be
        // compared.
        QCOMPARE(out.first(n).toHex(' '), bytes.toHex(' '));
    }
    QByteArray out(text.size() + 1, Qt::Uninitialized);
    int pending = -1;
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        n += HexTextToData(QByteArrayView(text).sliced(i, 1), out.data() + n, pending);
    QCOMPARE(out.first(n).toHex(' '), bytes.toHex(' '));
}

void HexCodecTest::byteToHexText_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("00") << QByteArray() << QByteArray("\x00", 1) << QByteArray("00 ");
    QTest::newRow("0A") << QByteArray() << QByteArray("\x0A") << QByteArray("0A ");
    QTest::newRow("AB") << QByteArray() << QByteArray("\xAB") << QByteArray("AB ");
    QTest::newRow("FF") << QByteArray() << QByteArray("\xFF") << QByteArray("FF ");
    QTest::newRow("bytes one after another")
        << QByteArray() << QByteArray("\x01\x02\xFF") << QByteArray("01 02 FF ");
    QTest::newRow("appended to what is there")
        << QByteArray("41 ") << QByteArray("\x00\x7F\x80", 3) << QByteArray("41 00 7F 80 ");
    QTest::newRow("nothing to append") << QByteArray("41 ") << QByteArray() << QByteArray("41 ");
}

void HexCodecTest::byteToHexText()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, after);
    // Appends to its first argument in place, so before holds the result afterwards.
    ByteToHexText(before, bytes);
    QCOMPARE(before, after);
}

void HexCodecTest::everyByteRoundTrips()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    QByteArray shown;
    ByteToHexText(shown, all);
    // Two digits and a blank for each byte: 768 characters.
    QCOMPARE(shown.size(), 3 * 256);
    // What one side shows, typed into the other side's send area, sends the same bytes.
    QCOMPARE(HexTextToData(shown), all);
    QCOMPARE(HexTextToData(shown.toLower()), all);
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
