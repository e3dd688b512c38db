/*
 * Checks which host texts DottedAddress turns into an IPv4 address and which it refuses. Each data
 * row pairs a text with the address in its plain form, or with an empty string for a refusal, and
 * the test function runs once for each row. Accepted results are compared as text, so differently
 * written hosts can share one expected address.
 */
#include "net/resolver.h"

#include <QHostAddress>
#include <QtTest>

// The one rule by which the TCP client and the UDP peer take a host text as an address
// without asking the resolver.
class DottedAddressTest : public QObject
{
    Q_OBJECT

private slots:
    void dottedAddress_data();
    void dottedAddress();
};

void DottedAddressTest::dottedAddress_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address"); // empty: not an address, the resolver decides

    QTest::newRow("loopback") << "127.0.0.1"
                              << "127.0.0.1";
    // The number found is 0, yet it counts as an address: the test asks whether the optional holds
    // a value, not whether that value is nonzero.
    QTest::newRow("all zero") << "0.0.0.0"
                              << "0.0.0.0";
    QTest::newRow("all 255") << "255.255.255.255"
                             << "255.255.255.255";
    // Read as octal, 010 would give 8 instead of 10.
    QTest::newRow("leading zeros are decimal") << "192.168.001.010"
                                               << "192.168.1.10";
    QTest::newRow("08 is eight") << "127.0.0.08"
                                 << "127.0.0.8";
    QTest::newRow("many leading zeros") << "0000000127.0.0.0001"
                                        << "127.0.0.1";
    QTest::newRow("256") << "127.0.0.256" << QString();
    QTest::newRow("four digits over 255") << "127.0.0.1000" << QString();
    // 4294967297 is 2^32 + 1: a 32-bit sum that wrapped would see 1 and accept 1.0.0.1.
    QTest::newRow("past 32 bits") << "4294967297.0.0.1" << QString();
    QTest::newRow("three numbers") << "127.0.1" << QString();
    QTest::newRow("five numbers") << "1.2.3.4.5" << QString();
    QTest::newRow("trailing dot") << "127.0.0.1." << QString();
    QTest::newRow("leading dot") << ".127.0.0.1" << QString();
    QTest::newRow("empty number") << "127..0.1" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("trailing blank") << "127.0.0.1 " << QString();
    QTest::newRow("leading blank") << " 127.0.0.1" << QString();
    QTest::newRow("hex number") << "0x7f.0.0.1" << QString();
    QTest::newRow("sign") << "+1.2.3.4" << QString();
    QTest::newRow("negative") << "1.2.3.-4" << QString();
    QTest::newRow("host name") << "localhost" << QString();
    QTest::newRow("name with digits") << "1.2.3.example" << QString();
    // Unicode classes these as digits too, but only ASCII ones make an address.
    QTest::newRow("full-width digits") << QStringLiteral("１２７.0.0.1") << QString();
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("١٢٧.0.0.1") << QString();
}

void DottedAddressTest::dottedAddress()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    const std::optional<quint32> found = DottedAddress(host);
    if (address.isEmpty()) {
        QVERIFY(!found);
        return;
    }
    QVERIFY(found);
    QCOMPARE(QHostAddress(*found).toString(), address);
}

QTEST_APPLESS_MAIN(DottedAddressTest)
#include "tst_dottedaddress.moc"
