/*
 * Gives the database tests a pair of small tables and ways to fill, read, lock and crash them. The
 * crash test rests on CrashSet being repeatable: a forked writer applies its sets to real tables
 * while the parent rebuilds the same sets as plain maps, so only progress lines cross the pipe
 * between them. After the SIGKILL the parent compares the tables, a replay of the journal and the
 * mended tables with those maps. Other helpers hold a table locked from a second process or end a
 * lock wait through a failing limit check.
 */
#include "tests/db/bt_helper.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "support/strdict.h"
#include "tests/db/btfault_helper.h"
#include "tests/db/record_kinds_helper.h"
#include "tests/kit/errortext.h"

namespace {

int Sign(int v) { return v < 0 ? -1 : v > 0; }

class KCaseKey final : public DbvType {
public:
    KCaseKey() : DbvType(sizeof(StrBuf)) {}
    const char *Name() const override { return "key"; }
    void SetMin(void *v) const override { ((StrBuf *)v)->Clear(); }
    void SetMax(void *v) const override { ((StrBuf *)v)->Set("\xff", 1); }
    void Construct(void *v) const override { new (v) StrBuf; }
    void Destruct(void *v) const override { ((StrBuf *)v)->~StrBuf(); }
    void Marshal(StrBuf &b, const void *v) const override { b.PutString(*(const StrBuf *)v); }
    void Unmarshal(StrRef &, void *) const override {}
    void Copy(void *t, const void *f) const override { *(StrBuf *)t = *(const StrBuf *)f; }
    int AlignMask() const override { return alignof(StrBuf) - 1; }
    StrBuf *GetStrBuf(void *v) const override { return (StrBuf *)v; }
    // The return value is the number of bytes used, terminator included, so a caller can step to
    // the next column: "ab" and its NUL give 3. It has to agree with PackedSize.
    int Unpack(const char *p, void *v) const override {
        int n = (int)strlen(p);
        ((StrBuf *)v)->Set(p, n);
        return n + 1;
    }
    void Pack(const void *v, StrBuf &b) const override {
        const StrBuf *s = (const StrBuf *)v;
        // Text stops at its first NUL, since the packed form has no length: a value of a, NUL, b
        // packs as a and one NUL. Were b packed too, Unpack would leave it to be read as the start
        // of the next column.
        b.Append(s->Text(), (int)strnlen(s->Text(), (size_t)s->Length()));
        b.Extend('\0');
    }
    int Compare(const void *a, const void *b) const override {
        return Sign(StrPtr::SCompare(((const StrBuf *)a)->Text(), ((const StrBuf *)b)->Text()));
    }
    int PackedSize(const char *p) const override { return (int)strlen(p) + 1; }
    // Has to give the same order as Compare, or a search over packed bytes would look for a row in
    // the wrong place.
    int ComparePacked(const char *a, const char *b) const override { return Sign(StrPtr::SCompare(a, b)); }
    void SetFromStr(const StrPtr &s, void *v) const override { ((StrBuf *)v)->Set(s); }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, *(const StrBuf *)v); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteString(*(const StrBuf *)v); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadString(*(StrBuf *)v, e); }
    const char *FmtKind() const override { return "string"; }
    int IsString() const override { return 1; }
};

const DbColumnDecl mixedCols[] = {
    {"MXname", CaseKeyKind(), 1}, {"MXnum", testkind::Int(), -1}, {"MXval", testkind::Text(), 1}};
const DbColumnDecl plainCols[] = {{"PLkey", testkind::Text(), 1}, {"PLval", testkind::Text(), 1}};

}   // namespace

// The static is built on first use, so the kind exists when mixedCols asks for it during start-up,
// and each caller gets the same object.
const DbvType *CaseKeyKind() {
    static KCaseKey k;
    return &k;
}

TestTables::TestTables()
    : mixed(3, mixedCols, 3, 1),
      plain(2, plainCols, 1, 1),
      mixedKey(mixed, (int)sizeof(MixedRow), "MXname,MXnum"),
      plainKey(plain, (int)sizeof(PlainRow), "PLkey") {
    // list points into this object, so a TestTables has to outlive whatever uses its list, and the
    // entries of a copy would still point at the first object. The entry of null pointers ends the
    // list.
    list[0] = DbTableDesc{"mixed", &mixedKey, &mixed};
    list[1] = DbTableDesc{"plain", &plainKey, &plain};
    list[2] = DbTableDesc{nullptr, nullptr, nullptr};
}

std::map<std::string, std::string> ReadPlain(DbEnv &env, int table) {
    std::map<std::string, std::string> out;
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e, 2)) return out;
    DbCursor c(t);
    c.Position(nullptr);
    PlainRow r;
    while (c.Next(&r, &e)) out[std::string(r.key.View())] = std::string(r.val.View());
    return out;
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

std::vector<CrashOp> CrashSet(unsigned seed, int k, int minOps, int moreOps) {
    // Seeding from seed and k alone makes set k the same in the writer and in the checking parent,
    // and lets either build it without the sets before it. With the default arguments n is 40 to
    // 119.
    std::mt19937 rng(seed * 7919u + (unsigned)k);
    std::vector<CrashOp> ops;
    int n = minOps + (int)(rng() % (unsigned)moreOps);
    for (int i = 0; i < n; i++) {
        CrashOp o;
        o.table = i < 2 ? i : (int)(rng() % 2);
        o.del = i >= 2 && rng() % 4 == 0;
        o.key = "//depot/main/" + std::to_string(rng() % 300) + "/file" + std::to_string(rng() % 5);
        o.num = (int)(rng() % 3);
        // About one value in twenty has 12000 to 20999 bytes, the others 0 to 2499. The letter
        // comes from k, b for set 1 and c for set 2, so a non-empty value differs from the one the
        // set before it wrote.
        int len = rng() % 20 == 0 ? 12000 + (int)(rng() % 9000) : (int)(rng() % 2500);
        o.val = std::string((size_t)len, (char)('a' + k % 26));
        ops.push_back(o);
    }
    return ops;
}

static std::string MixedKey(const std::string &k, int num) { return k + "#" + std::to_string(num); }

// Deletes take random keys and often name an absent row, for which erase does nothing. A put
// replaces the value, so the last change to a key wins.
void ApplyOp(Model *m, const CrashOp &o) {
    std::string k = o.table == 0 ? MixedKey(o.key, o.num) : o.key;
    if (o.del) m[o.table].erase(k);
    else m[o.table][k] = o.val;
}

void ReadTables(DbEnv &env, Model *out, DbLockSet::Mode mode) {
    // Both tables are asked for before the one Lock call, so the two maps show the tables under
    // the same lock. Rows are added to out, which the caller passes in empty; a failed ASSERT
    // returns from this function only.
    DbLockSet ls(&env);
    DbTable *m = ls.GetDb(0, mode);
    DbTable *p = ls.GetDb(1, mode);
    Error e;
    ASSERT_TRUE(ls.Lock(&e, 2));
    DbCursor c0(m);
    c0.Position(nullptr);
    MixedRow mr;
    while (c0.Next(&mr, &e)) out[0][MixedKey(std::string(mr.name.View()), mr.num)] = std::string(mr.val.View());
    DbCursor c1(p);
    c1.Position(nullptr);
    PlainRow pr;
    while (c1.Next(&pr, &e)) out[1][std::string(pr.key.View())] = std::string(pr.val.View());
    ASSERT_FALSE(e.Test());
}

void ApplyToTables(DbTable *const t[2], const CrashOp &o, Error *e) {
    if (o.table == 0) {
        MixedRow r;
        r.name.Set(o.key.c_str());
        r.num = o.num;
        r.val.Set(o.val.c_str());
        if (o.del) t[0]->Delete(&r, e);
        else t[0]->Put(&r, e);
    } else {
        PlainRow r;
        r.key.Set(o.key.c_str());
        r.val.Set(o.val.c_str());
        if (o.del) t[1]->Delete(&r, e);
        else t[1]->Put(&r, e);
    }
}

int MendFromJournal(const TestTables &tt, const std::string &root, Error *e, BTFiles *files) {
    DbEnv env(tt.list, root.c_str());
    if (files) env.SetFiles(files);
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(StrRef((root + "/journal").c_str()));
    in.Open(0, e);
    if (e->Test()) return 0;
    return env.MendUnfinished(&in, nullptr, e);
}

namespace {

// The writer: its tables' pages through the page-file double (no faults
// set: it only passes them on), its journal the live journal file.
[[noreturn]] void CrashChild(const TestTables &tt, const std::string &root, unsigned seed, int wfd) {
    BTFaultFiles files;
    DbEnv env(tt.list, root.c_str());
    env.SetFiles(&files);
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(StrRef((root + "/journal").c_str()));
    Error je;
    j.Open(1, &je);
    // _exit and not exit: a forked child must not run the test process's exit handlers or flush
    // its copied output buffers. The codes 3 to 6 tell which step failed.
    if (je.Test()) _exit(6);
    env.SetJournal(&j);
    for (int k = 1;; k++) {
        DbLockSet ls(&env);
        DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
        Error e;
        if (!ls.Lock(&e, 2)) _exit(3);
        auto ops = CrashSet(seed, k);
        for (size_t i = 0; i < ops.size(); i++) {
            ApplyToTables(t, ops[i], &e);
            if (e.Test()) _exit(4);
            if (i == 1) {
                // Both tables are changing now.
                std::string m = "I" + std::to_string(k) + "\n";
                if (write(wfd, m.data(), m.size()) < 0) _exit(5);
            }
        }
        // The set is released before R is written. The other order could report a set that the
        // kill then kept out of the tables; this way a kill between the two leaves a set present
        // but unreported, which the parent allows for.
        ls.UnlockAll();
        std::string m = "R" + std::to_string(k) + "\n";
        if (write(wfd, m.data(), m.size()) < 0) _exit(5);
    }
}

}   // namespace

void KillNineRounds(int rounds, unsigned seed) {
    TestTables tt;
    std::mt19937 rng(seed);
    int unclean = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        unsigned s = seed + (unsigned)round;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t c = fork();
        if (c == 0) {
            close(fds[0]);
            CrashChild(tt, dir.dir, s, fds[1]);
        }
        // While the parent held the write end, read would never see the end of the pipe, and the
        // loop that drains it after the kill would hang.
        close(fds[1]);
        // Once the writer is at work (however slow the machine), a random
        // while later, the kill.
        std::string msgs;
        char buf[4096];
        ssize_t n;
        while (msgs.find('I') == std::string::npos && (n = read(fds[0], buf, sizeof(buf))) > 0)
            msgs.append(buf, (size_t)n);
        usleep(rng() % 250000);
        kill(c, SIGKILL);
        int st;
        waitpid(c, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "writer exited " << WEXITSTATUS(st);
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) msgs.append(buf, (size_t)n);
        close(fds[0]);
        int released = 0, inside = 0;
        std::istringstream in(msgs);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            // Later lines overwrite earlier ones: I1, R1, I2 give released 1 and inside 2, a kill
            // during set 2.
            int k = atoi(line.c_str() + 1);
            (line[0] == 'R' ? released : inside) = k;
        }
        // Model states after the released sets and the next one.
        Model before[2], after[2];
        for (int k = 1; k <= released; k++)
            for (auto &o : CrashSet(s, k)) ApplyOp(before, o);
        after[0] = before[0];
        after[1] = before[1];
        for (auto &o : CrashSet(s, released + 1)) ApplyOp(after, o);

        DbEnv env(tt.list, dir.dir.c_str());
        Model got[2];
        ReadTables(env, got);
        StrBuf validate;
        Error e;
        env.Validate(nullptr, validate, &e);
        bool crashed = strstr(validate.Text(), "possible server crash") != nullptr;
        unclean += crashed;
        // Each table is judged alone here, so one may be at before and the other at after; the two
        // have to agree only once they are mended.
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE("table " + std::to_string(t));
            DbTable *tab = env.GetTable(t, &e);
            StrBuf report;
            {
                DbLockSet ls(&env);
                ls.GetDb(t, DbLockSet::READ);
                ASSERT_TRUE(ls.Lock(&e, 2));
                EXPECT_EQ(tab->VerifyFile(report, &e), 0) << report.Text();
            }
            // Every released change is there; the next set is all or nothing.
            bool isBefore = got[t] == before[t], isAfter = got[t] == after[t];
            EXPECT_TRUE(isBefore || isAfter) << "released " << released << " rows " << got[t].size();
            // A set that had started and did not reach the table shows.
            if (inside == released + 1 && isBefore && !isAfter) { EXPECT_GT(tab->UnlockCount(), 0u); }
        }
        // The journal holds every change the tables hold: replayed into an
        // empty root it gives, per table, a state at or after the table's.
        std::ifstream jf(dir.Path("journal"), std::ios::binary);
        std::string jtext((std::istreambuf_iterator<char>(jf)), std::istreambuf_iterator<char>());
        TempDir fresh;
        DbEnv renv(tt.list, fresh.dir.c_str());
        StrBuf jt(jtext);
        DbJournalStrPtr jin(jt);
        Error re;
        renv.Replay(&jin, DbEnv::RF_UPFRONT, 1, nullptr, nullptr, nullptr, nullptr, &re);   // a torn tail may end it
        Model replayed[2];
        ReadTables(renv, replayed);
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE("journal of table " + std::to_string(t));
            // Op prefixes from the table's state to the end of the next set.
            Model m[2] = {before[0], before[1]};
            // The journal may run ahead of a table but not lag behind it. With released at 3, m
            // starts after set 3 and takes the changes of sets 4 and 5 one at a time; a match with
            // the replayed state counts only from the point where m has matched the table.
            bool ok = false, reached = got[t] == before[t];
            if (reached && replayed[t] == m[t]) ok = true;
            auto next = CrashSet(s, released + 1);
            auto next2 = CrashSet(s, released + 2);
            next.insert(next.end(), next2.begin(), next2.end());
            for (auto &o : next) {
                ApplyOp(m, o);
                if (!reached && m[t] == got[t]) reached = true;
                if (reached && replayed[t] == m[t]) {
                    ok = true;
                    break;
                }
            }
            EXPECT_TRUE(ok) << "replayed rows " << replayed[t].size() << " table rows " << got[t].size();
        }
        // After the start-up mend both tables hold the same lock sets, the
        // ones the journal holds whole.
        Error me;
        MendFromJournal(tt, dir.dir, &me);
        ASSERT_FALSE(me.Test()) << ErrorText(me);
        DbEnv menv(tt.list, dir.dir.c_str());
        Model mended[2];
        ReadTables(menv, mended);
        bool allBefore = mended[0] == before[0] && mended[1] == before[1];
        bool allAfter = mended[0] == after[0] && mended[1] == after[1];
        EXPECT_TRUE(allBefore || allAfter)
            << "released " << released << ", rows " << mended[0].size() << "+" << mended[1].size();
        EXPECT_EQ(mended[0], replayed[0]);
        EXPECT_EQ(mended[1], replayed[1]);
    }
    // Most kills land inside a lock set; each one that stopped a change
    // before it reached its table was checked above.
    printf("%d of %d kills left an unclean close\n", unclean, rounds);
}

bool TableHolder::Start(const TestTables &tt, const std::string &root, int table, DbLockMode mode) {
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid = fork();
    if (pid == 0) {
        DbEnv env(tt.list, root.c_str());
        DbLockSet ls(&env);
        ls.GetDb(table, mode);
        Error e;
        if (!ls.Lock(&e, 2)) _exit(2);
        char c = 'x';
        // The byte on ready tells the parent that the lock is held; the read on go then keeps the
        // process, and with it the lock, alive until Release. _exit runs no destructors, so the
        // lock ends with the process.
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    char c;
    return pid > 0 && read(ready[0], &c, 1) == 1;
}

bool TableHolder::Release() {
    if (pid <= 0) return false;
    bool told = write(go[1], "x", 1) == 1;
    int st = 0;
    bool ended = waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    pid = -1;
    return told && ended;
}

TableHolder::~TableHolder() {
    if (pid > 0) Release();
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        if (fd >= 0) close(fd);
}

void StopAtSecondLockCheck::CheckLimit(int kind, int64_t, Error *e) {
    if (kind == LockTime && ++checks == 2) e->Set(E_FAILED, "Command terminated.");
}

void ExpectLockWaitStopped(DbEnv &env, int table) {
    // The table has to be held already in a mode that blocks readers, or Lock succeeds and the
    // test fails. checks staying at 2 shows that the wait ended at the failed look without asking
    // again.
    StopAtSecondLockCheck ka;
    DbLockSet ls(&env, &ka);
    ls.GetDb(table, DbLockSet::READ);
    Error e;
    EXPECT_FALSE(ls.Lock(&e, 2));
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(ka.checks, 2);
}
