/*
 * Queues depot rows in memory, writes them under one lock set, and drains record pipes into text
 * lines that tests can compare. Rev, Label, Have and Integ add to revs or puts, and their rows
 * reach the tables at Flush. Arg turns an argument into a bundle, Revs opens a pipe from it, and
 * Rows locks, reads and deletes that pipe.
 */
#include "pipe_helper.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "db/env.h"
#include "db/lockset.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dbpipe.h"
#include "schema/schemas.h"
#include "support/tunables.h"

PipeFixture::PipeFixture() {
    AddDepot("depot");
    AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
    Protect({"write //..."});
    caller.user.USuser.Set("alice");
}

void PipeFixture::Rev(const char *file, int rev, DmAction action, int change, int date) {
    DmrRev r;
    DmTestRev(r, file, rev, action, change);
    r.REdate = date ? date : PipeDate(change);
    r.REtype = 0;
    revs.push_back(r);
}

void PipeFixture::Label(const char *label, const char *file, int rev) {
    DmrLabel l;
    l.LAname.Set(label);
    l.LAfile.Set(file);
    l.LArev = rev;
    Put(TBL_LABEL, l);
}

void PipeFixture::Have(const char *cfile, const char *dfile, int rev, int table) {
    DmrHave h = kit::HaveRow(cfile, dfile, rev);
    Put(table < 0 ? TBL_HAVE : table, h);
}

void PipeFixture::Integ(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev,
                        DmIntegHow how, int change) {
    DmrInteged i;
    i.INtfile.Set(target);
    i.INffile.Set(source);
    i.INsfrev = sfrev;
    i.INefrev = efrev;
    i.INstrev = strev;
    i.INetrev = etrev;
    i.INhow = how;
    i.INchange = change;
    Put(TBL_INTEGED, i);
}

void PipeFixture::Flush() {
    Error e;
    DbLockSet ls(dm->Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    std::map<int, DbTable *> others;
    // Tables are requested before Lock, and the map keeps one handle per table number however many
    // rows are queued for it.
    for (auto &p : puts) others[p.first] = ls.GetDb(p.first, DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    std::map<std::string, DmrRev> heads;
    for (const DmrRev &r : revs) {
        rev->Put(&r, &e);
        DmrRevCx x;
        DmrRevCx::SetFromRev(x, r);
        cx->Put(&x, &e);
        auto it = heads.find(r.REdfile.Text());
        // Revisions may be queued in any order: 1, 3, 2 leaves 3 as the head. Rows written by an
        // earlier Flush are not consulted.
        if (it == heads.end() || it->second.RErev < r.RErev) heads[r.REdfile.Text()] = r;
    }
    for (auto &h : heads) {
        DmrRev key;
        key.REdfile = h.second.REdfile;
        // An earlier Flush may have put this file's head in the other index, so both are cleared
        // before one gets the new row.
        hx->Delete(&key, &e);
        dx->Delete(&key, &e);
        (DmActionDeletes(h.second.REaction) ? dx : hx)->Put(&h.second, &e);
    }
    for (auto &p : puts) p.second(others[p.first], &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    revs.clear();
    puts.clear();
}

std::unique_ptr<DmFileArgs> PipeFixture::Arg(const char *arg, int syntax, DmRight permission) {
    if (!services) Start("ws", "/home/ws");
    Error e;
    auto b = Bundle(permission, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // ASSERT macros need a void function, so EXPECT records the failure and the return is made by
    // hand.
    if (e.Test()) return nullptr;
    StrRef text(arg);
    b->SetArg(&text, syntax, &e);
    EXPECT_FALSE(e.Test()) << arg << ": " << ErrorText(e);
    if (e.Test()) return nullptr;
    return b;
}

std::vector<std::string> PipeFixture::Rows(DbLockSet &ls, DbPipe *p, bool full, std::string *reason, const char *arg) {
    std::vector<std::string> out;
    Error e;
    if (!ls.Lock(&e)) {
        ADD_FAILURE() << ErrorText(e);
        // The pipe is owned here from the call on, even when locking fails.
        delete p;
        return out;
    }
    const DbRecord &layout = *p->Layout();
    // Without full the row is cast to DmrRev, so a pipe with another layout must be read with full
    // set.
    void *row = layout.NewRecord();
    while (p->Fetch(row, &e)) out.push_back(full ? RowText(layout, row) : RevText(*(const DmrRev *)row));
    layout.FreeRecord(row);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // The reason is asked of the pipe, so this comes before the delete.
    if (reason) *reason = ReasonText(p->Reason(0), arg);
    delete p;
    return out;
}

std::vector<std::string> PipeFixture::Revs(const char *arg, int kind, int flags, std::string *reason, int syntax) {
    auto b = Arg(arg, syntax);
    if (!b) return {};
    DbLockSet ls(dm->Env(), &caller);
    // The pipe is opened before Rows takes the locks. Flags come before kind here, the reverse of
    // this method's own parameters.
    DbPipe *p = DmOpenAccessPipe(ls, *b, *b, b->ArgLimit(), flags, kind);
    return Rows(ls, p, false, reason, arg);
}

// Change 3 gives 1700259200. In a 32-bit int the sum holds up to change 5179.
int PipeDate(int change) { return 1700000000 + change * 86400; }

std::string PipeDateText(int change, int offset) {
    time_t t = PipeDate(change) + offset;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y/%m/%d:%H:%M:%S", &tm);
    return buf;
}

PipeTunable::PipeTunable(int r, const char *value) : row(r), old(Tunables::Get(r)) {
    Tunables::SetValue(row, StrRef(value));
}

PipeTunable::~PipeTunable() { Tunables::SetValue(row, StrRef(std::to_string(old).c_str())); }

// Takes no locks itself, unlike Rows. With withRev the row is cast to DmrRev, so the layout must
// be that of a revision.
std::vector<std::string> PipeColumns(DbPipe *p, const std::vector<const char *> &cols, bool withRev) {
    std::vector<std::string> out;
    Error e;
    const DbRecord &l = *p->Layout();
    void *row = l.NewRecord();
    while (p->Fetch(row, &e)) {
        std::string line = withRev ? RevText(*(const DmrRev *)row) : "";
        for (size_t i = 0; i < cols.size(); i++) {
            StrBuf t;
            l.FieldText(row, l.FindField(cols[i]), t);
            line += (i || withRev ? " " : "") + std::string(t.Text());
        }
        out.push_back(line);
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // The layout reference came from the pipe, so the row is freed before the pipe is deleted.
    l.FreeRecord(row);
    delete p;
    return out;
}

std::string RevText(const DmrRev &r) { return std::string(r.REdfile.Text()) + "#" + std::to_string(r.RErev); }

std::string RowText(const DbRecord &layout, const void *row) {
    std::string line;
    for (int i = 0; i < layout.Count(); i++) {
        StrBuf f;
        layout.FieldText(row, i, f);
        if (i) line += " ";
        line += f.Text();
    }
    return line;
}

std::string ReasonText(const ErrorId *reason, const char *arg) {
    if (!reason) return "";
    Error e;
    e.Set(*reason) << arg;
    return ErrorText(e);
}
