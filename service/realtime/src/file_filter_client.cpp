// The file filter's client: its connection to the filter (the ports, the hand-over of the
// groups, the answers to the filter's probes), the sessions one after another, and the
// client's public calls.
#include "file_filter_session.h"

namespace Velnor::Realtime {

// Command 4: the groups come with its result. The filter takes them back when the
// connection ends; one that refuses, or whose answer does not come (it may have stopped
// reading), is connected to again later.
bool FileFilterClient::Impl::TakeGroups(Session& session) {
    const Record command =
        CommandRecord(1, {uint32_t(fsprotocol::CommandCode::ReadOpens), 0, 0, 0, 0});
    if (fsprotocol::SendRecord(session.scan.Get(), command) != 0) return false;
    const auto deadline = Clock::now() + std::max(options.commandTimeout, kTakeOpensWait);
    Record result;
    std::vector<UniqueFd> groups;
    for (;;) {
        pollfd ready{session.scan.Get(), POLLIN, 0};
        if (::poll(&ready, 1, MillisecondsUntil(deadline)) <= 0) {
            Log("vfsflt: the filter did not answer whether the client reads the opens; reconnecting");
            return false;
        }
        bool lost = false;
        const int rc = fsprotocol::ReceiveRecord(session.scan.Get(), &result, &groups, true, &lost);
        if (rc == EAGAIN) continue;
        if (rc == ENODATA) {
            Log("vfsflt: a malformed record came from the filter; it is ignored");
            continue;
        }
        if (rc != 0) return false;
        if (result.tag == uint32_t(Tag::CommandResult) && result.id == command.id) break;
        Log("vfsflt: an unexpected record (tag " + std::to_string(result.tag) + ") came from the filter");
    }
    const std::optional<fsprotocol::HandOver> handOver = fsprotocol::DecodeHandOver(result.body);
    if (result.status != 0 || !handOver) {
        Log("vfsflt: the filter did not hand its opens over; reconnecting");
        return false;
    }
    // Without all of them (no descriptor was free to receive one) the filter would hold
    // opens nobody reads.
    if (groups.size() != fsprotocol::kHandOverGroups || !groups[0] || !groups[1]) {
        Log("vfsflt: the filter's groups did not all come; reconnecting");
        return false;
    }
    session.scanTimeout = std::chrono::milliseconds(handOver->scanTimeoutMs);
    fsreader::OpenReaderOptions readerOptions;
    readerOptions.passed = {::getpid(), session.daemon};
    readerOptions.scanTimeout = session.scanTimeout;
    readerOptions.maxHeldOpens = options.maxHeldOpens;
    // The clean marks' leases are this process's descriptors.
    if (rlimit descriptors{}; ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
        readerOptions.maxLeases =
            fsreader::LeaseShare(size_t(descriptors.rlim_cur), readerOptions.maxMarks);
    readerOptions.log = [this](const std::string& line) { Log("vfsflt: " + line); };
    fsreader::CloseReaderOptions closeOptions;
    closeOptions.passed = readerOptions.passed;
    for (size_t i = 0; i < options.paths.size(); ++i) closeOptions.paths[i] = platform::ToUtf8(options.paths[i]);
    closeOptions.log = readerOptions.log;
    std::string error;
    session.reader = OpenReader::Create(std::move(groups[0]), std::move(groups[2]), readerOptions, &error);
    if (!session.reader) {
        Log("vfsflt: the client cannot read the opens (" + error + "); reconnecting");
        return false;
    }
    session.closeReader =
        std::make_unique<fsreader::CloseReader>(std::move(groups[1]), std::move(closeOptions));
    return true;
}

// The abort port: the filter's unloading (this connection ends) and its probes, answered at
// once by this thread, which does nothing else and runs at the priority of the threads that
// answer the opens: the filter takes the opens back from a client that answers none for the
// silence limit, and a probe answered says only that the client runs, whatever it holds.
// The scan port only ever closes.
void FileFilterClient::Impl::AbortLoop(Session& session) {
    const uint32_t ownId = uint32_t(::gettid());
    RaiseOpensPriority();
    for (;;) {
        pollfd fds[3] = {{session.abort.Get(), POLLIN, 0}, {session.scan.Get(), POLLIN, 0}, {session.over.Get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        if (fds[2].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            Record record;
            const int rc = fsprotocol::ReceiveRecord(session.scan.Get(), &record, nullptr, true);
            if (rc != 0 && rc != EAGAIN && rc != ENODATA) break;
            if (rc == 0 || rc == ENODATA)
                Log("vfsflt: an unexpected record came from the filter on the scan port; it is ignored");
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Record record;
        const int rc = fsprotocol::ReceiveRecord(session.abort.Get(), &record, nullptr, true);
        if (rc == EAGAIN) continue;
        if (rc == ENODATA) {
            Log("vfsflt: a malformed record came from the filter; it is ignored");
            continue;
        }
        if (rc != 0) break;
        const auto message = fsprotocol::DecodeAbortMessage(record.body);
        if (record.tag != uint32_t(Tag::Message) || !message) {
            Log("vfsflt: an unexpected record (tag " + std::to_string(record.tag) + ") came from the filter");
            continue;
        }
        const Record reply{uint32_t(Tag::Reply), 0, record.id,
                           {uint8_t(ownId), uint8_t(ownId >> 8), uint8_t(ownId >> 16), uint8_t(ownId >> 24)}};
        if (message->kind == uint32_t(fsprotocol::MessageKind::Probe)) {
            fsprotocol::SendRecord(session.abort.Get(), reply);
        } else if (message->kind == uint32_t(fsprotocol::MessageKind::Unloading)) {
            Log("The filter is unloading, exit!");
            // The groups first: the opens held go on as the reader lets them go.
            session.End();
            fsprotocol::SendRecord(session.abort.Get(), reply);
            break;
        } else {
            Log("vfsflt: an unknown message (kind " + std::to_string(message->kind) + ") came from the filter");
        }
    }
    // The filter is gone or unloads: this connection ends.
    session.End();
}

void FileFilterClient::Impl::RunSession(const std::shared_ptr<Session>& shared) {
    Session& session = *shared;
    // A wake meant for the time between connections is spent.
    while (Consume(wake)) {
    }
    {
        // ...but not a stop or reconnect asked for meanwhile.
        std::lock_guard hold(lock);
        if (stopping || reconnect) return;
    }
    if (!TakeGroups(session)) return;
    {
        std::lock_guard hold(lock);
        current = shared;
    }
    const int group = session.reader->GroupFd(Group::Main);
    for (Worker& worker : workers) {
        worker.poller = Poller({{group, true}, {session.queued.Get(), true}, {session.over.Get(), false}});
        session.groupPollers.push_back(&worker.poller);
    }
    for (Worker& worker : workers)
        worker.thread = std::thread([this, &session, &worker] { WorkerLoop(session, worker); });
    std::thread listener([this, &session] { AbortLoop(session); });
    std::thread spare([this, &session] { SpareLoop(session); });
    std::thread overlays([this, &session] { OverlayLoop(session); });
    std::thread closer([this, &session] { CloseLoop(session); });
    std::thread reporter([&session] { session.ReportLoop(); });
    connected = true;
    Changed(true);
    // Until the connection ends, or a stop or reconnect is asked for.
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {session.over.Get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    Consume(wake);
    connected = false;
    Changed(false);
    {
        std::lock_guard hold(lock);
        current.reset();
    }
    session.End();
    ::shutdown(session.scan.Get(), SHUT_RDWR);
    ::shutdown(session.abort.Get(), SHUT_RDWR);
    for (Worker& worker : workers) worker.thread.join();
    listener.join();
    spare.join();
    overlays.join();
    closer.join();
    session.CloseReports();
    reporter.join();
}

void FileFilterClient::Impl::Run() {
    std::chrono::milliseconds backoff = options.minBackoff;
    bool logged = false;
    for (;;) {
        {
            std::lock_guard hold(lock);
            if (stopping) return;
            reconnect = false;
            retryNow = false;  // this attempt is the one asked for
        }
        auto session = std::make_shared<Session>();
        session->scan = ConnectPort(fsprotocol::PortKind::Scan, options.paths, &session->daemon);
        if (session->scan) session->abort = ConnectPort(fsprotocol::PortKind::Abort, {});
        if (session->scan && session->abort) {
            backoff = options.minBackoff;
            logged = false;
            Log("vfsflt: the real-time client is connected");
            RunSession(session);
            Log("vfsflt: the real-time client is disconnected");
        } else if (!logged) {
            Log("vfsflt: the file filter cannot be reached; trying again");
            logged = true;
        }
        std::unique_lock hold(lock);
        if (changed.wait_for(hold, backoff, [&] { return stopping || reconnect || retryNow; })) {
            if (stopping) return;
            // A reconnect asked for, or the filter is back: at once.
            if (retryNow) backoff = options.minBackoff;
            continue;
        }
        backoff = std::min(backoff * 2, options.maxBackoff);
    }
}

void FileFilterClient::Impl::ForgetVerdicts() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard hold(lock);
        session = current;
    }
    // Not connected: the next connection starts with nothing remembered anyway.
    if (session) session->reader->ForgetVerdicts();
}
FileFilterClient::FileFilterClient(FileFilterClientOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

FileFilterClient::~FileFilterClient() { Stop(); }

void FileFilterClient::Start() {
    if (impl_->runner.joinable()) return;
    impl_->runner = std::thread([impl = impl_.get()] { impl->Run(); });
}

void FileFilterClient::Stop() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->Wake();
    if (impl_->runner.joinable()) impl_->runner.join();
}

void FileFilterClient::Reconnect() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->reconnect = true;
    }
    impl_->changed.notify_all();
    impl_->Wake();
}

void FileFilterClient::ConnectNow() {
    {
        // Heard while connected, it only spares the next attempt its pause.
        std::lock_guard hold(impl_->lock);
        impl_->retryNow = true;
    }
    impl_->changed.notify_all();
}

void FileFilterClient::ForgetVerdicts() { impl_->ForgetVerdicts(); }

bool FileFilterClient::Connected() const { return impl_->connected; }

std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile) {
    return {programFolder, dataFolder, programFolder, programFolder, programFile};
}

}  // namespace Velnor::Realtime
