/*
 * Draws the round link indicator and tells assistive technology about it. Setting a new fill
 * colour repaints the widget and, if that turns the lamp on or off, announces the change.
 * ShapeAccessible answers description and value queries with the same stateText that the
 * announcement uses, so the two agree.
 */
#include "app/shape.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

// An indicator as a screen reader sees it: a named image whose description is its state.
class ShapeAccessible : public QAccessibleWidget
{
public:
    explicit ShapeAccessible(TShape *shape)
        : QAccessibleWidget(shape, QAccessible::Graphic)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Description:
        case QAccessible::Value:
            return static_cast<TShape *>(widget())->stateText();
        default:
            return QAccessibleWidget::text(t);
        }
    }
};

QAccessibleInterface *shapeAccessible(const QString &, QObject *object)
{
    if (auto *shape = qobject_cast<TShape *>(object))
        return new ShapeAccessible(shape);
    return nullptr;
}

} // namespace

TShape::TShape(QWidget *parent)
    : QWidget(parent)
{
    // The function-local static installs the factory once, with the first indicator, however many
    // are created later.
    static const bool installed = [] {
        QAccessible::installFactory(shapeAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void TShape::setBrushColor(const QColor &color)
{
    if (color == m_brush)
        return;
    // The old state must be read before m_brush changes, and the announcement must come after, as
    // stateText reads m_brush. Silver to green announces 亮; silver to another colour that is not
    // green repaints without a word.
    const bool wasLit = isLit();
    m_brush = color;
    update();
    if (isLit() != wasLit)
        announceState();
}

QString TShape::stateText() const
{
    return isLit() ? QStringLiteral("亮") : QStringLiteral("灭");
}

void TShape::announceState()
{
    // With no assistive technology listening there is nobody to tell, so no event is built.
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent description(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Spoken even while the focus is elsewhere, which it always is: an indicator takes none.
    QAccessibleAnnouncementEvent announcement(
        this, accessibleName() + QLatin1Char(' ') + stateText());
    QAccessible::updateAccessibility(&announcement);
#endif
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(m_brush);
    // Keep the 1-pixel outline inside the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
