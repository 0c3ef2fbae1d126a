#pragma once
// The updater's small window: the database being fetched, a progress bar and the result.

#include <functional>
#include <thread>

#include <QDialog>

#include "components/QzFUp/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace qz::fup {

class UpdateWindow : public QDialog
{
    Q_OBJECT
public:
    // Runs work on a thread of its own once shown; finished is called on the window's thread
    // with the outcome. closeWhenDone closes the window a few seconds after the end.
    using Work = std::function<Outcome(const Progress&)>;
    UpdateWindow(Work work, std::function<void(const Outcome&)> finished, bool closeWhenDone,
                 QWidget* parent = nullptr);
    ~UpdateWindow() override;

    // Starts the update (called once, after show()).
    void start();
    bool isDone() const { return m_done; }
    QString statusText() const;
    QString resultText() const;
    int progressValue() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void onProgress(std::size_t index, std::size_t total, const QString& name);
    void onDone(const Outcome& outcome);

    Work m_work;
    std::function<void(const Outcome&)> m_finished;
    bool m_closeWhenDone = false;
    bool m_done = false;
    std::thread m_thread;
    QLabel* m_status = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_result = nullptr;
    QPushButton* m_close = nullptr;
};

} // namespace qz::fup
