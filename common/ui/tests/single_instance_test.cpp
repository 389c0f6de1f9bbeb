// One instance per user and session: the lock, the forwarded argument list and the checks
// the first instance makes on what it is sent, over a real local socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QtEndian>

#include "ui/qt/single_instance.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Kestrin::UI::SingleInstance;
using ui_testing::PumpUntil;

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { ui_testing::OffscreenApp(); }
    QString Folder() const { return QString::fromStdString(folder_.Join("velnor")); }

    testing_support::TempFolder folder_;
};

TEST_F(SingleInstanceTest, TheSecondStartForwardsItsArgumentsOnce) {
    SingleInstance first("gui", Folder());
    ASSERT_TRUE(first.Claim());
    struct stat st {};
    ASSERT_EQ(::stat(Folder().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::argumentsReceived,
                     [&](const QStringList& arguments) { received.push_back(arguments); });

    SingleInstance second("gui", Folder());
    EXPECT_FALSE(second.Claim());
    const QStringList arguments{"/usr/bin/Velnor.Gui", "scan", "-path", "/tmp/a|b c", "-path",
                                QString::fromUtf8("/tmp/\xc3\xa9t\xc3\xa9")};
    // Forward blocks this thread, so the first instance's side runs after it wrote.
    EXPECT_TRUE(second.Forward(arguments));
    ASSERT_TRUE(PumpUntil([&] { return !received.empty(); }));
    // Nothing more arrives for the same message.
    SingleInstance third("gui", Folder());
    EXPECT_TRUE(third.Forward({"/usr/bin/Velnor.Gui", "about"}));
    ASSERT_TRUE(PumpUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], arguments);
    EXPECT_EQ(received[1], (QStringList{"/usr/bin/Velnor.Gui", "about"}));
    EXPECT_EQ(first.RefusedPeers(), 0);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
    SingleInstance first("gui", Folder());
    ASSERT_TRUE(first.Claim());
    first.SetAcceptedUser(::getuid() + 1);  // so this process is "another user"
    int received = 0;
    QObject::connect(&first, &SingleInstance::argumentsReceived, [&] { ++received; });
    SingleInstance second("gui", Folder());
    second.Forward({"/p", "scan", "-path", "/etc"});
    ASSERT_TRUE(PumpUntil([&] { return first.RefusedPeers() == 1; }));
    // A correct message from the right user afterwards still gets through.
    first.SetAcceptedUser(::getuid());
    second.Forward({"/p", "about"});
    ASSERT_TRUE(PumpUntil([&] { return received == 1; }));
}

TEST_F(SingleInstanceTest, OversizedAndMalformedMessagesAreDropped) {
    SingleInstance first("gui", Folder());
    ASSERT_TRUE(first.Claim());
    int received = 0;
    QObject::connect(&first, &SingleInstance::argumentsReceived, [&] { ++received; });
    const QString path = Folder() + "/gui-" + SingleInstance::SessionName() + ".socket";
    auto send = [&](const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
        // The server closes every connection: after the message, or on a bad one.
        PumpUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; });
        EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState);
    };
    auto header = [](quint32 length) {
        QByteArray bytes(4, '\0');
        qToBigEndian(length, bytes.data());
        return bytes;
    };
    send(header(SingleInstance::kMaxMessage + 1) + QByteArray(16, 'a'));
    send(header(3) + QByteArray("abc"));                  // not NUL-terminated
    send(header(3) + QByteArray("a\0b\0c", 5));           // longer than it says
    send(header(2) + QByteArray("\xff\0", 2));            // not UTF-8
    send(header(4) + QByteArray("ok\0\0", 4));            // fine: "ok" and ""
    EXPECT_EQ(received, 1);
    EXPECT_EQ(SingleInstance::Decode(QByteArray("a\0\0", 3)), (QStringList{"a", ""}));
    EXPECT_EQ(SingleInstance::Encode(QStringList(SingleInstance::kMaxArguments + 1, "x")),
              QByteArray());
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsNotUsed) {
    ASSERT_EQ(::mkdir(Folder().toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chmod(Folder().toLocal8Bit().constData(), 0755), 0);
    SingleInstance first("gui", Folder());
    EXPECT_FALSE(first.Claim());
    EXPECT_FALSE(first.Forward({"/p"}, 200));
}

}  // namespace
