// One instance of a desktop program per user and desktop session. The first start holds a
// lock file and listens on a local socket, both named after the program and the session in
// the user's private runtime folder ($XDG_RUNTIME_DIR/velnor, mode 0700); a later start finds
// the lock taken, sends its argument list to the first one as one length-prefixed message
// and ends. The tray agent takes no arguments: it holds the lock alone (TrayAgent* below).
//
// The message: a 4-byte big-endian byte count, then each argument in UTF-8 followed by a
// NUL. The first instance takes it only from a peer running as its own user (checked on
// the socket, not on anything the peer says), only up to kMaxMessage bytes, and drops a
// peer that does not finish within kReadTimeoutMs.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <sys/types.h>

#include <optional>

class QLocalServer;
class QLocalSocket;

namespace Kestrin::UI {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    static constexpr qsizetype kMaxMessage = 64 * 1024;
    static constexpr int kMaxArguments = 256;
    static constexpr int kReadTimeoutMs = 5000;

    // program: the stem of the lock's and the socket's names ("gui"); folder: where they live
    // (the default is the user's runtime folder).
    explicit SingleInstance(const QString& program, QString folder = DefaultFolder(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/velnor, or /tmp/velnor-<uid> without a runtime folder.
    static QString DefaultFolder();
    // Makes the folder (mode 0700) unless it exists; true only for a real folder of this
    // user that nobody else can enter.
    static bool PreparePrivateFolder(const QString& folder);
    // Prepares the folder, then opens (0600, no link followed) and exclusively locks the
    // file in it; the locked descriptor, or -1 when another process holds the lock or the
    // folder or file cannot be used.
    static int TakeLock(const QString& folder, const QString& path);
    // The desktop session the instance belongs to, as a file-name part.
    static QString SessionName();
    // The lock file of `program` in this session: <folder>/<program>-<session>.lock.
    static QString LockPath(const QString& folder, const QString& program);

    // True when this process is the first instance: the lock is ours and the socket
    // listens. False when another instance holds the lock, or when the folder is not a
    // private folder of this user (then nothing is forwarded either: Forward fails).
    bool Claim();
    // A later start: sends the arguments to the first instance; true once all were written.
    bool Forward(const QStringList& arguments, int timeout_ms = 10000);

    // The user whose peers are accepted (this process's user unless a test says otherwise).
    void SetAcceptedUser(uid_t uid) { accepted_uid_ = uid; }
    int RefusedPeers() const noexcept { return refused_; }

    // The wire form and its strict reader (nullopt for anything malformed or too large).
    static QByteArray Encode(const QStringList& arguments);
    static std::optional<QStringList> Decode(const QByteArray& payload);

  signals:
    // The argument list of a later start, once per message.
    void argumentsReceived(const QStringList& arguments);

  private:
    void OnConnection();
    void OnReadable(QLocalSocket* socket);

    QString folder_;
    QString lock_path_;
    QString socket_path_;
    int lock_fd_ = -1;
    uid_t accepted_uid_;
    int refused_ = 0;
    QLocalServer* server_ = nullptr;
};

// The tray agent holds its lock in the runtime folder while it runs; the main user interface
// looks at it before it starts one.
QString TrayAgentLockPath(const QString& runtime_folder);
bool IsTrayAgentRunning(const QString& runtime_folder);
// The agent's side: takes the lock in the private runtime folder and returns its
// descriptor, held until the process ends; -1 when another agent holds it or the folder is
// not this user's private folder.
int ClaimTrayAgentLock(const QString& runtime_folder);

}  // namespace Kestrin::UI
