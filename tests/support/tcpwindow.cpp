/*
 * Opens and closes the main form for TCP tests and drives its connection through hard cases. Tests
 * call openWindow() first, may then wrap the handlers with recordEventsOf(), and read m_events
 * afterwards. m_inCall is set around a button click, so that the record tells events raised inside
 * the click from later ones.
 */
#include "tcpwindow.h"

#include <QCheckBox>

#include "app/shape.h"
#include "app/statusbar.h"
#include "present/gbkmemo.h"
#include "tcppeer.h"

#include <QPushButton>
#include <QTest>

void TcpWindowFixture::openWindow()
{
    // The catcher is made before the form and goes after it, so it is there for the form's whole
    // life.
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_form = makeForm();
    m_events.clear();
    m_inCall = false;
}

void TcpWindowFixture::closeWindow()
{
    m_form.reset();
    m_boxes.reset();
}

void TcpWindowFixture::recordEventsOf(ErrorEvent &onError, NotifyEvent &onDisconnect)
{
    const auto where = [this] { return m_inCall ? QStringLiteral(" (inside)") : QString(); };
    // The old handler is copied into the lambda before the assignment replaces it. Wrapping twice
    // would record each event twice.
    onError = [=, this, handler = onError](
                  QObject *sender, TCustomWinSocket *socket, TErrorEvent event, int &code) {
        handler(sender, socket, event, code);
        m_events << QStringLiteral("error: ") + m_form->StatusBar1->panelText(0) + where();
    };
    onDisconnect = [=, this, handler = onDisconnect](QObject *sender, TCustomWinSocket *socket) {
        // Read before the handler runs, which may change the memo; the status is read after it.
        m_events << QStringLiteral("memo: ") + QString::fromLatin1(m_form->Memo3->text());
        handler(sender, socket);
        m_events << QStringLiteral("disconnect: ") + m_form->StatusBar1->panelText(0) + where();
    };
}

bool TcpWindowFixture::sendAfterUnseenReset(
    QAbstractSocket *peer, qintptr descriptor, const QString &text, bool hex)
{
    resetConnection(peer);
    // Asks the system's socket without running the event loop, so Qt does not notice the reset
    // before the click.
    if (!waitReadable(descriptor, 10000))
        return false;
    m_form->Memo4->setPlainText(text);
    m_form->ck_netsend->setChecked(hex);
    m_inCall = true;
    m_form->Button3->click();
    m_inCall = false;
    return true;
}

void TcpWindowFixture::sendPastFullBuffers(TCustomWinSocket *connection, QAbstractSocket *peer)
{
    // A pattern in which a piece lost, repeated or out of order shows.
    QByteArray first(24 << 20, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1.
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = char((i * 7 + i / 251) & 0xFF);
    QCOMPARE(connection->SendBytes(first), int(first.size()));
    // Unless bytes still wait here, the next send would not test the order.
    QVERIFY(connection->bytesToWrite() > 0);
    // A send while the first still waits goes after it.
    m_form->Memo4->setPlainText(QStringLiteral("tail"));
    m_form->Button3->click();
    const QByteArray expected = first + "tail";
    const QByteArray got = readFromPeer(peer, expected.size());
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

QColor TcpWindowFixture::silver()
{
    return QColor(TShape::clSilver);
}

QColor TcpWindowFixture::green()
{
    return QColor(TShape::clGreen);
}
