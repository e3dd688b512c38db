#include "app/fixedsize.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace {

// States in which the window system decides the window's size.
constexpr Qt::WindowStates kSizedBySystem = Qt::WindowMaximized | Qt::WindowFullScreen;

class MaximizedStateFollower : public QObject
{
public:
    explicit MaximizedStateFollower(QWidget *window)
        : QObject(window)
        , m_window(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Show:
            watchHandle();
            break;
        case QEvent::WindowStateChange:
        case QEvent::Resize:
            follow();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void watchHandle()
    {
        QWindow *handle = m_window->windowHandle();
        if (!handle || handle == m_handle)
            return;
        m_handle = handle;
        // A title bar button asks for the state through the window, which says so at once,
        // before the window system answers with the size: the size has to be free by then.
        connect(handle, &QWindow::windowStateChanged, this, [this] { follow(); });
    }

    Qt::WindowStates states() const
    {
        return m_handle ? m_handle->windowStates() : m_window->windowState();
    }

    void follow()
    {
        if (states() & kSizedBySystem) {
            if (!m_fixed.isValid() && m_window->minimumSize() == m_window->maximumSize()) {
                m_fixed = m_window->maximumSize();
                m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            }
        } else if (m_fixed.isValid() && m_window->size() == m_fixed) {
            // Back to normal, and at its own size again once the window system has resized it;
            // fixing it any earlier would resize a window that is still maximized.
            m_window->setMaximumSize(m_fixed);
            m_fixed = QSize();
        }
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    QSize m_fixed; // while maximized: the size the window is fixed to when normal
};

} // namespace

void FollowMaximizedState(QWidget *window)
{
    new MaximizedStateFollower(window);
}
