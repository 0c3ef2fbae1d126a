/*
 * Runs an update on a worker thread and shows its progress in a dialog that stays open until the
 * work is over. The worker does not touch the widgets: it posts each progress step and the final
 * outcome as queued calls, which the window's event loop carries out in order. The end of the work
 * sets m_done, and that flag is what lets the close and escape paths through.
 */
#include "components/QzFUp/update_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qz::fup {

namespace {

// The window's texts.
constexpr char kTitle[] = "Brevanthorix 업데이트";
constexpr char kPreparing[] = "업데이트를 준비하고 있습니다...";
constexpr char kFetching[] = "%1 데이터베이스를 받고 있습니다... (%2/%3)";
constexpr char kFinishing[] = "업데이트를 마치고 있습니다...";
constexpr char kDone[] = "업데이트가 끝났습니다.";
constexpr char kClose[] = "닫기";
// How long the automatic run's window stays after the end.
constexpr int kCloseDelayMs = 3000;

} // namespace

UpdateWindow::UpdateWindow(Work work, std::function<void(const Outcome&)> finished,
                           bool closeWhenDone, QWidget* parent)
    : QDialog(parent), m_work(std::move(work)), m_finished(std::move(finished)),
      m_closeWhenDone(closeWhenDone)
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setFixedSize(380, 150);
    auto* layout = new QVBoxLayout(this);
    m_status = new QLabel(QString::fromUtf8(kPreparing), this);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_result = new QLabel(this);
    m_result->setWordWrap(true);
    m_close = new QPushButton(QString::fromUtf8(kClose), this);
    m_close->setEnabled(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(m_status);
    layout->addWidget(m_bar);
    layout->addWidget(m_result);
    layout->addWidget(m_close, 0, Qt::AlignRight);
}

UpdateWindow::~UpdateWindow()
{
    // The worker uses this object, so it has to end before the members go; destroying a joinable
    // std::thread would end the process. The wait lasts as long as the update still runs.
    if (m_thread.joinable())
        m_thread.join();
}

void UpdateWindow::start()
{
    if (m_thread.joinable() || m_done)
        return;
    m_thread = std::thread([this] {
        const Outcome outcome =
            m_work([this](std::size_t index, std::size_t total, const std::string& name) {
                // The queued call carries its own copy of the name, since the worker's string may
                // be gone by the time it runs.
                const QString wide = QString::fromStdString(name);
                QMetaObject::invokeMethod(
                    this, [this, index, total, wide] { onProgress(index, total, wide); },
                    Qt::QueuedConnection);
            });
        QMetaObject::invokeMethod(
            this, [this, outcome] { onDone(outcome); }, Qt::QueuedConnection);
    });
}

void UpdateWindow::onProgress(std::size_t index, std::size_t total, const QString& name)
{
    if (total == 0)
        return;
    // runUpdate reports an index equal to total at its end. With 4 databases, index 1 shows 2/4
    // and 25 percent.
    if (index >= total) {
        m_status->setText(QString::fromUtf8(kFinishing));
        m_bar->setValue(100);
        return;
    }
    m_status->setText(QString::fromUtf8(kFetching).arg(name).arg(index + 1).arg(total));
    m_bar->setValue(static_cast<int>(index * 100 / total));
}

void UpdateWindow::onDone(const Outcome& outcome)
{
    // Posting this call was the worker's last act, so the join returns almost at once.
    if (m_thread.joinable())
        m_thread.join();
    m_done = true;
    m_bar->setValue(100);
    m_status->setText(QString::fromUtf8(kDone));
    m_result->setText(QString::fromStdString(resultLine(outcome)));
    m_close->setEnabled(true);
    if (m_finished)
        m_finished(outcome);
    if (m_closeWhenDone)
        QTimer::singleShot(kCloseDelayMs, this, &QDialog::accept);
}

QString UpdateWindow::statusText() const
{
    return m_status->text();
}

QString UpdateWindow::resultText() const
{
    return m_result->text();
}

int UpdateWindow::progressValue() const
{
    return m_bar->value();
}

void UpdateWindow::closeEvent(QCloseEvent* event)
{
    // The update is never left half done: the window closes once it has finished.
    if (!m_done) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void UpdateWindow::reject()
{
    // Escape ends a dialog through reject, not through closeEvent, so it needs the same guard.
    if (m_done)
        QDialog::reject();
}

} // namespace qz::fup
