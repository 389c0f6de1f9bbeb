// The product and help addresses: a setting of an http, https or file address is taken,
// anything else falls back to the installed documentation, only a document (never a
// program) opens from a local address, and an address that cannot open says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "gui/pages/web_addresses.h"
#include "platform/registry.h"
#include "ui/qt/resource_handle.h"
#include "ui/testing/scripted_service.h"

namespace {

using namespace Velnor::Gui;

class WebAddressesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(platform::registry::CreateKey(kGuiSettingsKey), 0); }
    void Set(const char* name, const std::string& value) {
        ASSERT_EQ(platform::registry::SetValue(kGuiSettingsKey, name, value), 0);
    }
    QString Doc(const char* name) {
        return QString::fromStdString(root_.Path()) + "/opt/VELNOR/Granite/doc/" + name;
    }
    ui_testing::ScopedRoot root_;
};

TEST_F(WebAddressesTest, SettingsOfTheKnownSchemesAreTaken) {
    EXPECT_EQ(ProductWebAddress().toLocalFile(), Doc("index.html"));
    EXPECT_EQ(HelpAddress(HelpTopic::kAbout).toLocalFile(), Doc("about.html"));
    struct Case {
        std::string setting;
        QString faq;  // empty: the installed documentation
    } cases[] = {
        {"https://help.example.org", "https://help.example.org/en/frequently-asked-questions.aspx"},
        {"http://help.example.org/base/", "http://help.example.org/base/en/frequently-asked-questions.aspx"},
        {"javascript:alert(1)", ""},
        {"ftp://help.example.org", ""},
        {"not an address at all", ""},
    };
    for (const Case& c : cases) {
        Set("HelpWebAddress", c.setting);
        const QUrl faq = HelpAddress(HelpTopic::kFrequentlyAskedQuestions);
        if (c.faq.isEmpty())
            EXPECT_EQ(faq.toLocalFile(), Doc("frequently-asked-questions.html")) << c.setting;
        else
            EXPECT_EQ(faq.toString(), c.faq) << c.setting;
    }
    Set("ProductWebAddress", "https://www.example.org/");
    EXPECT_EQ(WebAddressText(ProductWebAddress()), "www.example.org");
    Set("ProductWebAddress", "");
    EXPECT_EQ(WebAddressText(ProductWebAddress()), "VELNOR");
}

TEST_F(WebAddressesTest, OnlyDocumentsOpenFromLocalAddresses) {
    std::vector<QUrl> opened;
    auto saved = WebAddressOpener();
    WebAddressOpener() = [&opened](const QUrl& address) {
        opened.push_back(address);
        return true;
    };
    QDir().mkpath(Doc(""));
    QFile program(Doc("run.sh"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    ::chmod(Doc("run.sh").toLocal8Bit().constData(), 0755);
    QFile page(Doc("about.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.close();

    EXPECT_EQ(OpenWebAddress(QUrl::fromLocalFile(Doc("run.sh"))), OpenResult::kMissing);
    EXPECT_EQ(OpenWebAddress(QUrl::fromLocalFile(Doc("missing.html"))), OpenResult::kMissing);
    EXPECT_EQ(OpenWebAddress(QUrl::fromLocalFile(Doc(""))), OpenResult::kMissing);
    EXPECT_EQ(OpenWebAddress(QUrl::fromLocalFile(Doc("about.html"))), OpenResult::kOpened);
    EXPECT_EQ(OpenWebAddress(QUrl("https://www.example.org/")), OpenResult::kOpened);
    ASSERT_EQ(opened.size(), 2u);
    // Without a program to show it, the opening says so.
    WebAddressOpener() = [](const QUrl&) { return false; };
    EXPECT_EQ(OpenWebAddress(QUrl::fromLocalFile(Doc("about.html"))), OpenResult::kNoProgram);
    // The messages name the address as it is, a "%1" in it included.
    const auto texts =
        Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/libVelnor.Gui.Resource.so");
    EXPECT_EQ(OpenFailureText(OpenResult::kNoProgram, QUrl::fromLocalFile(Doc("100%1.html")), *texts),
              Doc("100%1.html") + " cannot be opened: no web browser is set up to show it.");
    EXPECT_EQ(OpenFailureText(OpenResult::kMissing, QUrl::fromLocalFile(Doc("x.html")), *texts),
              Doc("x.html") + " cannot be opened: it is not installed.");
    EXPECT_EQ(OpenFailureText(OpenResult::kOpened, QUrl::fromLocalFile(Doc("x.html")), *texts), "");
    WebAddressOpener() = saved;
}

}  // namespace
