/*
 * Helps GUI tests run unattended. A timer keeps firing in a message box's own event loop, so
 * poll() can note the box and close it while the code that opened it is still blocked.
 */
#include "testsupport.h"

#include "app/failurereport.h"

#include <QAbstractButton>
#include <QApplication>
#ifdef _WIN32
#include <windows.h>
#endif

bool runningUnderWine()
{
#ifdef _WIN32
    // Wine's ntdll exports this function; the one in Windows does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

MessageBoxCatcher::MessageBoxCatcher()
{
    // Tests stand in for the program's start, which installs the report.
    InstallFailureReport();
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    m_timer.start(5);
}

void MessageBoxCatcher::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    SeenMessageBox seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.format = box->textFormat();
    seen.buttonCount = int(box->buttons().size());
    QAbstractButton *ok = box->button(QMessageBox::Ok);
    seen.hasOk = ok != nullptr;
    // Stored before the click, which lets the blocked code go on.
    boxes.append(seen);
    if (ok)
        ok->click();
    else
        box->reject();
}

std::unique_ptr<TForm1> makeForm(const QString &localAddress)
{
    InstallFailureReport();
    // The address is captured by value, as the form may ask for it after this function has
    // returned.
    return std::make_unique<TForm1>([localAddress] { return localAddress; });
}
