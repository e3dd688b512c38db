#pragma once

#include <QColor>
#include <QWidget>

// A link indicator: a circle with a 1-pixel black outline; only its fill ever changes.
// Assistive technology reads it by its accessible name, with "亮" (lit, green) or "灭" (out)
// as its description; each change between the two is announced.
class TShape : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor brushColor READ brushColor WRITE setBrushColor)

public:
    static constexpr QRgb clSilver = 0xC0C0C0;
    static constexpr QRgb clGreen = 0x008000;

    explicit TShape(QWidget *parent = nullptr);

    QColor brushColor() const { return m_brush; }
    void setBrushColor(const QColor &color);

    // What a screen reader says of the indicator's state.
    QString stateText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool isLit() const { return m_brush == QColor(clGreen); }
    void announceState();

    QColor m_brush {clSilver};
};
