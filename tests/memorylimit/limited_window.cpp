// The real window, run by limitedwindow.cpp in a memory cgroup:
//   limited_window USAGE-FILE tcp|serial|udp PORT-OR-DEVICE HEX LEAVE budget|blind
// It fills its receive view until less than LEAVE bytes beyond the memory budget's reserve are
// left (LEAVE < 0: not at all), opens the link, and says "ready <view length>". Every failure
// box is answered with OK as a user would, and said as "box <cgroup usage> <text>". Commands
// come on its input, one a line:
//   work    selects and copies the last screenful and repaints the window: "worked <usage>"
//   clear   "tail <view length> <last bytes in hex>", presses the view's clear button,
//           "cleared"
//   head N  waits until the view holds N bytes: "head <view length> <first N bytes in hex>"
//   quit

#include "app/failurereport.h"
#include "app/form1.h"
#include "io/memorybudget.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "serialpty.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <new>

namespace {

QString g_usageFile;

qint64 usage()
{
    QFile file(g_usageFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : -1;
}

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The bytes [from, to) of the view's text, read through a selection so that nothing else of
// hundreds of MiB is copied.
QByteArray viewBytes(GbkMemo *memo, qsizetype from, qsizetype to)
{
    memo->setSelection(from, to);
    return memo->selectedText();
}

void fill(const ReceiveView &view, qint64 leave)
{
    const QByteArray filler(1 << 20, '.');
    while (MemoryBudget::left() - MemoryBudget::kReserve > leave) {
        try {
            if (view.hexBox->isChecked())
                view.memo->appendHex(filler);
            else
                view.memo->appendText(filler);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
}

bool openLink(TForm1 &form, const QString &link, const QString &target)
{
    if (link == QLatin1String("serial")) {
        form.ComboBox1->setCurrentIndex(0);
        form.Button1->click();
        return form.Button1->text() == QStringLiteral("关闭串口");
    }
    form.ComboBox2->setCurrentIndex(link == QLatin1String("tcp") ? 0 : 2);
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    form.Edit2->setText(target);
    if (link == QLatin1String("udp")) {
        // The first send binds the tool's port and tells the peer where it is.
        form.Memo4->setPlainText(QStringLiteral("x"));
        form.Button3->click();
        return form.IdUDPServer1->localPort() != 0;
    }
    form.Button4->click();
    for (int i = 0; i < 1000 && form.Button4->text() != QStringLiteral("断开"); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form.Button4->text() == QStringLiteral("断开");
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        std::fprintf(
            stderr, "usage: limited_window USAGE-FILE LINK TARGET HEX LEAVE budget|blind\n");
        return 2;
    }
    g_usageFile = args[1];
    const QString link = args[2];
    const QString target = args[3];
    const bool hex = args[4] == QLatin1String("1");
    const qint64 leave = args[5].toLongLong();
    // Blind, the budget reads an empty tree: no limit anywhere.
    QTemporaryDir nothing;
    if (args[6] == QLatin1String("blind"))
        TestHooks::setMemoryRoot(nothing.path());

    InstallFailureReport();
    std::unique_ptr<PortListOverride> ports;
    if (link == QLatin1String("serial"))
        ports = std::make_unique<PortListOverride>(QStringList {target});
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    const bool serial = link == QLatin1String("serial");
    const ReceiveView view = serial ? form.serialView() : form.networkView();
    QPushButton *clear = serial ? form.Button5 : form.Button6;
    view.hexBox->setChecked(hex);

    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        say("box " + QByteArray::number(usage()) + ' ' + box->text().toUtf8());
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    boxes.start(5);

    if (leave >= 0)
        fill(view, leave);
    if (!openLink(form, link, target)) {
        say("failed to open the link");
        return 1;
    }
    say("ready " + QByteArray::number(view.memo->textLength()));

    QTimer headWait;
    qsizetype headSize = 0;
    QObject::connect(&headWait, &QTimer::timeout, [&] {
        if (view.memo->textLength() < headSize)
            return;
        headWait.stop();
        say("head " + QByteArray::number(view.memo->textLength()) + ' '
            + viewBytes(view.memo, 0, headSize).toHex());
    });

    QSocketNotifier input(0, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, got);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            const qsizetype length = view.memo->textLength();
            if (command == "work") {
                view.memo->setSelection(std::max<qsizetype>(0, length - 4000), length);
                view.memo->copy();
                form.repaint();
                say("worked " + QByteArray::number(usage()));
            } else if (command == "clear") {
                const qsizetype tail = std::min<qsizetype>(length, 120);
                say("tail " + QByteArray::number(length) + ' '
                    + viewBytes(view.memo, length - tail, length).toHex());
                clear->click();
                say("cleared");
            } else if (command.startsWith("head ")) {
                headSize = command.mid(5).toLongLong();
                headWait.start(5);
            } else if (command == "quit") {
                app.quit();
            }
        }
    });
    return app.exec();
}
