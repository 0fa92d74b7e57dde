// Opening a stream spec waits for the client's entity lock: flock(1)
// holds the real lock file, the opening worker sits in flock until the
// holder is killed, and only then is the spec open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmbody.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamspec.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocaboptions.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"

namespace {

// The system call a thread of this process is in, -1 when unknown.
long SyscallOf(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long n = -1;
    return f >> n ? n : -1;
}

bool StreamOpen(Dm &dm, const char *client) {
    DmrDomain d;
    Error e;
    dm.GetDomain('c', StrRef(client), d, 1, &e);
    return (d.DOoptions & CLIENT_STREAM_OPEN) != 0;
}

TEST(StreamOpenLock, OpenWaitsForTheClientEntityHolder) {
    ScratchDir scratch{"q9streamlock"};
    const std::string dir = scratch.Path("server.locks");
    ServerSettings settings;
    Error e;
    settings.Set(StrRef("server.locks.dir"), StrRef(dir.c_str()), &e);
    ServerLocks locks(settings);
    StrBuf state(StrRef(scratch.Path("state").c_str()));
    Dm dm(GetTableList(), scratch.Path("").c_str(), &state, &locks);
    DmBodies::SetSpecMaker(DmStreamSpecMaker);

    DmrStream s;
    s.STstream.Set("//s/dev");
    s.STparent.Set("//s/main");
    s.STtype = ST_DEVELOPMENT;
    dm.PutStream(s, true, &e);
    DbArray rows(*GetSchemas().template_);
    DmrTemplate t;
    t.TVvfile.Set("...");
    rows.New(&t);
    dm.PutStreamTemplate(s.STstream, 3, s.STparent, ST_DEVELOPMENT, rows, &e);
    DmrDomain ws = kit::WorkspaceRow("ws", {.stream = "//s/dev"});
    dm.PutDomain(ws, 1, &e);
    // Make the lock file, so that flock(1) and the worker share its inode.
    locks.Lock(StrRef("clientEntity"), StrRef("ws"), 1, &e);
    locks.UnlockAll(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    StrBuf esc, path;
    ServerLockFile::EscapeName(StrRef("ws"), esc);
    ServerLockFile::LockPath(StrRef(dir.c_str()), StrRef("clientEntity"), esc, path);
    const std::string script = std::string("exec 9<>'") + path.Text() + "'; flock -x 9 || exit 1; exec sleep 60";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    bool taken = false;
    for (int i = 0; i < 2000 && !taken; i++) {
        Error probe;
        taken = !locks.TestLock(StrRef("clientEntity"), StrRef("ws"), 1, &probe);
        if (!taken) usleep(5000);
    }
    ASSERT_TRUE(taken);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    Error openError;
    std::thread worker([&] {
        tid = (pid_t)syscall(SYS_gettid);
        dm.OpenStream(StrRef("ws"), &locks, &openError);
        done = true;
    });
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked && !done; i++) {
        blocked = tid && SyscallOf(tid) == SYS_flock;
        if (!blocked) usleep(5000);
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(done);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    worker.join();
    EXPECT_FALSE(openError.Test()) << ErrorText(openError);
    locks.UnlockAll(&e);
    EXPECT_TRUE(StreamOpen(dm, "ws"));
}

}   // namespace
