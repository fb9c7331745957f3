// Paints a TXYChart: title, axis labels, rounded frame, grid, scales and
// the data; all geometry comes from the chart itself.
#pragma once
#include "lvftpcfg/chart.h"

#include <QFont>
#include <QWidget>

namespace pellom {

class TXYChartView : public QWidget {
    Q_OBJECT
public:
    explicit TXYChartView(TXYChart& chart, QWidget* parent = nullptr);

    QFont TitleFont;
    QFont XYLabelFont;
    QColor BackGround = QColor(192, 192, 192);
    QColor ChartColor = Qt::white;

    ChartMetrics Metrics() const;
    QSize sizeHint() const override { return {600, 360}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TXYChart& chart_;
};

} // namespace pellom
