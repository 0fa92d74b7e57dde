// Parallel archive transfers of one change: the change's archives are
// rows of a transfer table tagged with the change, and each thread runs
// this server's own "pull -u" against the server that holds them, for
// that change's rows. What is left once every thread has ended failed.
//
// The launching command waits for its own threads, not for the threader's
// worker count to fall back: other commands start and end meanwhile. Each
// thread holds the write end of a pipe of its own (closed on exec, so
// trigger programs do not keep it); the end of the thread, in whatever
// process it ran, closes it, and the launcher reads end of file.
#include "server/replica/rmtthreads.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhbackground.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgpullarchive.h"
#include "server/replica/msgrmtshelf.h"
#include "sys/threader.h"

RmtThread::RmtThread(BackgroundRh *handler, int doneFd) : rh(handler), done(doneFd) {}

RmtThread::~RmtThread() {
    delete rh;
    if (done >= 0) close(done);
}

void RmtThread::Run() { rh->Run(); }

void RmtPullWords(const StrPtr &target, const StrPtr &change, int batch, std::vector<StrBuf> &words) {
    words.clear();
    words.emplace_back("pull");
    words.emplace_back("-u");
    words.emplace_back(StrBuf() << "-t" << target);
    words.emplace_back(StrBuf() << "-c" << change);
    if (batch > 1) words.emplace_back(StrBuf() << "--batch=" << StrNum(batch));
    else words.emplace_back("-i1");
}

int RmtParallelBatch(int files, int threads) {
    const int64_t batch = threads > 0 ? files / (3 * (int64_t)threads) : files;
    return batch < 1 ? 1 : batch > 100 ? 100 : (int)batch;
}

bool RmtThreadPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void RmtAwaitEnds(std::vector<int> &fds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    size_t open = p.size();
    char buf[64];
    while (open) {
        const int n = poll(p.data(), p.size(), 1000);
        if (n < 0 && errno != EINTR) break;
        for (pollfd &one : p) {
            if (one.fd < 0 || !(one.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            const ssize_t got = read(one.fd, buf, sizeof buf);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            close(one.fd);
            one.fd = -1;
            open--;
        }
    }
    for (pollfd &one : p)
        if (one.fd >= 0) close(one.fd);
    fds.clear();
}

bool Rh::AddTransferRow(const DmrRev &rev, const StrPtr &change, LbrStatusEntry &row, LbrStatus &status, Error *e) {
    int number = 0;
    DmvParseChange(number, change, e);
    if (e->Test()) return false;
    row = LbrStatusEntry();
    row.file.Set(rev.REafile);
    row.rev.Set(rev.REarev);
    row.type = rev.REatype;
    row.action = rev.REaction;
    row.size = rev.REsize;
    row.change = number;
    row.date = rev.REdate;
    row.modTime = rev.REmodtime;
    status.Do(LS_NEW, row, e);
    status.Unlock();
    return !e->Test();
}

void Rh::LaunchParallelPulls(int threads, int batch, const StrPtr &target, const StrPtr &change, LbrStatus &status,
                             Error *e) {
    std::vector<StrBuf> words;
    RmtPullWords(target, change, batch, words);
    Threader *threader = CurrentThreader();
    std::vector<int> ends;
    for (int i = 0; i < threads; i++) {
        auto *handler = new BackgroundRh(service);
        Error se;
        handler->SetCommandWords(words, &se);
        int fds[2] = {-1, -1};
        if (!se.Test() && !RmtThreadPipe(fds)) se.Set(MsgPullArchive::NoThreads) << change;
        if (se.Test()) {
            ReportError(&se);
            delete handler;
            continue;
        }
        ends.push_back(fds[0]);
        auto *thread = new RmtThread(handler, fds[1]);
        if (threader) threader->Launch(thread);
        else {
            thread->Run();
            delete thread;
        }
    }
    if (ends.empty()) {
        e->Set(MsgPullArchive::NoThreads) << change;
        return;
    }
    RmtAwaitEnds(ends);
    // Collects the finished workers of this process.
    if (threader) threader->GetThreadCount();
    if (ReapFailedTransfers(change, status, e) && !e->Test()) e->Set(MsgRmtShelf::NotTransferred);
}

int Rh::ReapFailedTransfers(const StrPtr &change, LbrStatus &status, Error *e) {
    int number = 0;
    DmvParseChange(number, change, e);
    if (e->Test()) return 0;
    std::vector<LbrStatusEntry> failed;
    for (;;) {
        LbrStatusEntry row;
        if (status.Next(row, e) == 2 || e->Test()) break;
        if (row.change == number) failed.push_back(row);
    }
    status.Unlock();
    for (LbrStatusEntry &row : failed) {
        Error de;
        status.Do(LS_DELETE, row, &de);
        status.Unlock();
        Error re;
        re.Set(MsgForward::TransferFailed) << row.file;
        ReportError(&re);
    }
    return (int)failed.size();
}
