// The threads of parallel archive transfers: each runs one background
// command ("pull -u" against the server holding the archives) and, when
// it ends wherever it ran, closes the pipe end its launcher waits on.
// Rh::AddTransferRow, Rh::LaunchParallelPulls and Rh::ReapFailedTransfers
// (server/frame/rh.h) are built on them in rmtthreads.cc.
#pragma once

#include <vector>

#include "support/strbuf.h"
#include "sys/thread.h"

class BackgroundRh;

class RmtThread : public Thread {
public:
    // Owns the handler, and the pipe end (closed with the thread; -1 for
    // none).
    RmtThread(BackgroundRh *handler, int doneFd);
    ~RmtThread() override;
    RmtThread(const RmtThread &) = delete;
    RmtThread &operator=(const RmtThread &) = delete;
    void Run() override;

private:
    BackgroundRh *rh;
    int done;
};

// The command of one transfer thread: "pull", "-u", "-t<target>",
// "-c<change>", then "--batch=N" for a batch above 1, else "-i1"; the
// target and the change each one word, whatever they hold.
void RmtPullWords(const StrPtr &target, const StrPtr &change, int batch, std::vector<StrBuf> &words);

// The batch of each of threads transfer threads sharing files: three
// batches a thread, at least 1 and at most 100 files.
int RmtParallelBatch(int files, int threads);

// A thread's pipe: fds[0] for the launcher, fds[1] for the thread, both
// closed on exec; false when none could be made.
bool RmtThreadPipe(int fds[2]);
// Waits until every launcher end has reached end of file (each thread's
// end closed, in every process that held it), and closes them.
void RmtAwaitEnds(std::vector<int> &fds);
