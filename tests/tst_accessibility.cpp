// What assistive technology reads of the window: names, roles and the indicators' states.
// (That changes are announced is read over AT-SPI by tests/atspi.)
#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "testsupport.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

// The test functions share one window for the whole run. Those that change it put the old state
// back at their end, so that no test depends on which ran before it. A failed check returns at
// once and skips that last step, so a first failure can bring others after it.
class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void visibleTextsUnchanged();
    void listsReadNameAndItem_data();
    void listsReadNameAndItem();
    void indicatorStates();
    void statusPanelReadsItsText();

private:
    // Built together with the test object, which QTEST_MAIN creates only after the application
    // object that widgets need.
    std::unique_ptr<TForm1> m_form = makeForm();
};

static QAccessibleInterface *accessible(QObject *object)
{
    // Qt keeps the interface in its own cache and owns it: callers must not delete it.
    return QAccessible::queryAccessibleInterface(object);
}

void AccessibilityTest::names_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");

    // The control's object name serves twice, as the row's label and as the key names() looks it
    // up by. The spoken names are Chinese and so go through UTF-8.
    const auto row = [](const char *control, const char *name, QAccessible::Role role) {
        QTest::newRow(control) << QString::fromLatin1(control) << QString::fromUtf8(name)
                               << int(role);
    };
    row("Edit1", "IP地址", QAccessible::EditableText);
    row("Edit2", "端口", QAccessible::EditableText);
    row("ComboBox1", "串口号", QAccessible::ComboBox);
    row("ComboBox3", "波特率", QAccessible::ComboBox);
    row("ComboBox2", "网络模式", QAccessible::ComboBox);
    row("Memo2", "发送区", QAccessible::EditableText);
    row("Memo4", "发送区", QAccessible::EditableText);
    row("Shape1", "串口指示灯", QAccessible::Graphic);
    row("Shape2", "网络指示灯", QAccessible::Graphic);
    row("StatusBar1", "状态栏", QAccessible::StatusBar);
}

void AccessibilityTest::names()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(int, role);
    // findChild gives null when no child has this object name, so a renamed control fails here and
    // is not dereferenced.
    auto *w = m_form->findChild<QWidget *>(control);
    QVERIFY(w);
    QAccessibleInterface *iface = accessible(w);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(int(iface->role()), role);
}

void AccessibilityTest::visibleTextsUnchanged()
{
    // The same address as makeForm's default argument, so the result does not vary with the
    // machine.
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(m_form->Edit2->text(), QStringLiteral("8234"));
    // The blanks around the title belong to the visible text; the accessible names of the memos,
    // checked in names(), have none.
    QCOMPARE(m_form->GroupBox2->title(), QStringLiteral("  发送区  "));
    QCOMPARE(m_form->GroupBox4->title(), QStringLiteral("  发送区  "));
    QCOMPARE(m_form->ComboBox1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
}

void AccessibilityTest::listsReadNameAndItem_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("value");

    // Indexes count from zero: 2 picks the third entry, COM3.
    QTest::newRow("serial port") << "ComboBox1" << 2 << "COM3";
    QTest::newRow("speed") << "ComboBox3" << 11 << "115200";
    QTest::newRow("network mode") << "ComboBox2" << 1 << "TCP Server";
}

void AccessibilityTest::listsReadNameAndItem()
{
    QFETCH(QString, control);
    QFETCH(int, index);
    QFETCH(QString, value);
    auto *list = m_form->findChild<QComboBox *>(control);
    QVERIFY(list);
    const int before = list->currentIndex();
    // Read before the selection changes, so that the comparison below shows that choosing an item
    // leaves the name alone.
    const QString name = list->accessibleName();
    list->setCurrentIndex(index);
    QAccessibleInterface *iface = accessible(list);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Value), value);
    // The items stay reachable through the list.
    QCOMPARE(iface->childCount(), 1);
    QAccessibleInterface *items = iface->child(0);
    QVERIFY(items);
    QCOMPARE(items->object(), list->view());
    QCOMPARE(iface->indexOfChild(items), 0);
    QVERIFY(iface->actionInterface());
    QVERIFY(iface->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    list->setCurrentIndex(before);
    // A list without a name of its own keeps Qt's reading.
    QComboBox plain;
    // Adding items to an empty list selects the first, so "a" is the current text, which Qt gives
    // as the name.
    plain.addItems({"a", "b"});
    QCOMPARE(accessible(&plain)->text(QAccessible::Name), QStringLiteral("a"));
}

void AccessibilityTest::indicatorStates()
{
    for (TShape *shape : {m_form->Shape1, m_form->Shape2}) {
        QAccessibleInterface *iface = accessible(shape);
        QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("灭"));
        // The interface fetched before the change is asked again after it, so the description has
        // to follow the brush: green reads as lit, silver as unlit.
        shape->setBrushColor(QColor(TShape::clGreen));
        QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("亮"));
        QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("亮"));
        shape->setBrushColor(QColor(TShape::clSilver));
        QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("灭"));
        QVERIFY(!iface->state().focusable);
    }
}

void AccessibilityTest::statusPanelReadsItsText()
{
    QAccessibleInterface *bar = accessible(m_form->StatusBar1);
    QCOMPARE(bar->childCount(), 2);
    QAccessibleInterface *panel = bar->child(0);
    QCOMPARE(panel->object(), m_form->StatusBar1->panel(0));
    // Set after the panel's interface was fetched: the name must follow the text.
    m_form->StatusBar1->setPanelText(0, QStringLiteral("已经连接到 127.0.0.1"));
    QCOMPARE(panel->text(QAccessible::Name), QStringLiteral("已经连接到 127.0.0.1"));
    QCOMPARE(panel->role(), QAccessible::StaticText);
    // visibleTextsUnchanged() expects this panel to be empty.
    m_form->StatusBar1->setPanelText(0, QString());
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
