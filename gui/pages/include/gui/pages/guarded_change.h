// The main user interface's side of the changes the service may refuse (see
// ui/qt/guarded_change.h): a guarded change sent through a window with the interface's
// text of the message, and the read-back of the lists the service sends as events
// (quarantine, exclusions, web threats, submissions for analysis): a refused change brings
// no listing at all, so the window asks for one itself and judges the change from it by a
// ListedChange.
// User-interface thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ipc/envelopes.h"
#include "ui/qt/gui_dialog.h"
#include "ui/qt/guarded_change.h"

namespace Velnor::Gui {

class GuiContext;

using Kestrin::UI::GuardedChange;
using Kestrin::UI::kAdministratorNeededName;
using Kestrin::UI::kAdministratorNeededText;
using Kestrin::UI::SendGuardedChange;
using Kestrin::UI::ShowAdministratorNeeded;

// Through a window of the main user interface, with its text of the message.
void SendGuardedChange(Kestrin::UI::GuiDialog& window, GuiContext& context,
                       GuardedChange change);

// One privileged change of a listed kind at a time, as its window waits for it. The window
// sends the change through Send and reports every part of a listing it takes; the listing
// that answers the change tells whether it took.
template <class Record>
class ListedChange {
  public:
    using Judge = std::function<bool(const std::vector<Record>& listed)>;

    // Sends the change's requests in order through the window; once the service answered
    // the last one, the read-back (a request for the listing). A change sent while an
    // earlier one waits replaces it.
    void Send(Kestrin::UI::GuiDialog& window, const std::vector<SerializedObject>& change,
              SerializedObject read_back, Judge applied) {
        if (change.empty()) return;
        applied_ = std::move(applied);
        armed_ = began_ = false;
        const uint64_t serial = ++serial_;
        Kestrin::UI::PendingResponsePtr last;
        for (const SerializedObject& request : change) last = window.SendRequest(request);
        // The window owns this object: the continuation never outlives either.
        last->Then([this, &window, serial, read_back = std::move(read_back)](const ServiceResponse&) {
            if (serial != serial_ || !applied_) return;
            window.SendRequest(read_back);
            armed_ = true;
        });
    }
    // A part of a listing came (is_first: flagged first; some lists never flag it, and then
    // the part after a last part begins the next listing). At the last part, listed holds
    // the whole listing. A listing that begins once the read-back went out shows the state
    // after the change: at its end the result is whether the change took; else nothing.
    std::optional<bool> PartCame(bool is_first, bool is_last, const std::vector<Record>& listed) {
        if (is_first || !open_) {
            open_ = true;
            began_ = armed_;
        }
        if (!is_last) return std::nullopt;
        open_ = false;
        if (!applied_ || !began_) return std::nullopt;
        const bool made = applied_(listed);
        applied_ = nullptr;
        armed_ = began_ = false;
        return made;
    }
    bool Waiting() const noexcept { return static_cast<bool>(applied_); }

  private:
    Judge applied_;
    bool armed_ = false;
    bool began_ = false;
    bool open_ = false;
    uint64_t serial_ = 0;
};

// Judges for listed changes: the records have left the list (at least one of the ids is
// gone), or have come (at least one of the keys is listed). id or key gives a record's.
template <class Record, class Key>
std::function<bool(const std::vector<Record>&)> AnyGone(std::vector<Key> ids,
                                                        std::function<Key(const Record&)> id) {
    return [ids = std::move(ids), id = std::move(id)](const std::vector<Record>& listed) {
        for (const Key& wanted : ids) {
            bool still = false;
            for (const Record& record : listed) still = still || id(record) == wanted;
            if (!still) return true;
        }
        return false;
    };
}
template <class Record, class Key>
std::function<bool(const std::vector<Record>&)> AnyCome(std::vector<Key> keys,
                                                        std::function<Key(const Record&)> key) {
    return [keys = std::move(keys), key = std::move(key)](const std::vector<Record>& listed) {
        for (const Record& record : listed)
            for (const Key& wanted : keys)
                if (key(record) == wanted) return true;
        return false;
    };
}

}  // namespace Velnor::Gui
