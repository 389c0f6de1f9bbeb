#include "gui/pages/page_registry.h"

#include <algorithm>

// The pages of each group; a group adds its header here.
#include "gui/pages/analysis_page.h"
#include "gui/pages/exclusions_page.h"
#include "gui/pages/main_pages.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/scan_pages.h"
#include "gui/pages/settings_pages.h"
#include "gui/pages/timer_page.h"
#include "gui/pages/update_page.h"
#include "gui/pages/web_threats_page.h"

namespace Velnor::Gui {

const std::vector<PageEntry>& PageTable() {
    // dialog id, title text, header image, parent page, factory (null: placeholder)
    static const std::vector<PageEntry> table = {
        {175, 507, 513, 0, &CreatePage<HomePage>},    // home page
        {186, 535, 521, 175, &CreatePage<ScanPage>},  // scan
        {181, 581, 513, 186, &CreatePage<ScanProgressPage>},  // scan progress
        {204, 120, 514, 175, &CreatePage<UpdatePage>},  // update
        {519, 520, 517, 175, &CreatePage<ProtectionPage>},  // protection
        {579, 580, 517, 175, &CreatePage<AboutPage>},  // about
        {158, 121, 345, 175, &CreatePage<DataSecurityPage>},  // data security
        {203, 125, 326, 175, &CreatePage<ToolsPage>},  // tools
        {180, 126, 529, 203, &CreatePage<QuarantinePage>},  // quarantine
        {176, 127, 530, 203, &CreatePage<ExclusionsPage>},  // exclusions
        {148, 128, 531, 203, &CreatePage<AnalysisPage>},  // analysis
        {202, 352, 532, 203, &CreatePage<TimerPage>},  // scheduled tasks (timer)
        {612, 611, 540, 203, &CreatePage<ShowLogsPage>},  // scan logs
        {721, 722, 524, 203, &CreatePage<WebThreatsPage>},  // web threats
        {174, 355, 315, 175, &CreatePage<HelpPage>},  // help and support
    };
    return table;
}

DialogFactory SettingsDialogFactory() { return &CreateSettingsDialog; }

void Bookmark::SetParent(const std::shared_ptr<Bookmark>& child,
                         const std::shared_ptr<Bookmark>& parent) {
    if (auto old = child->parent.lock()) {
        auto& siblings = old->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    }
    child->parent = parent;
    if (parent) parent->children.push_back(child);
}

std::shared_ptr<Bookmark> Navigation::Find(int dialog_id) const {
    for (const auto& bookmark : bookmarks_)
        if (bookmark->dialog_id == dialog_id) return bookmark;
    return nullptr;
}

bool Navigation::Select(int dialog_id) {
    auto found = Find(dialog_id);
    if (!found) return false;
    current_ = std::move(found);
    return true;
}

}  // namespace Velnor::Gui
