/*
 * Draws and animates the ring. A timer calls advance(), which moves the head by one line and asks
 * for a repaint; paintEvent() then colours each line by its distance behind the head. The timer's
 * active state decides whether anything is painted.
 */
#include "ui/waitingspinner.h"

#include <QEvent>
#include <QPainter>
#include <QtMath>

// Line count and speed are forced above zero because both are divisors. With 48 lines at speed 1,
// 1000 / 48 rounds to a 21 ms step.
WaitingSpinner::WaitingSpinner(QWidget *parent, qreal roundness, qreal opacity, qreal fade,
                               qreal radius, int lines, qreal lineLength, qreal lineWidth,
                               qreal speed, const QColor &color)
    : QWidget(parent), m_roundness(roundness), m_opacity(opacity), m_fade(fade), m_radius(radius),
      m_lines(qMax(1, lines)), m_lineLength(lineLength), m_lineWidth(lineWidth),
      m_speed(speed > 0 ? speed : 1.0), m_color(color)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The ring's outer diameter plus room for the line width and a pixel on each side: radius 20,
    // length 5 and width 10 give 62.
    const int side = qCeil(2 * (m_radius + m_lineLength) + m_lineWidth) + 2;
    setFixedSize(side, side);
    // One full turn takes 1/speed seconds, stepping once per line.
    m_timer.setInterval(qMax(1, qRound(1000.0 / (m_lines * m_speed))));
    connect(&m_timer, &QTimer::timeout, this, &WaitingSpinner::advance);
    // No layout places the spinner, so it watches its parent's resizes.
    if (parent)
        parent->installEventFilter(this);
    centreOnParent();
}

void WaitingSpinner::start()
{
    centreOnParent();
    raise();
    // A second start() while turning must not make the ring jump back.
    if (!m_timer.isActive()) {
        m_timer.start();
        m_step = 0;
    }
}

void WaitingSpinner::stop()
{
    m_timer.stop();
    // With the timer already stopped, this repaint clears the ring.
    update();
}

void WaitingSpinner::advance()
{
    m_step = (m_step + 1) % m_lines;
    update();
}

bool WaitingSpinner::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        centreOnParent();
    return QWidget::eventFilter(watched, event);
}

void WaitingSpinner::centreOnParent()
{
    if (QWidget *p = parentWidget())
        move((p->width() - width()) / 2, (p->height() - height()) / 2);
}

// With 48 lines, fade 60 and opacity 10 the trail is 28.8 lines: distance 12 gives alpha 0.625,
// distance 29 gives 0.1.
QColor WaitingSpinner::lineColor(int distance) const
{
    // The line at the head is fully opaque; the trail fades over fade% of the ring down to
    // the minimum opacity (given in percent).
    QColor c = m_color;
    const qreal minAlpha = qBound(0.0, m_opacity / 100.0, 1.0);
    const qreal trail = qMax(1.0, m_lines * m_fade / 100.0);
    if (distance == 0) {
        c.setAlphaF(1.0);
    } else if (distance >= trail) {
        c.setAlphaF(minAlpha);
    } else {
        const qreal t = distance / trail;
        c.setAlphaF(1.0 - t * (1.0 - minAlpha));
    }
    return c;
}

void WaitingSpinner::paintEvent(QPaintEvent *)
{
    if (!m_timer.isActive())
        return; // still: nothing to show
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QPointF centre(width() / 2.0, height() / 2.0);
    for (int i = 0; i < m_lines; ++i) {
        painter.save();
        painter.translate(centre);
        painter.rotate(360.0 * i / m_lines);
        painter.translate(m_radius, 0);
        const int distance = (m_step - i + m_lines) % m_lines;
        painter.setBrush(lineColor(distance));
        painter.drawRoundedRect(QRectF(0, -m_lineWidth / 2, m_lineLength, m_lineWidth), m_roundness,
                                m_roundness, Qt::RelativeSize);
        painter.restore();
    }
}
