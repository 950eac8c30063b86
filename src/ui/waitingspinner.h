/*
 * Declares the spinner's interface and state. The look is fixed at construction; afterwards only
 * the timer and the step change, through start(), stop() and advance().
 */
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// A ring of fading lines that turns while the player signs in. It centres itself on its
// parent and draws nothing while it is still.
class WaitingSpinner : public QWidget
{
    Q_OBJECT
public:
    // `opacity` and `fade` are percentages, `roundness` is a percentage of the corner's possible
    // radius, and `speed` is in turns per second. A line count below 1 becomes 1, a speed of zero
    // or less becomes 1.0.
    WaitingSpinner(QWidget *parent, qreal roundness, qreal opacity, qreal fade, qreal radius,
                   int lines, qreal lineLength, qreal lineWidth, qreal speed, const QColor &color);

    void start();
    void stop();
    bool isSpinning() const { return m_timer.isActive(); }

    qreal roundness() const { return m_roundness; }
    qreal minimumTrailOpacity() const { return m_opacity; }
    qreal trailFadePercentage() const { return m_fade; }
    qreal innerRadius() const { return m_radius; }
    int numberOfLines() const { return m_lines; }
    qreal lineLength() const { return m_lineLength; }
    qreal lineWidth() const { return m_lineWidth; }
    qreal revolutionsPerSecond() const { return m_speed; }
    QColor color() const { return m_color; }
    int currentStep() const { return m_step; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void advance();
    void centreOnParent();
    QColor lineColor(int distance) const;

    qreal m_roundness, m_opacity, m_fade, m_radius;
    int m_lines;
    qreal m_lineLength, m_lineWidth, m_speed;
    QColor m_color;
    QTimer m_timer;
    // Index of the line at the head, from 0 to m_lines - 1.
    int m_step = 0;
};
