#pragma once
// CSub_Information: the PC information page (dialog 138, page 5 of the page host). The collector
// (tools/pcinfo) runs once, off the window thread; the labels and the tree are filled when it
// is done.

#include <memory>
#include <thread>

#include "framework/dialog.h"
#include "tools/pcinfo/pc_information.h"

class QLabel;
class QTreeWidget;

namespace qz::app {

class CSub_Information : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 138;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kUserId = 1074;
    static constexpr int kComputerId = 1075;
    static constexpr int kLocalIpId = 1076;
    static constexpr int kEditionId = 1077;
    static constexpr int kMemoryId = 1078;
    static constexpr int kFreeId = 1083;
    static constexpr int kTreeId = 1002;

    // sources: where the collector looks (tests give fixtures).
    explicit CSub_Information(QWidget* parent = nullptr, pcinfo::Sources sources = {});
    ~CSub_Information() override;

    QTreeWidget* tree() const { return m_tree; }
    // True once the collected record is shown.
    bool filled() const { return m_filled; }

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    struct Collected;
    void show(std::shared_ptr<Collected> collected);

    pcinfo::Sources m_sources;
    QTreeWidget* m_tree = nullptr;
    std::thread m_worker;
    bool m_filled = false;
};

} // namespace qz::app
