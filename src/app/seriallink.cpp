#include "app/failurereport.h"
#include "app/form1.h"
#include "app/receiveguard.h"
#include "app/shape.h"
#include "net/portconvert.h"
#include "present/sendarea.h"
#include "serial/comm.h"
#include "serial/portnames.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QPushButton>
#include <QTextDocument>

namespace {

const QString kOpenCaption = QStringLiteral("打开串口");
const QString kCloseCaption = QStringLiteral("关闭串口");

// Puts the port that each entry of the port list stands for into the entry's tooltip, each
// time the list drops down, so that plugging an adapter in shows at the next look.
class PortTipRefresher : public QObject
{
public:
    explicit PortTipRefresher(QComboBox *list)
        : QObject(list)
        , m_list(list)
    {
        list->view()->installEventFilter(this);
        refresh();
    }

    void refresh()
    {
        const QList<SerialPort> ports = CurrentSerialPorts();
        for (int i = 0; i < m_list->count(); ++i) {
            const std::optional<SerialPort> port = PortForName(m_list->itemText(i), ports);
            m_list->setItemData(
                i, port ? plainTip(PortToolTip(*port)) : QString(), Qt::ToolTipRole);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            refresh();
        return QObject::eventFilter(watched, event);
    }

private:
    // The USB records name what the device says it is; a name that looks like markup is shown
    // as the text it is.
    static QString plainTip(const QString &tip)
    {
        if (!Qt::mightBeRichText(tip))
            return tip;
        return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(tip.toHtmlEscaped());
    }

    QComboBox *m_list;
};

} // namespace

void TForm1::bindSerialEvents()
{
    connect(Button1, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button2Click(Button2); }); });
    Comm1->OnReceiveData = [this](QObject *Sender, const QByteArray &Buffer) {
        GuardedReceive([&] { Comm1ReceiveData(Sender, Buffer); });
    };
    new PortTipRefresher(ComboBox1);
}

void TForm1::Button1Click(QObject *)
{
    if (Button1->text() != kOpenCaption) {
        Comm1->ClosePort();
        Shape1->setBrushColor(QColor(TShape::clSilver));
        Button1->setText(kOpenCaption);
        return;
    }

    bool failed = false;
    try {
        Comm1->CommName = ComboBox1->currentText();
        Comm1->BaudRate = quint32(StrToInt(ComboBox3->currentText()));
        Comm1->OpenPort();
        Shape1->setBrushColor(QColor(TShape::clGreen));
        Button1->setText(kCloseCaption);
    } catch (...) {
        // Whatever went wrong, the user learns only that no usable port was there.
        failed = true;
    }
    if (failed)
        ShowMessageBox(
            QMessageBox::NoIcon, QStringLiteral("提示"), QStringLiteral("未发现可用串口或被占用"));
}

void TForm1::Button2Click(QObject *)
{
    // A closed port takes nothing, so there is nothing to convert.
    if (!Comm1->isOpen())
        return;
    // Every converted byte is sent, zero bytes included, and a send of any length goes out
    // whole. The text goes as the area holds it now; hex is converted while it goes.
    Comm1->WriteBytes(SendAreaData(Memo2, CK_send->isChecked()));
}

void TForm1::Comm1ReceiveData(QObject *, const QByteArray &Buffer)
{
    const ReceiveView view = serialView();
    AppendReceived(view, Buffer);
    SelectAndScrollToEnd(view);
}
