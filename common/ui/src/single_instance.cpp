#include "ui/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>
#include <QtEndian>

namespace Kestrin::UI {

namespace {

QString FromEnv(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Keeps only characters that are safe in a file name.
QString FileNamePart(const QString& text) {
    QString out;
    for (QChar c : text) out += (c.isLetterOrNumber() || c == '-' || c == '_') ? c : QChar('_');
    return out.left(64);
}

}  // namespace

SingleInstance::SingleInstance(const QString& program, QString folder, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      lock_path_(LockPath(folder_, program)),
      socket_path_(folder_ + "/" + program + "-" + SessionName() + ".socket"),
      accepted_uid_(::getuid()) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

QString SingleInstance::DefaultFolder() {
    const QString runtime = FromEnv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return runtime + "/velnor";
    return QString("/tmp/velnor-%1").arg(::getuid());
}

QString SingleInstance::SessionName() {
    for (const char* name : {"XDG_SESSION_ID", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const QString value = FromEnv(name);
        if (!value.isEmpty()) return FileNamePart(value);
    }
    return "default";
}

QString SingleInstance::LockPath(const QString& folder, const QString& program) {
    return folder + "/" + program + "-" + SessionName() + ".lock";
}

bool SingleInstance::PreparePrivateFolder(const QString& folder) {
    const QByteArray path = folder.toLocal8Bit();
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // Only a real folder of ours that nobody else can enter: a socket or lock elsewhere
    // could be someone else's.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return false;
    return true;
}

int SingleInstance::TakeLock(const QString& folder, const QString& path) {
    if (!PreparePrivateFolder(folder)) return -1;
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SingleInstance::Claim() {
    lock_fd_ = TakeLock(folder_, lock_path_);
    if (lock_fd_ < 0) return false;
    // The lock is ours, so a socket file left there is a dead instance's.
    QLocalServer::removeServer(socket_path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
    // Listening may fail; this process still is the first instance, it just hears nobody.
    server_->listen(socket_path_);
    return true;
}

bool SingleInstance::Forward(const QStringList& arguments, int timeout_ms) {
    const QByteArray message = Encode(arguments);
    if (message.isEmpty()) return false;
    // Only into our own private folder: a socket elsewhere could be anyone's.
    if (!PreparePrivateFolder(folder_)) return false;
    QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    // The first instance takes the lock before it listens: retry until it listens.
    while (true) {
        socket.connectToServer(socket_path_);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired()) return false;
        ::usleep(2000);
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(
                                         static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    return true;
}

QByteArray SingleInstance::Encode(const QStringList& arguments) {
    if (arguments.size() > kMaxArguments) return {};
    QByteArray payload;
    for (const QString& argument : arguments) {
        const QByteArray bytes = argument.toUtf8();
        if (bytes.contains('\0')) return {};
        payload += bytes;
        payload += '\0';
    }
    if (payload.size() > kMaxMessage) return {};
    QByteArray message(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), message.data());
    return message + payload;
}

std::optional<QStringList> SingleInstance::Decode(const QByteArray& payload) {
    if (payload.size() > kMaxMessage || (!payload.isEmpty() && !payload.endsWith('\0')))
        return std::nullopt;
    QStringList arguments;
    qsizetype start = 0;
    while (start < payload.size()) {
        const qsizetype end = payload.indexOf('\0', start);
        const QByteArray bytes = payload.mid(start, end - start);
        const QString text = QString::fromUtf8(bytes);
        if (text.toUtf8() != bytes) return std::nullopt;  // not valid UTF-8
        arguments << text;
        if (arguments.size() > kMaxArguments) return std::nullopt;
        start = end + 1;
    }
    return arguments;
}

void SingleInstance::OnConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        struct ucred peer {};
        socklen_t size = sizeof peer;
        const int fd = static_cast<int>(socket->socketDescriptor());
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != accepted_uid_) {
            ++refused_;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadable(socket); });
        timer->start(kReadTimeoutMs);
        if (socket->bytesAvailable() > 0) OnReadable(socket);
    }
}

void SingleInstance::OnReadable(QLocalSocket* socket) {
    QByteArray buffer = socket->property("velnor_buffer").toByteArray();
    buffer += socket->readAll();
    if (buffer.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(buffer.constData());
        if (length > static_cast<quint32>(kMaxMessage) || buffer.size() > 4 + qsizetype(length)) {
            socket->abort();
            return;
        }
        if (buffer.size() == 4 + qsizetype(length)) {
            socket->setProperty("velnor_buffer", QByteArray());
            // One message per connection: whatever comes after is not read.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            socket->disconnectFromServer();
            if (auto arguments = Decode(buffer.mid(4))) emit argumentsReceived(*arguments);
            return;
        }
    }
    socket->setProperty("velnor_buffer", buffer);
}

QString TrayAgentLockPath(const QString& runtime_folder) {
    return SingleInstance::LockPath(runtime_folder, "tray");
}

bool IsTrayAgentRunning(const QString& runtime_folder) {
    const int fd = ::open(TrayAgentLockPath(runtime_folder).toLocal8Bit().constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int ClaimTrayAgentLock(const QString& runtime_folder) {
    return SingleInstance::TakeLock(runtime_folder, TrayAgentLockPath(runtime_folder));
}

}  // namespace Kestrin::UI
