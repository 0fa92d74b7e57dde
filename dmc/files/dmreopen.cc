/*
 * Works out in two phases what reopening does to the opened files of one argument. Inside the lock
 * set's scope the constructor copies the workspace's opened rows and their lock rows into a local
 * vector; after it, each row's next state is computed from work, with a flag in changes for each
 * difference. The vector moves into results as the last step, so an early return leaves results
 * empty. NextResult then hands out the rows, and Message words each from next and changes.
 */
#include "dmc/files/dmreopen.h"

#include <algorithm>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/msgdmlock.h"
#include "dmc/files/msgdmrevert.h"
#include "schema/dmvwords.h"
#include "schema/vocabfiletype.h"
#include "support/charset.h"

namespace {

constexpr int TypeExclusive = 0x40;
constexpr int KindMask = 0x10d0000;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Compares the whole masked kind, not single bits: 0x80040 masks to 0x80000 and matches, while
// 0x90000 stays 0x90000 and does not.
bool CarriesCharset(int type) {
    const int kind = type & KindMask;
    return kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000;
}

// The character set number sits in bits 24 to 30 of the status: 0x05000003 gives 5. The mask after
// the shift also drops whatever bit 31 shifted in.
int CharsetOf(const DmrWorking &w) { return (w.WOstatus >> 24) & 0x7f; }

StrBuf ChangeText(int change) {
    StrBuf out;
    if (change) out << "change " << change;
    else out << "default change";
    return out;
}

}   // namespace

DmReopenData::DmReopenData(DmFileArgs *args, int changeGiven, int change, int fileType, int charset, int typeMerge,
                           Error *e) {
    Dm *dm = args->GetDm();
    DmCaller *caller = args->Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    DmServices *services = args->Services();
    const bool coordinateExclusive =
        services && (services->ServerServices() & (DmServices::SVC_LOCAL_OPENS | DmServices::SVC_DISTRIBUTED_MASTER));

    std::vector<DmpReopen> rows;
    {
        DbLockSet ls(dm->Env());
        std::unique_ptr<DbPipe> wp(DmOpenWorkingPipe(ls, *args, 2, 0));
        DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrWorking w;
        while (wp->Fetch(&w, e)) {
            if (Same(w.WOclient, client)) {
                DmpReopen r;
                r.work = std::move(w);
                rows.push_back(std::move(r));
            }
            w = DmrWorking();
        }
        if (e->Test()) return;
        std::stable_sort(rows.begin(), rows.end(), [](const DmpReopen &a, const DmpReopen &b) {
            return StrPtr::SCompare(a.work.WOdfile, b.work.WOdfile) < 0;
        });
        // Each file's own lock row: the key is the depot file and the
        // workspace, so another workspace's row never stands in for it.
        for (DmpReopen &r : rows) {
            r.locks.LOdfile.Set(r.work.WOdfile);
            r.locks.LOclient.Set(r.work.WOclient);
            // A lock row that is merely absent sets no error of its own, so the out-of-sync error
            // is added here; a read error stays as it is.
            if (!lt->Get(&r.locks, e)) {
                if (!e->Test()) e->Set(MsgDmRevert::OutOfSync);
                return;
            }
        }
    }

    for (DmpReopen &r : rows) {
        const DmrWorking &w = r.work;
        r.next = w;
        int type = w.WOtype;
        if (fileType != 0xffff) DmvFileType::Merge(type, fileType, typeMerge != 0);
        // changeGiven is needed beside the number, since 0 is itself a valid target, the default
        // changelist.
        if (changeGiven && change != w.WOchange) {
            r.next.WOchange = change;
            r.changes |= DmpReopen::Change;
        }
        if (type != w.WOtype) {
            // The exclusive bit may not flip where either service bit is set. next keeps the old
            // type then, but the other changes of the row are still computed.
            if (coordinateExclusive && ((type ^ w.WOtype) & TypeExclusive)) {
                r.changes |= DmpReopen::Refused;
            } else {
                r.next.WOtype = type;
                r.changes |= DmpReopen::Type;
            }
        }
        // Judged by the new type, not the old: with charset 5 given and a type that carries none,
        // cs is 0 and a stored 5 is cleared. A negative charset skips the step.
        const int cs = charset < 0 ? -1 : CarriesCharset(r.next.WOtype) ? charset : 0;
        if (cs >= 0 && cs != CharsetOf(w)) {
            r.next.WOstatus = (w.WOstatus & ~(0x7f << 24)) | ((cs & 0x7f) << 24);
            r.changes |= DmpReopen::Charset;
        }
        if (!Same(w.WOuser, user)) {
            r.next.WOuser.Set(user);
            r.changes |= DmpReopen::User;
        }
    }
    results = std::move(rows);
}

int DmReopenData::Message(const DmpReopen &row, int typeFull, Error *msg) {
    const DmrWorking &n = row.next;
    const StrPtr &rev = FmtRevSpec(n.WOwrev);
    const StrRef none("");
    if (row.changes & DmpReopen::Refused) {
        msg->Set(MsgDmLock::CantChangeLockType) << n.WOdfile << rev;
        return row.changes;
    }
    if (row.changes & (DmpReopen::Change | DmpReopen::Type | DmpReopen::User)) {
        const StrBuf change = ChangeText(n.WOchange);
        msg->Set(MsgDmLock::Reopened) << n.WOdfile << FmtRevSpec(n.WOwrev)
                                      << (row.changes & DmpReopen::User ? (const StrPtr &)n.WOuser : none)
                                      << (row.changes & DmpReopen::Type ? DmvFileType::Fmt(n.WOtype, typeFull != 0)
                                                                        : (const StrPtr &)none)
                                      << (row.changes & DmpReopen::Change ? (const StrPtr &)change : none);
    }
    // Not an alternative to the message above: a row with both Change and Charset sets both.
    if (row.changes & DmpReopen::Charset) {
        const char *name = CharSetApi::Name(CharsetOf(n));
        msg->Set(MsgDmLock::ReopenedCharset) << n.WOdfile << FmtRevSpec(n.WOwrev) << StrRef(name ? name : "none");
    }
    if (!row.changes) msg->Set(MsgDmLock::NothingChanged) << n.WOdfile << rev << none << none << none;
    return row.changes;
}

// Refused and unchanged rows count as results too, so they suppress the warning. A failed
// constructor also leaves results empty, so its error has to be looked at first.
void DmReopenData::EmptyResult(const StrPtr &arg, Error *e) {
    if (!results.empty()) return;
    e->Set(MsgDmPipe::NotOpened) << arg;
}
