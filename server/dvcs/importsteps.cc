/*
 * Guards an import against being killed while it holds file locks, and carries out its commit and
 * its report. ImportFileLocks writes the files to a record and keeps that record under flock; the
 * kernel drops the flock when the process dies, so a record that can be locked belongs to a dead
 * import. The clearing functions look for such records, undo the rows they name and remove them.
 * Begin must therefore come before the first working row is written, and Release after the last
 * use of the locks. CommitImport and ReportImportResult work on the engine alone and know nothing
 * of the records.
 */
#include "server/dvcs/importsteps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dmc/dvcs/dmunzip.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/strdict.h"

namespace {

// An empty root means the current directory, giving "./server.imports".
std::string ImportsDir(const StrPtr &root) {
    return std::string(root.Length() ? root.Text() : ".") + "/server.imports";
}

std::string ImportsDir(Rh *rh) { return ImportsDir(rh->settings->AbsRoot()); }

// Makes a name just created in the directory survive a crash, which fsync on the file alone does
// not promise. Failures are ignored.
void SyncDir(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Unlocks what one dead import's record names: only rows still as the
// import wrote them (opened by its client in the default change, locked).
void ClearRecorded(Dm *dm, const std::string &text, Error *e) {
    // The record is client, user, "1" or "0" for exclusive, then one depot file a line. From
    // "ws\nann\n1\n//depot/a\n//dep" the last piece has no newline and is dropped, leaving
    // //depot/a to clear.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;   // a record cut short: its last line unknown
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    if (lines.size() < 3) return;
    const StrRef client(lines[0].c_str()), user(lines[1].c_str());
    const bool exclusive = lines[2] == "1";
    for (size_t i = 3; i < lines.size() && !e->Test(); i++) {
        const std::string &file = lines[i];
        if (file.size() < 3 || file.compare(0, 2, "//")) continue;
        DmrWorking w;
        // The row's key is the depot path under the client's name: client "ws" and "//depot/a"
        // give "//ws/depot/a". Only one of the two leading slashes is skipped, as the other
        // separates client and path.
        w.WOcfile.Set("//");
        w.WOcfile.Append(client);
        w.WOcfile.Append(file.c_str() + 1, (int)file.size() - 1);
        w.WOdfile.Set(file.c_str());
        w.WOclient.Set(client);
        w.WOuser.Set(user);
        bool ours = false;
        {
            // The lock set lives in its own block, so it is gone before DelWorking changes the
            // tables.
            DbLockSet ls(dm->Env());
            DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
            if (!ls.Lock(e)) return;
            if (dm->WorkingTable() == TBL_WORKINGG) {
                DmrWorkingG g;
                g.WOcfile = w.WOcfile;
                // A row that is absent, unlocked, in a numbered change or of another client is
                // left alone: the user may have reopened the file since.
                ours = wt->Get(&g, e) && !g.WOclient.Compare(client) && g.WOchange == 0 && g.WOislocked;
            } else {
                DmrWorking row;
                row.WOcfile = w.WOcfile;
                ours = wt->Get(&row, e) && !row.WOclient.Compare(client) && row.WOchange == 0 && row.WOislocked;
            }
        }
        if (!ours || e->Test()) continue;
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        dm->DelWorking(w, l, e);
        if (e->Test() || !exclusive) continue;
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        dm->DelExclusive(x, e);
    }
}

// The records in dir no living import holds: their rows cleared, the
// records removed.
void ClearDeadIn(Dm *dm, const std::string &dir, Error *e) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    // Names are collected before any record is handled, so the directory is not changed while it
    // is being read.
    std::vector<std::string> names;
    while (struct dirent *de = readdir(d))
        if (de->d_name[0] != '.') names.emplace_back(de->d_name);
    closedir(d);
    for (const std::string &n : names) {
        if (e->Test()) break;
        const std::string path = dir + "/" + n;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Held: its import still runs.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        std::string text;
        char buf[65536];
        ssize_t got;
        while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)got);
        ClearRecorded(dm, text, e);
        // On an error the record stays, and a later pass tries its rows again. It is removed while
        // the flock is still held, so no other process can pick it up in between.
        if (!e->Test()) unlink(path.c_str());
        close(fd);
    }
}

}   // namespace

void ClearDeadImports(Rh *rh, Error *e) { ClearDeadIn(rh->dm, ImportsDir(rh), e); }

void ClearDeadImportsAtStart(Dm *dm, const StrPtr &root, Error *e) {
    const std::string dir = ImportsDir(root);
    ClearDeadIn(dm, dir, e);
    // Flushes the deletions only when the whole pass succeeded.
    if (!e->Test()) dm->JournalFlush(e);
}

void ImportFileLocks::Begin(Error *e) {
    ClearDeadImports(rh, e);
    if (e->Test()) return;
    const std::string dir = ImportsDir(rh);
    // Failure is not checked, since the directory usually exists; if it is really missing,
    // mkostemp below reports it. A new directory needs its parent synced too.
    if (mkdir(dir.c_str(), 0700) == 0) {
        const StrPtr &root = rh->settings->AbsRoot();
        SyncDir(root.Length() ? root.Text() : ".");
    }
    std::string path = dir + "/import.XXXXXX";
    // Replaces the X's in path itself, so path holds the real file name from here on.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        e->Sys("mkstemp", path.c_str());
        return;
    }
    std::string text;
    text.append(rh->caller->ClientName().Text()).append("\n");
    text.append(rh->caller->user.USuser.Text()).append("\n");
    text.append(exclusive ? "1\n" : "0\n");
    for (int slot : engine.FilesToLock()) text.append(engine.Revision(slot)->rev.REdfile.Text()).append("\n");
    // Durable before the first row it names: a record lost would leave
    // rows nothing clears.
    if (flock(fd, LOCK_EX) != 0 || !WriteWhole(fd, text.data(), text.size()) || fsync(fd) != 0) {
        e->Sys("write", path.c_str());
        close(fd);
        unlink(path.c_str());
        return;
    }
    // The contents were synced above; this makes the record's name durable as well.
    SyncDir(dir);
    // The descriptor stays open because closing it would give up the flock and make this import
    // look dead. Until held is set, Release has nothing to unlock.
    recordFd = fd;
    record = path;
    held = true;
}

// Can run twice, by hand and from the destructor: held and recordFd are reset, so the second call
// does nothing. It uses its own Error, so locks are released even after the import has failed.
void ImportFileLocks::Release() {
    if (held) {
        held = false;
        Error ue;
        engine.UnlockImportedFiles(nullptr, exclusive, rh->caller->user.USuser, rh->caller->ClientName(), &ue);
        if (ue.Test()) rh->ReportError(&ue);
        // Rows that could not be unlocked are left to the next import.
        if (!ue.Test() && record.size()) unlink(record.c_str());
    }
    // Comes after the unlink, so a record being removed is never seen as a dead import's. If
    // unlocking failed, this close is what lets the next import take the record over.
    if (recordFd >= 0) close(recordFd);
    recordFd = -1;
    record.clear();
}

void CommitImport(Rh *rh, DmUnzipData &engine, ProgressReport *revisions, bool concurrent, int &first, int &last,
                  Error *e) {
    rh->locks->LockCommitExclusive(e);
    if (e->Test()) return;
    // Under the commit lock no other import or submit moves a head.
    if (concurrent) engine.CheckConcurrentChanges(e);
    if (!e->Test()) {
        DbLockSet ls(rh->dm->Env());
        engine.LockForCommit(ls, e);
        engine.Commit(ls, first, last, revisions, e);
    }
    if (!e->Test() && last != -1) {
        // The journal must be on disk before the newest change number moves, or a crash could
        // leave a number whose change is lost. The table locks are gone by now, but the commit
        // lock is still held.
        rh->WaitJournalDurable(nullptr, e);
        if (!e->Test()) rh->dm->SetMaxCommitChange(last, e);
    }
    // Reached on failure too, once the lock was taken. The separate Error keeps the unlock from
    // overwriting the result in e.
    Error ue;
    rh->locks->UnlockCommit(&ue);
}

void ReportImportResult(Rh *rh, DmUnzipData &engine, int skip) {
    ImportResultCursor cur = engine.NewResultCursor(skip);
    if (rh->taggedOutput) {
        // The dictionary is reused and must be emptied after each change, or fields of one change
        // would show up in the next.
        StrBufDict vars;
        while (engine.NextTaggedChange(cur, vars)) {
            StrRef name, value;
            for (int i = 0; vars.GetVar(i, name, value); i++) rh->SetVar(name, value);
            rh->Invoke("client-FstatInfo");
            vars.Clear();
        }
        return;
    }
    Error m;
    while (engine.NextResultMessage(cur, &m)) {
        rh->ReportError(&m);
        m.Clear();
    }
}

std::string ImportTempDir() {
    const char *dir = getenv("TEMP");
    // A variable set to an empty string counts as unset.
    if (!dir || !*dir) dir = getenv("TMP");
    if (!dir || !*dir) dir = "/tmp";
    return dir;
}

bool WriteWhole(int fd, const char *p, size_t left) {
    while (left) {
        // write may take fewer bytes than asked: with 10 left and 4 taken, the next round starts 4
        // further on with 6 left. A length of 0 succeeds without writing.
        ssize_t n = write(fd, p, left);
        if (n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}
