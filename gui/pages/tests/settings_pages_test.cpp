// The settings tabs and the password dialog against a scripted service: what each change
// sends, the value read back after it (a refused change shows the value the service kept),
// intervals and sizes refused before sending, and the password asked of the service.
#include <QApplication>
#include <QTimer>
#include <QFocusEvent>

#include <future>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>

#include "gui/pages/guarded_change.h"
#include "gui/pages/settings_pages.h"
#include "manage_fixture.h"

namespace {

using namespace Velnor::Gui;
using ui_testing::PumpUntil;

using manage_test::RefusalMessages;

class SettingsTest : public manage_test::ManagePageTest {
  protected:
    // A service that keeps the automatic-update setting and, while refusing, ignores
    // changes as the real one does for a user outside the admin group.
    void KeepAutoUpdate() {
        service_->Answer(ServiceRequestKind::GetAutoUpdateFeatures, [this](const ServiceRequest&) {
            std::lock_guard<std::mutex> hold(lock_);
            return ServiceResponse::MakeAutoUpdateFeatures(kept_);
        });
        service_->Answer(ServiceRequestKind::SetAutoUpdateFeatures, [this](const ServiceRequest& request) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!refusing_) kept_ = *request.ArgumentAs<ServiceAutoUpdateFeatures>();
            return SerializedObject{};
        });
    }
    std::mutex lock_;
    ServiceAutoUpdateFeatures kept_{};
    bool refusing_ = false;
};

TEST_F(SettingsTest, GeneralTabSendsChangesAndShowsWhatTheServiceKept) {
    kept_.IsAutoUpdateEnable = true;
    kept_.UpdatePeriod = 6;
    KeepAutoUpdate();
    SettingsGeneralTab tab(Context());
    tab.warn = [this](QWidget*, const QString& text) { shown_.push_back(text); };
    tab.show();
    ASSERT_TRUE(PumpUntil([&] { return tab.Interval()->text() == "6"; }));
    EXPECT_EQ(tab.AutoUpdate()->GetCheck(), 1);

    // A new interval is sent with the switch as it stands.
    tab.Interval()->setText(" 12 ");
    tab.OnIntervalFinished();
    auto sent = Sent(ServiceRequestKind::SetAutoUpdateFeatures, 1);
    EXPECT_EQ(sent[0].ArgumentAs<ServiceAutoUpdateFeatures>()->UpdatePeriod, 12);
    EXPECT_TRUE(sent[0].ArgumentAs<ServiceAutoUpdateFeatures>()->IsAutoUpdateEnable);
    EXPECT_EQ(tab.Interval()->text(), "12");
    // The same text again sends nothing; zero, negative and words are refused unsent.
    tab.OnIntervalFinished();
    for (const char* text : {"0", "-5", "abc", "99999999999"}) {
        tab.Interval()->setText(text);
        tab.OnIntervalFinished();
        EXPECT_EQ(tab.Interval()->text(), "12") << text;
    }
    Flush(tab);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::SetAutoUpdateFeatures).size(), 1u);
    EXPECT_EQ(shown_.size(), 4u);

    // Refused: the switch returns to what the service kept, with one message.
    refusing_ = true;
    tab.AutoUpdate()->SetCheck(0);
    tab.OnAutoUpdateClicked();
    Sent(ServiceRequestKind::SetAutoUpdateFeatures, 2);
    ASSERT_TRUE(PumpUntil([&] { return RefusalMessages() == 1; }));
    EXPECT_EQ(tab.AutoUpdate()->GetCheck(), 1);

    // Notifications follow the events whoever caused them.
    Play({ServiceEvent::MakeSimple(ServiceEventKind::NotificationsDisabled)});
    EXPECT_EQ(tab.NotificationsOff()->GetCheck(), 1);
    Play({ServiceEvent::MakeSimple(ServiceEventKind::NotificationsEnabled)});
    EXPECT_EQ(tab.NotificationsOff()->GetCheck(), 0);
}

TEST_F(SettingsTest, ProtectionMenusSendTheirRequestsAndFollowTheEvents) {
    SettingsActiveProtectionTab tab(Context());
    tab.show();
    for (int which = 1; which <= 3; ++which) EXPECT_TRUE(tab.ShownOn(which));
    // Every entry of each menu is offered; "Enable" is not choosable while on.
    for (int which = 1; which <= 3; ++which) {
        int entries = 0;
        for (QAction* action : tab.SwitchMenu(which)->actions()) {
            if (action->isSeparator()) continue;
            ++entries;
            EXPECT_EQ(action->isEnabled(), action->data().toInt() != SettingsActiveProtectionTab::kCommands[which - 1][0]);
        }
        EXPECT_EQ(entries, 6);
    }
    tab.OnCommand(218);  // computer protection, 30 minutes
    auto timed = Sent(ServiceRequestKind::DisableProtectionWithTimer, 1);
    EXPECT_EQ(timed[0].ArgumentAs<DisableProtectionWithTimerActionRequest>()->Minutes, 30);
    EXPECT_EQ(timed[0].ArgumentAs<DisableProtectionWithTimerActionRequest>()->Switch, 1);
    tab.OnCommand(694);  // web protection until restart
    Sent(ServiceRequestKind::DisableWebProtection, 1);
    tab.OnCommand(701);  // e-mail protection on
    Sent(ServiceRequestKind::EnableProtectionSwitch3, 1);

    Play({ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionDisabled)});
    for (int which = 1; which <= 3; ++which) EXPECT_FALSE(tab.ShownOn(which));
    Play({ServiceEvent::MakeSimple(ServiceEventKind::WebProtectionEnabled)});
    EXPECT_FALSE(tab.ShownOn(1));
    EXPECT_TRUE(tab.ShownOn(2));
}

TEST_F(SettingsTest, VirusScanTabReadsAndSetsItsValues) {
    ServiceSuggestedActionRequestResponse action;
    action.SuggestedAction = 2;
    service_->Answer(ServiceRequestKind::GetSuggestedAction, ServiceResponse::MakeSuggestedAction(action));
    ServiceMaxFileSizeToBeScanned size;
    size.MaxFileSizeToBeScanned = 2048;
    service_->Answer(ServiceRequestKind::GetMaxFileSizeToBeScanned, ServiceResponse::MakeMaxFileSize(size));
    SettingsVirusScanTab tab(Context());
    tab.warn = [this](QWidget*, const QString& text) { shown_.push_back(text); };
    tab.show();
    ASSERT_TRUE(PumpUntil([&] { return tab.MaxSize()->text() == "2048"; }));
    ASSERT_TRUE(PumpUntil([&] { return tab.ActionButton()->text() == tab.ActionName(0); }));

    tab.OnAction(4);
    auto set = Sent(ServiceRequestKind::SetSuggestedAction, 1);
    EXPECT_EQ(set[0].ArgumentAs<ServiceSuggestedActionRequestResponse>()->SuggestedAction, 4);
    // The scripted service still reports 2: the choice was refused, the button says so.
    ASSERT_TRUE(PumpUntil([&] { return RefusalMessages() == 1; }));
    EXPECT_EQ(tab.ActionButton()->text(), tab.ActionName(2));

    tab.MaxSize()->setText("1x");
    tab.OnSizeFinished();
    EXPECT_EQ(tab.MaxSize()->text(), "2048");
    EXPECT_EQ(shown_.size(), 1u);
    tab.MaxSize()->setText("4096");
    tab.OnSizeFinished();
    auto sizes = Sent(ServiceRequestKind::SetMaxFileSizeToBeScanned, 1);
    EXPECT_EQ(sizes[0].ArgumentAs<ServiceMaxFileSizeToBeScanned>()->MaxFileSizeToBeScanned, 4096);
    // Leaving the tab loads the values again.
    const size_t loads = service_->Requests(ServiceRequestKind::GetArchiveScan).size();
    tab.hide();
    Sent(ServiceRequestKind::GetArchiveScan, loads + 1);
}

TEST_F(SettingsTest, HostTabsAndRestoreDefault) {
    SettingsDialog dialog(Context());
    dialog.run_modal = [](QDialog&) { return int(QDialog::Accepted); };  // the password given
    dialog.show();
    EXPECT_EQ(dialog.SelectedTab(), 1);
    EXPECT_TRUE(dialog.Tab(1)->isVisible());
    const size_t loads = service_->Requests(ServiceRequestKind::GetAutoUpdateFeatures).size();
    dialog.SelectTab(1);  // the selected tab again reloads
    Sent(ServiceRequestKind::GetAutoUpdateFeatures, loads + 1);
    dialog.SelectTab(3);
    EXPECT_FALSE(dialog.Tab(1)->isVisible());
    EXPECT_TRUE(dialog.Tab(3)->isVisible());
    dialog.OnRestoreDefault();
    Flush(dialog);
    const std::vector<int32_t> kinds = service_->Kinds();
    std::vector<int32_t> restore;
    for (int32_t kind : kinds)
        if (kind == 19 || kind == 23 || kind == 74) restore.push_back(kind);
    EXPECT_EQ(restore, (std::vector<int32_t>{19, 23, 74}));
    EXPECT_FALSE(dialog.isVisible());
}

// While the service is away the settings know no value: every tab is covered by the line
// that says so, Restore Default is off, the password is not asked, nothing is sent; once the
// service is back the tab shown loads its values.
TEST_F(SettingsTest, WhileTheServiceIsAwayTheSettingsShowNoValueAndChangeNothing) {
    kept_.IsAutoUpdateEnable = true;
    kept_.UpdatePeriod = 6;
    KeepAutoUpdate();
    SettingsDialog dialog(Context());
    int prompts = 0;
    dialog.run_modal = [&](QDialog&) { return ++prompts, int(QDialog::Accepted); };
    dialog.show();
    auto* general = static_cast<SettingsGeneralTab*>(dialog.Tab(1));
    ASSERT_TRUE(PumpUntil([&] { return general->Interval()->text() == "6"; }));
    EXPECT_FALSE(general->AwayCover()->isVisible());

    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !Context().IsReported(); }));
    const size_t loads = service_->Requests(ServiceRequestKind::GetAutoUpdateFeatures).size();
    for (int tab = 1; tab <= 3; ++tab) {
        dialog.SelectTab(tab);
        SettingsTab* shown = dialog.Tab(tab);
        QWidget* cover = shown->AwayCover();
        EXPECT_TRUE(cover->isVisible()) << tab;
        EXPECT_EQ(cover->geometry(), shown->rect()) << tab;
        auto* notice = cover->findChild<QLabel*>("serviceAwayNotice");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->text(), Text(kNotConnectedText));
        // Nothing of the tab shows through or takes a click.
        for (QWidget* control : shown->findChildren<QAbstractButton*>()) {
            QWidget* at = shown->childAt(control->geometry().center());
            EXPECT_TRUE(at == cover || at == notice) << tab << " " << control->objectName().toStdString();
        }
        if (tab == 1) {
            const QImage image = page_testing::Render(&dialog);
            EXPECT_TRUE(page_testing::SaveScreenshot(image, "settings-not-connected"));
        }
    }
    EXPECT_FALSE(dialog.RestoreDefaultButton()->isEnabled());
    dialog.OnRestoreDefault();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(prompts, 0);
    // The password prompt of a change begun before: only the service can check it.
    SettingsPasswordDialog password(Context());
    password.tell = [this](QWidget*, const QString& text, const QString&) { shown_.push_back(text); };
    password.PasswordField()->setText("9276");
    password.OnOk();
    EXPECT_EQ(shown_, std::vector<QString>{Text(kNotConnectedText)});

    service_->Restart();
    ASSERT_TRUE(PumpUntil([&] { return Context().IsReported(); }, std::chrono::seconds(20)));
    dialog.SelectTab(1);
    EXPECT_FALSE(general->AwayCover()->isVisible());
    EXPECT_TRUE(dialog.RestoreDefaultButton()->isEnabled());
    general->Interval()->clear();
    ASSERT_TRUE(PumpUntil([&] { return general->Interval()->text() == "6"; }));
    Flush(dialog);
    // Asked once more, by the tab shown now; nothing asked while away came late.
    EXPECT_EQ(service_->Requests(ServiceRequestKind::GetAutoUpdateFeatures).size(), loads + 1);
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::VerifySettingsPassword).empty());
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::EnableAllProtectionNotify).empty());
}

TEST_F(SettingsTest, RemoteAdminTabIsHiddenLoadsWhenShownAndSendsOnlyAChange) {
    const auto asked = [this] { return service_->Requests(ServiceRequestKind::GetRemoteAdminUrl).size(); };
    const auto stored = [this] { return service_->Requests(ServiceRequestKind::SetRemoteAdminUrl).size(); };
    {
        // The host makes the tab but never offers it.
        SettingsDialog dialog(Context());
        dialog.show();
        EXPECT_TRUE(dialog.TabButton(4)->isHidden());
        EXPECT_TRUE(dialog.Tab(4)->isHidden());
        Flush(dialog);
        EXPECT_EQ(asked(), 0u);
        dialog.SelectTab(4);
        EXPECT_TRUE(dialog.Tab(4)->isVisible());
        Sent(ServiceRequestKind::GetRemoteAdminUrl, 1);
    }

    // A reply that carries the address fills the field and becomes the stored address.
    ServiceSetRemoteAdminUrl address;
    address.Url = u"https://admin.example.test/console";
    service_->Answer(ServiceRequestKind::GetRemoteAdminUrl,
                     ServiceResponse::Make<ServiceResponseKind::RemoteAdminUrl>(address));
    SettingsRemoteAdminTab tab(Context());
    tab.show();
    ASSERT_TRUE(PumpUntil([&] { return tab.UrlField()->text() == "https://admin.example.test/console"; }));
    EXPECT_EQ(tab.StoredUrl(), "https://admin.example.test/console");

    // Leaving the field unchanged sends nothing; a changed address is sent once.
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(tab.UrlField(), &out);
    Flush(tab);
    EXPECT_EQ(stored(), 0u);
    tab.UrlField()->setText("https://other.example.test/");
    QCoreApplication::sendEvent(tab.UrlField(), &out);
    Flush(tab);
    const auto sent = service_->Requests(ServiceRequestKind::SetRemoteAdminUrl);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ArgumentAs<ServiceSetRemoteAdminUrl>()->Url, u"https://other.example.test/");

    // A reply that arrives after the tab is gone is dropped.
    std::promise<void> gone;
    std::shared_future<void> tab_gone = gone.get_future().share();
    service_->Answer(ServiceRequestKind::GetRemoteAdminUrl, [address, tab_gone](const ServiceRequest&) {
        tab_gone.wait_for(std::chrono::seconds(20));
        return ServiceResponse::Make<ServiceResponseKind::RemoteAdminUrl>(address);
    });
    const size_t before = asked();
    auto late = std::make_unique<SettingsRemoteAdminTab>(Context());
    late->show();
    Sent(ServiceRequestKind::GetRemoteAdminUrl, before + 1);
    late.reset();
    gone.set_value();
    Flush(tab);
    QCoreApplication::processEvents();
}

TEST_F(SettingsTest, ThePasswordIsAskedOfTheService) {
    service_->Answer(ServiceRequestKind::VerifySettingsPassword, [](const ServiceRequest& request) {
        ServiceVerifySettingsPasswordResponse answer;
        answer.IsValid = request.ArgumentAs<ServiceUserPassword>()->Password == u"Secret";
        return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
    });
    SettingsPasswordDialog dialog(Context());
    dialog.tell = [this](QWidget*, const QString& text, const QString&) { shown_.push_back(text); };
    dialog.show();
    dialog.OnOk();  // empty: asks nothing
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], Text(715));
    dialog.PasswordField()->setText("secret");
    dialog.OnOk();
    ASSERT_TRUE(PumpUntil([&] { return shown_.size() == 2; }));
    EXPECT_EQ(shown_[1], Text(718));
    EXPECT_EQ(dialog.PasswordField()->text(), "secret");
    EXPECT_TRUE(dialog.isVisible());
    dialog.PasswordField()->setText("Secret");
    dialog.OnOk();
    ASSERT_TRUE(PumpUntil([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const auto asked = service_->Requests(ServiceRequestKind::VerifySettingsPassword);
    ASSERT_EQ(asked.size(), 2u);

    // A dismissed dialog closes at once; the next one opens normally.
    SettingsPasswordDialog::DismissNext();
    SettingsPasswordDialog dismissed(Context());
    EXPECT_EQ(dismissed.exec(), QDialog::Rejected);
}

// The service's one settings password, as the service keeps it: request 44 stores it for an
// administrator (nothing while refusing), request 107 checks it.
class PasswordTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        service_->Answer(ServiceRequestKind::VerifySettingsPassword, [this](const ServiceRequest& request) {
            std::lock_guard<std::mutex> hold(lock_);
            ServiceVerifySettingsPasswordResponse answer;
            answer.IsValid = request.ArgumentAs<ServiceUserPassword>()->Password == password_;
            return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
        });
        service_->Answer(ServiceRequestKind::SetSettingsPassword, [this](const ServiceRequest& request) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!refusing_) password_ = request.ArgumentAs<ServiceUserPassword>()->Password;
            return SerializedObject{};
        });
    }
    std::u16string password_ = u"9276";
};

TEST_F(PasswordTest, TheSettingsSetThePasswordWithTheCurrentOne) {
    SettingsGeneralTab tab(Context());
    std::unique_ptr<SettingsPasswordChangeDialog> change;
    tab.run_modal = [&](QDialog& dialog) {
        EXPECT_NE(qobject_cast<SettingsPasswordChangeDialog*>(&dialog), nullptr);
        return 0;
    };
    tab.PasswordButton()->click();  // the button runs the change dialog

    SettingsPasswordChangeDialog dialog(Context());
    dialog.tell = [this](QWidget*, const QString& text, const QString&) { shown_.push_back(text); };
    dialog.show();
    struct Attempt {
        const char *current, *chosen, *again;
        int told;  // the message, 0: none (the change goes on)
    };
    const Attempt refused_first[] = {
        {"", "new", "new", 715},
        {"9276", "", "", 715},
        {"9276", "new", "other", SettingsPasswordChangeDialog::kMismatch},
        {"1234", "new", "new", 718},  // the current password is checked by the service
    };
    for (const Attempt& attempt : refused_first) {
        shown_.clear();
        dialog.CurrentField()->setText(attempt.current);
        dialog.NewField()->setText(attempt.chosen);
        dialog.AgainField()->setText(attempt.again);
        dialog.OnOk();
        ASSERT_TRUE(PumpUntil([&] { return !shown_.empty(); })) << attempt.current;
        EXPECT_EQ(shown_[0], Text(attempt.told));
        EXPECT_TRUE(dialog.isVisible());
    }
    Flush(dialog);
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::SetSettingsPassword).empty());

    // Not an administrator: the service keeps the old one, and says so through its refusal.
    refusing_ = true;
    dialog.CurrentField()->setText("9276");
    dialog.NewField()->setText("Secret");
    dialog.AgainField()->setText("Secret");
    dialog.OnOk();
    ASSERT_TRUE(PumpUntil([&] { return RefusalMessages() == 1; }));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(password_, u"9276");

    refusing_ = false;
    shown_.clear();
    dialog.OnOk();
    ASSERT_TRUE(PumpUntil([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(shown_, std::vector<QString>{Text(SettingsPasswordChangeDialog::kChanged)});
    EXPECT_EQ(password_, u"Secret");
    const auto stored = service_->Requests(ServiceRequestKind::SetSettingsPassword);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.back().ArgumentAs<ServiceUserPassword>()->Password, u"Secret");
}

// A new user learns from the prompt itself where the password of a new installation is
// given: the program's own line, drawn inside the dialog between the prompt and the field.
TEST_F(PasswordTest, ThePromptSaysWhereANewInstallationsPasswordIs) {
    ASSERT_FALSE(Text(SettingsPasswordDialog::kWhereToFindIt).isEmpty());
    SettingsPasswordDialog prompt(Context());
    prompt.show();
    const QImage image = page_testing::Render(&prompt);
    EXPECT_TRUE(page_testing::SaveScreenshot(image, "settings-password-dialog"));
    int inked = 0;
    for (int y = 74; y < 88; ++y) {
        for (int x = 45; x < 355; ++x) inked += page_testing::ColourAt(image, x, y) != 0xFFFFFFFF;
    }
    EXPECT_GT(inked, 100) << "no line under the prompt";
    EXPECT_EQ(prompt.PasswordField()->geometry().top(), 90) << "the field stays where it was";
}

TEST_F(PasswordTest, SettingsChangesAskForThePasswordOncePerRun) {
    service_->Answer(ServiceRequestKind::GetArchiveScan, [](const ServiceRequest&) {
        ServiceArchiveScanRequestResponse off;
        return ServiceResponse::Make<ServiceResponseKind::ArchiveScan>(off);
    });
    SettingsDialog dialog(Context());
    QString typed = "wrong";
    int prompts = 0;
    dialog.run_modal = [&](QDialog& prompt) {
        auto* password = qobject_cast<SettingsPasswordDialog*>(&prompt);
        EXPECT_NE(password, nullptr);
        if (!password) return int(QDialog::Rejected);
        ++prompts;
        password->tell = [password](QWidget*, const QString&, const QString&) { password->reject(); };
        QTimer::singleShot(0, password, [&, password] {
            password->PasswordField()->setText(typed);
            password->OnOk();
        });
        return password->exec();
    };
    dialog.show();
    dialog.SelectTab(3);
    auto* tab = static_cast<SettingsVirusScanTab*>(dialog.Tab(3));
    Flush(*tab);

    // A wrong password: nothing sent, the switch shows the stored value again.
    tab->ArchiveScan()->SetCheck(1);  // as a click turns it
    tab->OnArchiveClicked();
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(PumpUntil([&] { return tab->ArchiveScan()->GetCheck() == 0; }));
    Flush(*tab);
    EXPECT_TRUE(service_->Requests(ServiceRequestKind::SetArchiveScan).empty());

    // The right one: the change goes, and the next change of this run asks no more.
    typed = "9276";
    tab->ArchiveScan()->SetCheck(1);
    tab->OnArchiveClicked();
    Sent(ServiceRequestKind::SetArchiveScan, 1);
    tab->OnSuspiciousClicked();
    Sent(ServiceRequestKind::SetSuspiciousScan, 1);
    EXPECT_EQ(prompts, 2);
}

}  // namespace
