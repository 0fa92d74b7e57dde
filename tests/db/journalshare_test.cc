// The group commit's shared object of a journal directory: one another
// build left under its name is neither used nor changed (the writer syncs
// on its own state, and says so in the log), one whose maker died before
// setting it up is made afresh and used, and those of killed processes go
// once no process holds them, unless they hold a stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/journalfile.h"
#include "db/journalsync.h"
#include "kit/scratch.h"
#include "support/errorlog.h"
#include "tests/db/btfault_helper.h"
#include "tests/db/syncstate_helper.h"

namespace {

// The same for a new directory no process uses yet: an object left under
// the name by a removed directory on the same inode (one kept for its
// stop) is not the test's, and goes first.
std::string FreshName(const std::string &dir) {
    std::string name = SyncStateName(dir);
    if (!name.empty()) shm_unlink(name.c_str());
    return name;
}

bool ReadObject(const std::string &name, std::string &bytes) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    bytes.assign(ok ? (size_t)st.st_size : 0, '\0');
    ok = ok && pread(fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

bool MakeObject(const std::string &name, const std::string &bytes) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

// Writes and syncs one block through a live journal in dir, with the
// process log in a file; what the log got.
std::string WriteAndSync(const std::string &dir, Error *e) {
    std::string log = dir + "/log";
    ErrorLog::Process().SetLog(log.c_str());
    {
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(StrRef((dir + "/journal").c_str()));
        j.Open(1, e);
        j.WriteBuffer(StrRef("@nx@ 1 \n"), e);
        j.Sync(e);
        j.Close(e);
    }
    ErrorLog::Process().UnsetLogFile();
    return ReadFileBytes(log);
}

}   // namespace

TEST(JournalShare, AnotherBuildsObjectIsNeitherUsedNorChanged) {
    struct Case {
        const char *name;
        bool sameSize;   // this build's size, another layout version
    } cases[] = {{"another size", false}, {"another layout version", true}};
    // Each its own directory, all kept till the end (a process says once
    // per directory that it syncs on its own).
    ScratchDir dirs[] = {ScratchDir("q9jsh"), ScratchDir("q9jsh")};
    for (int i = 0; i < 2; i++) {
        const Case &c = cases[i];
        const ScratchDir &d = dirs[i];
        SCOPED_TRACE(c.name);
        std::string name = FreshName(d.Dir());
        ASSERT_FALSE(name.empty());
        std::string foreign(4096, 'Z');
        if (c.sameSize) {
            // This build's object as made, with another version word (the
            // second of its first three, which keep their meaning).
            DbJournalSync *own = DbJournalSync::Attach(StrRef((d.Dir() + "/journal").c_str()));
            ASSERT_TRUE(ReadObject(name, foreign));
            DbJournalSync::Detach(own);
            ASSERT_GE(foreign.size(), 16u);
            uint32_t version = 0x7fff0001;
            memcpy(&foreign[4], &version, sizeof(version));
        }
        std::string ignore;
        ASSERT_FALSE(ReadObject(name, ignore)) << "the last user removes the name";
        ASSERT_TRUE(MakeObject(name, foreign));

        Error e;
        std::string log = WriteAndSync(d.Dir(), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(ReadFileBytes(d.Path("journal")), "@nx@ 1 \n");
        EXPECT_NE(log.find("is this process's own, not shared with other processes"), std::string::npos) << log;
        EXPECT_NE(log.find(d.Dir()), std::string::npos) << log;
        std::string after;
        ASSERT_TRUE(ReadObject(name, after));
        EXPECT_TRUE(after == foreign) << "another build's object was changed";
        shm_unlink(name.c_str());
    }
}

TEST(JournalShare, AnObjectNeverSetUpIsMadeAfreshAndShared) {
    ScratchDir d("q9jsh");
    std::string name = FreshName(d.Dir());
    ASSERT_FALSE(name.empty());
    // Its maker died between making the name and sizing it.
    ASSERT_TRUE(MakeObject(name, ""));
    DbJournalSync *group = DbJournalSync::Attach(StrRef((d.Dir() + "/journal").c_str()));
    ASSERT_NE(group, nullptr);
    std::string made;
    ASSERT_TRUE(ReadObject(name, made));
    EXPECT_GT(made.size(), 16u);
    DbJournalSync::Stats before = group->GetStats();
    Error e;
    std::string log = WriteAndSync(d.Dir(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(log.find("not shared"), std::string::npos) << log;
    EXPECT_EQ(group->GetStats().calls, before.calls + 1) << "the writer's sync went to another object";
    DbJournalSync::Detach(group);
    std::string ignore;
    EXPECT_FALSE(ReadObject(name, ignore)) << "the last user removes the name";
}

// Objects left under their names: by a killed process (no clean leave),
// by a maker that died before setting it up, by another build, by a
// journal whose sync failed (kept for the next process of its root), and
// one this process still holds. A process making an object removes the
// first two only.
TEST(JournalShare, ObjectsNoProcessHoldsGoUnlessTheyHoldAStop) {
    ScratchDir killed("q9jsh"), neverSetUp("q9jsh"), foreign("q9jsh"), stopped("q9jsh"), held("q9jsh"), maker("q9jsh");
    std::string killedName = FreshName(killed.Dir()), neverName = FreshName(neverSetUp.Dir()),
                foreignName = FreshName(foreign.Dir()), stoppedName = FreshName(stopped.Dir()),
                heldName = FreshName(held.Dir());
    FreshName(maker.Dir());
    // The object is seen while its process lives: once it is dead, a
    // process of another test may sweep it at any moment.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DbJournalSync::Attach(StrRef(killed.Path("journal").c_str()));
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::string bytes;
    const bool left = ReadObject(killedName, bytes);
    kill(child, SIGKILL);   // no clean leave
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(left) << "the killed process's object should be there";
    ASSERT_TRUE(MakeObject(neverName, ""));
    const std::string foreignBytes(4096, 'Z');
    ASSERT_TRUE(MakeObject(foreignName, foreignBytes));
    {
        JournalFaults faults;
        faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
        Error e;
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(StrRef(stopped.Path("journal").c_str()));
        j.Open(1, &e);
        j.WriteBuffer(StrRef("@nx@ 1 \n"), &e);
        j.Sync(&e);
        ASSERT_TRUE(e.Test()) << "the journal's sync should have failed";
    }
    ASSERT_TRUE(ReadObject(stoppedName, bytes)) << "an object holding a stop should be kept";
    DbJournalSync *holding = DbJournalSync::Attach(StrRef(held.Path("journal").c_str()));

    DbJournalSync *made = DbJournalSync::Attach(StrRef(maker.Path("journal").c_str()));
    EXPECT_FALSE(ReadObject(killedName, bytes)) << "the killed process's object stayed";
    EXPECT_FALSE(ReadObject(neverName, bytes)) << "the object never set up stayed";
    EXPECT_TRUE(ReadObject(foreignName, bytes) && bytes == foreignBytes) << "another build's object went or changed";
    EXPECT_TRUE(ReadObject(stoppedName, bytes)) << "an object holding a stop went";
    EXPECT_TRUE(ReadObject(heldName, bytes)) << "an object in use went";
    DbJournalSync::Detach(made);
    DbJournalSync::Detach(holding);
    for (const std::string &n : {foreignName, stoppedName}) shm_unlink(n.c_str());
}
