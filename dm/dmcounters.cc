// Counters (db.counters), keys (db.nameval) and the replica state file.
#include <cstdlib>
#include <memory>

#include "db/env.h"
#include "db/journalpos.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcounterstep.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "sys/filesys.h"

namespace {

// The db.config server name under which the counters in configCounters are kept.
const StrRef anyServer("any");

// SCompare returns 0 for equal names. n must be the true length of list: the callers pass 5 and 8
// as literals, which have to change together with the arrays below.
bool InList(const StrPtr &name, const char *const *list, int n) {
    for (int i = 0; i < n; i++)
        if (!StrPtr::SCompare(name, StrRef(list[i]))) return true;
    return false;
}

// Counters that live in db.config: GetCounter, SetCounter and DelCounter hand these over to
// GetConfig, SetConfig and UnsetConfig. They count as protected too.
const char *const configCounters[] = {"minClient", "minClientMessage", "monitor", "security", "unicode"};
const char *const protectedCounters[] = {"change", "job",     "journal",         "tangent",
                                         "traits", "upgrade", "maxCommitChange", "masterGenNumber"};

// A value that does not fit a positive 32-bit counter.
bool OutOfRange(const StrPtr &v) {
    // Read as 64 bits so that a value too large is seen and not wrapped: 2147483647 passes,
    // 2147483648 and -1 do not.
    int64_t n = v.Atoi64();
    return n < 0 || n > 2147483647;
}

}   // namespace

int Dm::IsConfigCounter(const StrPtr &name) { return InList(name, configCounters, 5); }

int Dm::IsProtectedCounter(const StrPtr &name) { return InList(name, protectedCounters, 8) || IsConfigCounter(name); }

// keyFlag selects db.nameval instead of db.counters and also turns off the special names, so a key
// called "security" is an ordinary key. A missing row gives "0"; on an error value is left alone.
void Dm::GetCounter(const StrPtr &name, StrBuf &value, int keyFlag, Error *e) {
    if (!keyFlag && IsConfigCounter(name)) {
        GetConfig(anyServer, name, value, 1, e);
        return;
    }
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(keyFlag ? TBL_NAMEVAL : TBL_COUNTERS, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    row.COname.Set(name);
    DmvValidateName(row.COname, VN_BLANK_TO_UNDERSCORE, e);
    if (e->Test()) return;
    // Get also returns 0 when the read fails, so the "0" set here is passed on only after the
    // error test that follows.
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (!e->Test()) value.Set(row.COvalue);
}

// Returns 0 on failure as well as for a missing counter; only e tells them apart.
int Dm::GetCounterInt(const StrPtr &name, int keyFlag, Error *e) {
    StrBuf v;
    GetCounter(name, v, keyFlag, e);
    return e->Test() ? 0 : v.Atoi();
}

// Checks come first, then the write to db.config, db.nameval or db.counters. oldValue and compare
// have the same two uses as in SetConfig, which gets them unchanged for a config counter.
void Dm::SetCounter(const StrPtr &name, const StrPtr &value, StrBuf *oldValue, int compare, int force, int keyFlag,
                    Error *e) {
    // stored is the table key; name stays as typed for the messages.
    StrBuf stored(name);
    DmvValidateName(stored, VN_BLANK_TO_UNDERSCORE, e);
    if (e->Test()) return;
    if (memchr(value.Text(), 0, (size_t)value.Length())) {
        e->Set(MsgVocab::IdEmbeddedNul) << name;
        return;
    }

    // The value is judged before force is looked at, so force lifts only the DangerousCounter
    // refusal. For "change", "12" needs force, while "-5" and "abc" are refused even with it.
    // "minClientMessage" is the one protected counter that may hold plain text.
    if (!keyFlag && IsProtectedCounter(stored)) {
        if (OutOfRange(value)) {
            e->Set(MsgDm::NegativeCounter) << name;
        } else if (value.IsNumeric() || !StrPtr::SCompare(name, StrRef("minClientMessage"))) {
            if (!force) e->Set(MsgDm::DangerousCounter) << name;
        } else {
            e->Set(MsgDm::NonNumericCounter) << name;
        }
        if (e->Test()) { return; }
    }
    if (!keyFlag && IsConfigCounter(name)) {
        SetConfig(anyServer, name, value, oldValue, compare, e);
        return;
    }

    DbLockSet ls(env);
    DbTable *t = ls.GetDb(keyFlag ? TBL_NAMEVAL : TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    // The comparison and the write share one write lock, so no other command can change the value
    // between them.
    if (oldValue) {
        row.COname.Set(stored);
        int found = t->Get(&row, e);
        if (e->Test()) return;
        if (compare) {
            StrBuf current(found ? StrRef(row.COvalue) : StrRef("unset"));
            if (current != *oldValue) {
                e->Set(MsgDm::NewValueNotSet) << name << current;
                return;
            }
        } else {
            oldValue->Set(found ? StrRef(row.COvalue) : StrRef("0"));
        }
    }
    row.COname.Set(stored);
    row.COvalue.Set(value);
    t->Put(&row, e);
}

void Dm::SetCounterInt(const StrPtr &name, int value, int force, int keyFlag, Error *e) {
    StrNum v(value);
    SetCounter(name, v, nullptr, 0, force, keyFlag, e);
}

// A protected counter needs force; a key never does. keyMessages only chooses whether a missing
// row is reported as a key or as a counter.
void Dm::DelCounter(const StrPtr &name, int force, int keyFlag, int keyMessages, Error *e) {
    StrBuf stored(name);
    DmvValidateName(stored, VN_BLANK_TO_UNDERSCORE, e);
    if (e->Test()) return;
    if (!keyFlag && IsProtectedCounter(stored) && !force) {
        e->Set(MsgDm::DangerousCounter) << name;
        return;
    }
    if (!keyFlag && IsConfigCounter(name)) {
        UnsetConfig(anyServer, name, e);
        // UnsetConfig speaks of configuration variables; the error is replaced so that the user
        // reads about the counter that was named.
        if (e->CheckId(MsgDm::NoSuchConfig)) {
            e->Clear();
            e->Set(MsgDm::NoSuchCounter) << name;
        }
        return;
    }
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(keyFlag ? TBL_NAMEVAL : TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    row.COname.Set(stored);
    // A result of 0 without an error means that no row was there to delete, and only that case
    // goes on to the messages below.
    if (t->Delete(&row, e) || e->Test()) return;
    if (keyMessages) e->Set(MsgDm::NoSuchKey) << name;
    else e->Set(MsgDm::NoSuchCounter) << name;
}

// With expected 0 this simply adds one. Otherwise, with 10 stored: expected 10 returns 10 and
// writes nothing, expected 12 is a sequence error, and expected 8 stores and returns 11. A result
// of 0 means failure. name is not validated here, so it must already be in its stored form.
int Dm::NextCounter(const StrPtr &name, int expected, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrCounter row;
    row.COname.Set(name);
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (e->Test()) return 0;
    int64_t current = row.COvalue.Atoi64();
    if (expected) {
        if (current == expected) return expected;
        if (current < expected) {
            e->Set(MsgDm::SequenceError) << current << expected;
            return 0;
        }
    }
    // Added in 64 bits, so going past 2147483647 is caught instead of wrapping to a negative
    // number.
    int64_t next = current + 1;
    if (next < 0 || next > 2147483647) {
        e->Set(MsgDm::NegativeCounter) << name;
        return 0;
    }
    row.COname.Set(name);
    row.COvalue.Set(next);
    t->Put(&row, e);
    return e->Test() ? 0 : (int)next;
}

// Passes the counter's current value to Verify under a read lock, so the counter itself does not
// change. A missing row is passed as "0".
void Dm::JournalCounter(const StrPtr &name, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    row.COname.Set(name);
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (e->Test()) return;
    row.COname.Set(name);
    t->Verify(&row, e);
}

void Dm::SetMaxCommitChange(int change, Error *e) {
    // Submits finish their commits in any order: the committed-change
    // snapshot only ever rises, or a lockless read would lose the newest
    // submitted changes until the next one.
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    RaiseMaxCommitChange(t, change, e);
}

// The caller must hold the write lock on counters, since the read and the write have to be one
// step. With 105 stored, a change of 103 writes nothing and 107 replaces it; a missing row is
// created.
void Dm::RaiseMaxCommitChange(DbTable *counters, int change, Error *e) {
    DmrCounter row;
    row.COname.Set("maxCommitChange");
    if (counters->Get(&row, e) && row.COvalue.Atoi() >= change) return;
    if (e->Test()) return;
    row.COvalue.Set(StrNum(change));
    counters->Put(&row, e);
}

// Normally answered by the first, PEEK look. Only when "maxCommitChange" has no row is the write
// lock taken and the row created.
void Dm::GetMaxCommitChange(int &change, Error *e) {
    {
        // This lock set ends with the inner block, before the write lock on the same table is
        // asked for.
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::PEEK);
        if (!ls.Lock(e)) return;
        DmrCounter row;
        row.COname.Set("maxCommitChange");
        if (t->Get(&row, e)) {
            change = row.COvalue.Atoi();
            return;
        }
        if (e->Test()) return;
    }
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    // Another command may have stored it since the look above: keep that
    // value rather than lower it to "change".
    row.COname.Set("maxCommitChange");
    if (t->Get(&row, e)) {
        change = row.COvalue.Atoi();
        return;
    }
    if (e->Test()) return;
    // Seeds the snapshot from "change": the row is read under that key, renamed and written back
    // with the same value, so a "change" of 42 stores 42.
    row.COname.Set("change");
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (e->Test()) return;
    change = row.COvalue.Atoi();
    row.COname.Set("maxCommitChange");
    t->Put(&row, e);
}

void Dm::StateFileName(StrBuf &out, int journalCopy) const {
    if (stateFile) out.Set(*stateFile);
    else out.Clear();
    if (journalCopy) out.Append("jcopy");
}

// One line: journal number, "/", 64-bit byte offset, newline.
void Dm::WriteStateFile(int journalNumber, int64_t offset, int journalCopy, Error *e) {
    // Any error the caller already had in e is dropped here, so the position is written regardless
    // of it.
    e->Clear();
    StrBuf name;
    StateFileName(name, journalCopy);
    JournalPos pos(journalNumber, offset);
    const StrPtr &text = pos.Text();

    std::unique_ptr<FileSys> target(FileSys::Create(FST_TEXT));
    target->Set(name);
    std::unique_ptr<FileSys> temp(FileSys::Create(FST_TEXT));
    temp->MakeLocalTemp(name);
    temp->Open(FOM_WRITE, e);
    if (e->Test()) return;
    temp->Write(text.Text(), text.Length(), e);
    // The new position is on disk before it replaces the old one: a crash
    // leaves one whole position or the other, never a torn one.
    if (!e->Test()) temp->Fsync(e);
    // Close gets its own error object: the file is closed even after a failed write, and the
    // earlier error is not overwritten. A failed close still prevents the rename.
    Error ce;
    temp->Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (e->Test()) return;
    temp->Rename(target.get(), e);
    if (e->Test()) return;

    // Set by ReadStateFile when the position came from the counters. "sequence" goes only after
    // the new file is in place, so the position is always held somewhere. A failed delete is
    // ignored, as the state itself is already written.
    if (removeSequence) {
        removeSequence = 0;
        DelCounter(StrRef("sequence"), 1, 0, 0, e);
        e->Clear();
    }
}

// A missing or unreadable file is not an error: the open and read errors are cleared and the
// counters are used instead. What remains in e afterwards comes from reading the counters.
void Dm::ReadStateFile(int &journalNumber, int64_t &offset, int64_t *modTime, int journalCopy, Error *e) {
    e->Clear();
    StrBuf name;
    StateFileName(name, journalCopy);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(name);
    if (modTime) *modTime = f->StatModTime();

    StrBuf line;
    bool haveLine = false;
    f->Open(FOM_READ, e);
    if (!e->Test()) {
        haveLine = f->ReadLine(&line, e) != 0 && !e->Test();
        Error ce;
        f->Close(&ce);
    }
    e->Clear();
    JournalPos pos;
    if (haveLine && pos.Parse(line)) {
        journalNumber = pos.Journal();
        offset = pos.Offset();
        return;
    }

    // No usable file: the older form kept the position in two counters.
    journalNumber = GetCounterInt(StrRef("journal"), 0, e);
    // Fetched as text and converted with Atoi64, because a byte offset can be larger than the int
    // that GetCounterInt returns.
    StrBuf seq;
    GetCounter(StrRef("sequence"), seq, 0, e);
    offset = e->Test() ? 0 : seq.Atoi64();
    removeSequence = 1;
}

namespace {

// One sign is allowed, and at least one digit must follow: "-5" and "+7" are numeric; "", "-" and
// "1.5" are not.
bool Numeric(const StrPtr &v) {
    const char *p = v.Text();
    if (*p == '-' || *p == '+') p++;
    if (!*p) return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}   // namespace

// Done is also returned when a lock, read or write fails, so the caller has to test e before using
// next. NotNumeric and TooLarge leave e without an error and the row unchanged, with old already
// filled in.
DmCounterStep DmIncrementCounter(Dm *dm, const StrPtr &name, int keys, StrBuf &old, StrBuf &next, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(keys ? TBL_NAMEVAL : TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return DmCounterStep::Done;
    DmrCounter row;
    row.COname.Set(name);
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (e->Test()) return DmCounterStep::Done;
    old.Set(row.COvalue);
    if (!Numeric(old)) return DmCounterStep::NotNumeric;
    int64_t n = old.Atoi64() + 1;
    // The limit holds for protected counters only: one at 2147483647 gives TooLarge, while keys
    // and other counters may go beyond it.
    if (!keys && Dm::IsProtectedCounter(name) && n > 2147483647) return DmCounterStep::TooLarge;
    next.Set(StrNum(n));
    row.COname.Set(name);
    row.COvalue.Set(next);
    t->Put(&row, e);
    return DmCounterStep::Done;
}
