// The file filter client's workers: reading the opens from the groups, the fair queue of
// the opens read, judging them and answering, and the threads of the closes and the overlays.
#include "file_filter_session.h"

namespace Velnor::Realtime {

// The opens read for judging join the queue; *job (when given and empty) takes the next
// one this thread may judge.
void FileFilterClient::Impl::Queue(Session& session, std::vector<OpenReader::Open>& opens, std::optional<Job>* job) {
    if (opens.empty()) return;
    size_t added = 0;
    {
        std::lock_guard hold(session.lock);
        for (OpenReader::Open& open : opens) {
            const uid_t user = open.user;
            session.jobs.Push(user, Job{std::move(open)});
            ++added;
        }
        if (job != nullptr && !*job) *job = session.jobs.Pop();
        if (job != nullptr && *job) --added;
    }
    for (size_t i = 0; i < added; ++i) Signal(session.queued);
}

// As many opens wait as may: nobody reads the groups until the reader has room again.
void FileFilterClient::Impl::Pause(Session& session) {
    std::lock_guard hold(session.lock);
    if (session.paused || session.ended) return;
    session.paused = true;
    const int group = session.reader->GroupFd(Group::Main);
    for (const UniqueFd* poller : session.groupPollers) ::epoll_ctl(poller->Get(), EPOLL_CTL_DEL, group, nullptr);
    // The spare reader looks for the service's own opens from now on.
    Signal(session.spareWake);
    Log("vfsflt: as many opens wait for a verdict as may; the rest wait in the kernel");
}

void FileFilterClient::Impl::Resume(Session& session) {
    {
        std::lock_guard hold(session.lock);
        if (!session.paused || session.ended) return;
        session.paused = false;
        const int group = session.reader->GroupFd(Group::Main);
        for (const UniqueFd* poller : session.groupPollers) AddToPoller(*poller, group, true);
    }
    Signal(session.resumed);
}

// Reads a group: what needs no judging is answered at once; the opens to judge join the
// queue, and *job (when given) takes the next one this thread may judge.
void FileFilterClient::Impl::ReadGroup(Session& session, Group group, std::optional<Job>* job) {
    std::vector<OpenReader::Open> opens;
    switch (session.reader->Drain(group, &opens)) {
        case OpenReader::Drained::Full: Pause(session); break;
        case OpenReader::Drained::NoRoom:
            // The daemon reads them again once the connection is over; this client comes
            // back after its back-off.
            Log("vfsflt: too few descriptors are left to read the opens; the filter takes them back");
            session.End();
            break;
        default: break;
    }
    Queue(session, opens, job);
}

std::optional<Job> FileFilterClient::Impl::Dequeue(Session& session) {
    std::lock_guard hold(session.lock);
    return session.jobs.Pop();
}

// An open read from a group, down its path: reader, judge, answer, report. The name is
// read only where the decision needs it (a rule that may name the file, a setting that
// reads it, a report), and only while the descriptor is open: within the decision. A clean
// record is kept before the answer, and the clean mark's look for writers after it
// confirms the record: one look on the way instead of two.
void FileFilterClient::Impl::JudgeOpen(Session& session, const Job& job, const Judging::ScanBounds& bounds) {
    using AfterAnswer = OpenReader::AfterAnswer;
    OpenReader& reader = *session.reader;
    const OpenReader::Open& open = job.open;
    // Another turn took its judgement, or its opens all went on before this one came.
    std::optional<OpenReader::Judging> judging = reader.Take(open);
    if (!judging) return;
    FileScanRequest request;
    request.fd = judging->Fd();
    request.path = NameThrough(request.fd);
    request.processId = uint32_t(open.pid);
    request.status = &open.status;
    request.looksForWritersAfter = true;
    request.bounds = bounds;
    FileDecision decision = options.decide ? options.decide(request) : FileDecision{};
    OpenAnswer answer;
    {
        const OpenReader::Concluded concluded = reader.Answer(std::move(*judging), decision.verdict);
        if (decision.toConfirm) {
            const AfterAnswer looked = concluded.looked;
            decision.toConfirm->Confirm(
                looked == AfterAnswer::NotLooked ? std::nullopt : std::optional<bool>(looked == AfterAnswer::Unwritten),
                concluded.Fd());
        }
        answer = AnswerOf(concluded.answered);
        // The descriptor judged closes here, once every answer went.
    }
    if (decision.then) session.Report([then = std::move(decision.then), answer] { then(answer); });
}

// A close read from the closes' group, judged on the closes' thread; nobody waits for
// its verdict, which the reader keeps (a clean mark, or the infected stamp). A file
// whose open is being judged is not judged twice: the reader waits for that verdict
// instead, and opens that come meanwhile wait for this one.
void FileFilterClient::Impl::JudgeClose(Session& session,
                                        const fsreader::CloseReader::Closed& closed) {
    FileScanRequest request;
    request.fd = closed.fd.Get();
    request.path = NameThrough(request.fd);
    request.processId = uint32_t(closed.pid);
    request.cleanup = true;
    // Nobody waits on a close: its scan stops at the scan time-out like an open's, and the
    // closes' thread waits for it no longer than the workers would.
    request.bounds.stopAt = Clock::now() + session.scanTimeout;
    request.bounds.giveUpAt = request.bounds.stopAt + kStopGrace;
    request.bounds.stop = session.ending.get_token();
    fsreader::FileStatus status;
    OpenReader::FileTurn turn = session.reader->TakeFile(request.fd, &status);
    if (!turn.judge) return;
    // The reader's look at the file, where it took one, is the decision's.
    if (status.status.stx_mask != 0) request.status = &status;
    FileDecision decision = options.decide ? options.decide(request) : FileDecision{};
    if (turn.judging) session.reader->Answer(std::move(*turn.judging), decision.verdict);
    if (decision.then) decision.then(OpenAnswer::None);
}

// The closes' thread: reads the closes' group at most every kBatchPause (nothing waits on
// a close), and judges the close scans as they fall due: they yield to the opens the
// workers read.
void FileFilterClient::Impl::CloseLoop(Session& session) {
    using fsreader::CloseReader;
    CloseReader& closes = *session.closeReader;
    OpenReader& opens = *session.reader;
    UniqueFd poller = Poller({{session.over.Get(), false}});
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLONESHOT;
    watch.data.fd = closes.GroupFd();
    ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, closes.GroupFd(), &watch);
    Clock::time_point rearm = Clock::time_point::max();
    while (!session.Ended()) {
        const Clock::time_point due = std::min(rearm, closes.NextDue(opens.LastReadAt()));
        epoll_event events[2];
        const int wait = due == Clock::time_point::max() ? -1 : MillisecondsUntil(due);
        const int n = ::epoll_wait(poller.Get(), events, 2, wait);
        bool came = false;
        for (int i = 0; i < n; ++i) came = came || events[i].data.fd == closes.GroupFd();
        if (came) {
            closes.Drain();
            rearm = Clock::now() + CloseReader::kBatchPause;
        }
        if (rearm <= Clock::now()) {
            rearm = Clock::time_point::max();
            ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, closes.GroupFd(), &watch);
        }
        while (std::optional<CloseReader::Closed> closed = closes.Next(Clock::now(), opens.LastReadAt())) {
            JudgeClose(session, *closed);
            if (session.Ended()) return;
        }
    }
}

// The overlays' thread: reads the overlays' group alone (making an event's descriptor
// opens the file beneath, which the workers answer at once as this client's own open)
// and queues what needs judging for the workers.
void FileFilterClient::Impl::OverlayLoop(Session& session) {
    const int group = session.reader->GroupFd(Group::Overlay);
    if (group < 0) return;
    RaiseOpensPriority();
    while (!session.Ended()) {
        bool paused = false;
        {
            std::lock_guard hold(session.lock);
            paused = session.paused;
        }
        pollfd fds[3] = {{session.over.Get(), POLLIN, 0}, {session.resumed.Get(), POLLIN, 0},
                         {paused ? -1 : group, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) Consume(session.resumed);
        if (fds[2].revents & POLLIN) ReadGroup(session, Group::Overlay, nullptr);
    }
}

// The next open to judge, looked for without sleeping for a little while after one was
// judged in a run of them; nothing when none came (or another thread of the process
// looks already).
std::optional<Job> FileFilterClient::Impl::PollForJob(Session& session) {
    std::optional<Job> job;
    platform::drivers::SpinKnobs::Clock::time_point until;
    {
        std::lock_guard hold(session.spinLock);
        until = session.spin.LookEnd();
    }
    session.spin.Policy().LookUntil(until, [&] {
        job = Dequeue(session);
        bool paused = false;
        {
            std::lock_guard hold(session.lock);
            paused = session.paused;
        }
        if (!job && !paused) ReadGroup(session, Group::Main, &job);
        return job.has_value() || session.Ended();
    });
    return job;
}

void FileFilterClient::Impl::SpinMark(Session& session, bool came) {
    std::lock_guard hold(session.spinLock);
    if (came) session.spin.Came();
    else session.spin.Idle();
}

Judging::ScanBounds FileFilterClient::Impl::Began(Session& session, Worker& worker, const std::stop_source& stop) {
    Judging::ScanBounds bounds;
    bounds.stopAt = Clock::now() + session.scanTimeout;
    bounds.stop = stop.get_token();
    bool allNow = false;
    {
        std::lock_guard hold(session.lock);
        worker.serving = {true, Clock::now(), bounds.stopAt, stop};
        allNow = session.busy.fetch_add(1) + 1 == kWorkers;
    }
    if (allNow) Signal(session.spareWake);
    return bounds;
}

bool FileFilterClient::Impl::Ended(Session& session, Worker& worker, uint64_t generation) {
    bool kept = true, allBefore = false;
    {
        std::lock_guard hold(session.lock);
        if (worker.generation != generation) {
            // Handed off: the spare thread joins it.
            const std::thread::id self = std::this_thread::get_id();
            for (HandedOff& left : session.handedOff) left.done = left.done || left.thread.get_id() == self;
            kept = false;
        } else {
            worker.serving = {};
            allBefore = session.busy.fetch_sub(1) == kWorkers;
        }
    }
    if (!kept || allBefore) Signal(session.spareWake);
    return kept;
}

bool FileFilterClient::Impl::Serve(Session& session, Worker& worker, uint64_t generation, const Job& job) {
    SpinMark(session, true);
    bool kept = true;
    {
        // The judgement's own stop, asked by the spare thread or by the session's end.
        std::stop_source stop;
        const std::stop_callback ending(session.ending.get_token(), [&stop] { stop.request_stop(); });
        JudgeOpen(session, job, Began(session, worker, stop));
        kept = Ended(session, worker, generation);
    }
    SpinMark(session, false);
    bool more = false;
    {
        std::lock_guard hold(session.lock);
        more = session.jobs.Done(job.open.user);
    }
    // A job that waited for this user's turn may be taken now.
    if (more) Signal(session.queued);
    return kept;
}

void FileFilterClient::Impl::WorkerLoop(Session& session, Worker& worker, uint64_t generation) {
    const UniqueFd& poller = worker.poller;
    const int group = session.reader->GroupFd(Group::Main);
    bool served = false;
    RaiseOpensPriority();
    for (;;) {
        std::optional<Job> job = Dequeue(session);
        if (!job && served) job = PollForJob(session);
        while (!job) {
            if (session.Ended()) return;
            epoll_event events[3];
            const int n = ::epoll_wait(poller.Get(), events, 3, -1);
            for (int i = 0; i < n && !job; ++i) {
                const int fd = events[i].data.fd;
                if (fd == group) {
                    ReadGroup(session, Group::Main, &job);
                } else if (fd == session.queued.Get()) {
                    Consume(session.queued);
                    job = Dequeue(session);
                }
            }
        }
        if (session.Ended()) return;
        // Handed off: the place is another thread's now.
        if (!Serve(session, worker, generation, *job)) return;
        served = true;
    }
}

Clock::time_point FileFilterClient::Impl::HandOff(Session& session) {
    std::vector<std::thread> finished;
    Clock::time_point next = Clock::time_point::max();
    {
        std::lock_guard hold(session.lock);
        if (session.ended) return next;
        // Those whose judgements ended are joined below, without the lock.
        for (HandedOff& left : session.handedOff) {
            if (left.done) finished.push_back(std::move(left.thread));
        }
        std::erase_if(session.handedOff, [](const HandedOff& left) { return left.done; });
        const Clock::time_point now = Clock::now();
        const auto handOff = [&](Worker& worker) {
            if (session.handedOff.size() >= kMaxHandedOff) return false;
            session.handedOff.push_back({std::move(worker.thread), false});
            const uint64_t generation = ++worker.generation;
            worker.serving = {};
            session.busy.fetch_sub(1);
            worker.thread = std::thread([this, &session, &worker, generation] { WorkerLoop(session, worker, generation); });
            return true;
        };
        for (Worker& worker : workers) {
            if (!worker.serving.busy) continue;
            const Clock::time_point overdue = worker.serving.deadline + kStopGrace;
            if (now < overdue) {
                next = std::min(next, overdue);
            } else if (!handOff(worker)) {
                // No thread to spare: the worker stops waiting for the engine, its judgement
                // not judged.
                worker.serving.stop.request_stop();
            }
        }
        if (session.busy.load() == kWorkers) {
            Worker* oldest = nullptr;
            for (Worker& worker : workers) {
                if (worker.serving.busy && (!oldest || worker.serving.since < oldest->serving.since)) oldest = &worker;
            }
            const Clock::time_point held = oldest->serving.since + kHeldAfter;
            if (now < held) {
                next = std::min(next, held);
            } else {
                handOff(*oldest);
            }
        }
    }
    for (std::thread& thread : finished) thread.join();
    return next;
}

// The spare reader: while every worker judges (the decision may wait for the service's
// own opens, of the engine or a database, and a worker takes the next queued open
// before it reads the group), it reads the group, answers what needs no judging and
// queues the rest; it lets go the opens whose judgement ran past the time-out, hands off
// the workers held past their bounds, and starts the reading again once the reader has room.
void FileFilterClient::Impl::SpareLoop(Session& session) {
    OpenReader& reader = *session.reader;
    const int group = reader.GroupFd(Group::Main);
    UniqueFd poller = Poller({{session.spareWake.Get(), false}, {session.over.Get(), false}, {reader.RoomFd(), false}});
    bool armed = false;
    RaiseOpensPriority();
    while (!session.Ended()) {
        bool paused = false;
        {
            std::lock_guard hold(session.lock);
            paused = session.paused;
        }
        // A judgement begun while this sleeps is due no earlier than one time-out away.
        Clock::time_point wake = std::min({reader.NextDue(), Clock::now() + session.scanTimeout, HandOff(session)});
        if (paused) wake = std::min(wake, Clock::now() + kOwnOpenLook);
        epoll_event events[4];
        const int n = ::epoll_wait(poller.Get(), events, 4, MillisecondsUntil(wake));
        bool opens = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == session.spareWake.Get()) Consume(session.spareWake);
            if (fd == group) opens = true;
            if (fd == reader.RoomFd()) {
                uint64_t count;
                [[maybe_unused]] ssize_t rc = ::read(reader.RoomFd(), &count, sizeof count);
                Resume(session);
            }
        }
        reader.Expire(Clock::now());
        // The service's own open waits behind the opens the reader may not read: one batch
        // past the bound reaches it (it is answered at once, whatever else that batch holds).
        if (paused && OpenReader::OwnOpenWaits()) {
            for (Group which : {Group::Main, Group::Overlay}) {
                if (reader.GroupFd(which) < 0) continue;
                std::vector<OpenReader::Open> read;
                reader.Drain(which, &read, true);
                Queue(session, read, nullptr);
            }
        }
        if (const bool allBusy = session.busy.load() >= kWorkers; allBusy != armed) {
            std::lock_guard hold(session.lock);
            if (session.ended) return;
            if (allBusy && !session.paused) {
                AddToPoller(poller, group, false);
                armed = true;
            } else if (!allBusy) {
                ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, group, nullptr);
                armed = false;
            }
        }
        if (armed && opens) ReadGroup(session, Group::Main, nullptr);
    }
}

}  // namespace Velnor::Realtime
