#include "app/fixedsize.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

// States in which the window system decides the window's size.
constexpr Qt::WindowStates kSizedBySystem = Qt::WindowMaximized | Qt::WindowFullScreen;

// Follows the window's state: the largest size is free while the window system holds the
// window maximized or full screen, and fixed again once the window is back at its own size.
//
// When the program asks for the state (a title bar button), the size is freed before the
// window system answers with the size it gives. When the window system maximizes the window
// on its own, its answer comes first, and Qt 6.4 fits the given size into the fixed one: the
// window would show a size that the protocol forbids. So from the moment the window system
// says the window is maximized until the window has the size given, it draws nothing; should
// the size have been fitted, the window is shown anew, normal.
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
            if (event->spontaneous())
                stateFromSystem();
            break;
        case QEvent::Resize:
            if (m_held && m_window->size() != m_fixed)
                release(); // the size given, not the fixed one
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
        // Said at once when a title bar button asks for a state, before the window system
        // answers with the size it gives: the size has to be free by then.
        connect(handle, &QWindow::windowStateChanged, this, [this] { follow(); });
    }

    Qt::WindowStates states() const
    {
        return m_handle ? m_handle->windowStates() : m_window->windowState();
    }

    bool maximized() const { return states() & Qt::WindowMaximized; }

    bool isFixed() const { return m_window->minimumSize() == m_window->maximumSize(); }

    void follow()
    {
        if (states() & kSizedBySystem) {
            if (!m_fixed.isValid() && isFixed()) {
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

    // The window system has set the window's state, with a size that follows at once.
    void stateFromSystem()
    {
        follow();
        if (maximized() && m_fixed.isValid() && m_window->size() == m_fixed) {
            // The size given may be on its way, or may have been fitted into the fixed one:
            // nothing is drawn until it is known which.
            hold();
            QTimer::singleShot(0, this, [this] {
                if (m_held && maximized() && m_window->size() == m_fixed)
                    showAnew();
            });
        } else if (!maximized()) {
            release();
        }
    }

    // Qt 6.4 has fitted the size given into the fixed one. Qt would not ask to be maximized
    // again, and the window system need not answer a request to be normal, so no size will
    // come: the window is shown anew, normal, as a new window that holds no state yet.
    void showAnew()
    {
        m_window->hide();
        m_window->setWindowState(m_window->windowState() & ~kSizedBySystem);
        m_window->setMaximumSize(m_fixed);
        m_fixed = QSize();
        release();
        m_window->show();
    }

    void hold()
    {
        m_held = true;
        m_window->setUpdatesEnabled(false);
    }

    void release()
    {
        if (!m_held)
            return;
        m_held = false;
        m_window->setUpdatesEnabled(true);
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    QSize m_fixed; // while maximized: the size the window is fixed to when normal
    bool m_held = false; // draws nothing, so that no wrong size reaches the window system
};

} // namespace

void FollowMaximizedState(QWidget *window)
{
    new MaximizedStateFollower(window);
}
