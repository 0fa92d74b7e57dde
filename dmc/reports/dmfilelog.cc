/*
 * Collects the revision history of the files of an argument, with the integration records of each
 * revision, and hands it out row by row. The constructor does all the collecting: it picks the
 * starting files, then Walk lists each one and goes on to the file it came from as the options
 * allow. The results lie in three flat vectors, where a file holds an index range of revisions and
 * a revision an index range of records. NextFile, NextRev and NextInteg then step through these
 * ranges, outer before inner. NextRev leaves the description in desc, where FormatRev finds it.
 */
#include "dmc/reports/dmfilelog.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/integ/dmhow.h"
#include "dmc/reports/dmfilelogmsg.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"

namespace {

// Lock and Unlock must name the same entity, or the client's lock would stay held after the have
// rows are read.
const StrRef kClientEntity("clientEntity");

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// At most n bytes of text, not cutting a UTF-8 character.
void CutText(const StrPtr &text, int n, StrBuf &out) {
    // A cut moves back while the first byte left out is a continuation byte. With n 250 and a
    // three-byte character at bytes 249 to 251, text[250] is a continuation byte, so len drops to
    // 249 and the whole character goes.
    int len = text.Length();
    if (len > n) {
        len = n;
        while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80) len--;
    }
    out.Set(StrRef(text.Text(), len));
}

}   // namespace

// State of the walk, alive only inside the constructor, whose lock set supplies the tables. revtx
// and integtx stay null unless RevtxMap() gives a map, so code using them must test for null.
struct DmFilelogData::Tables {
    DbTable *rev = nullptr, *revtx = nullptr, *revcx = nullptr, *integed = nullptr, *integtx = nullptr,
            *change = nullptr, *desc = nullptr;
    // The argument's revisions within its limits, per file, newest first.
    std::map<std::string, std::vector<DmrRev>> named;
    // The (file, revision) each file of the chain being walked was
    // listed from.
    std::set<std::pair<std::string, int>> entered;
};

DmFilelogData::DmFilelogData(DmFileArgs &args, const DmFilelogQuery &query, Error *e) : q(query) {
    dm = args.GetDm();
    services = args.Services();
    counted = std::make_unique<DbArray>(*GetSchemas().rev, args.Caller());
    const bool clientSyntax = args.ClientSyntax() != 0;

    // The client's have rows, read as one set under its entity lock.
    std::vector<DmrHave> haves;
    if (clientSyntax && q.hasClient) {
        const StrPtr &client = args.Caller()->ClientName();
        if (q.locks) {
            q.locks->Lock(kClientEntity, client, 0, e);
            if (e->Test()) return;
        }
        {
            // The inner block ends this lock set before the entity lock is given back.
            DbLockSet ls(dm->Env(), args.Caller());
            std::unique_ptr<DbPipe> have(DmOpenHavePipe(ls, args, 0, 1));
            if (ls.Lock(e)) {
                DmrHave h;
                while (have->Fetch(&h, e)) {
                    haves.push_back(h);
                    h = DmrHave();
                }
            }
        }
        // Runs after a failed read too, and with an Error of its own, so that trouble in unlocking
        // does not overwrite what the read left in e.
        if (q.locks) {
            Error ue;
            q.locks->Unlock(kClientEntity, client, 0, &ue);
        }
        if (e->GetSeverity() > E_WARN) return;
        std::sort(haves.begin(), haves.end(),
                  [](const DmrHave &a, const DmrHave &b) { return StrPtr::SCompare(a.HAdfile, b.HAdfile) < 0; });
    }

    DbLockSet ls(dm->Env(), args.Caller());
    Tables t;
    t.rev = ls.GetDb(TBL_REV, DbLockSet::PEEK);
    t.revcx = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
    t.integed = ls.GetDb(TBL_INTEGED, DbLockSet::PEEK);
    t.change = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    t.desc = ls.GetDb(TBL_DESC, DbLockSet::PEEK);
    if (dm->RevtxMap()) {
        t.revtx = ls.GetDb(TBL_REVTX, DbLockSet::PEEK);
        t.integtx = ls.GetDb(TBL_INTEGTX, DbLockSet::PEEK);
    }
    ViewMap *map = clientSyntax ? args.LimitMap() : args.LimitLHS();
    const int flags = DMA_PEEK | (q.ignoreChangeView ? DMA_NO_CHANGEVIEW : 0);
    std::unique_ptr<DbPipe> revPipe(DmOpenAccessPipe(ls, args, args, map, flags, DMK_ALL));
    if (!ls.Lock(e)) return;

    DmrRev r;
    while (revPipe->Fetch(&r, e)) {
        t.named[r.REdfile.Text()].push_back(r);
        r = DmrRev();
    }
    if (e->GetSeverity() > E_WARN) return;
    reason = revPipe->Reason(0);
    // Highest revision first, so that front() is the newest one the limits allow and ListFile can
    // use the order as it is.
    for (auto &kv : t.named)
        std::sort(kv.second.begin(), kv.second.end(),
                  [](const DmrRev &a, const DmrRev &b) { return a.RErev > b.RErev; });

    // The file rows, each at the revision it is listed from.
    std::vector<DmpFilelog> todo;
    ViewMap *access = args.AccessMap();
    // A given change starts each of its files at the revision made by that change, not at the
    // newest. With revisions 5 to 1 named and the change at 3, ListFile shows 3, 2 and 1.
    if (q.changeGiven) {
        DmrRevCx key;
        key.RXchange = q.change;
        DbCursor cur(t.revcx);
        cur.Position(&key);
        DmrRevCx x;
        ViewMap *lhs = args.LimitLHS();
        while (cur.Next(&x, e) && x.RXchange == q.change) {
            if ((!lhs || lhs->Check(LHS, x.RXdfile)) && (!access || access->Check(LHS, x.RXdfile))) {
                DmpFilelog k;
                k.file.REdfile.Set(x.RXdfile);
                k.file.RErev = x.RXrev;
                // Get turns the two key fields into the full revision row; an entry without a row
                // in the revision table is left out.
                if (t.rev->Get(&k.file, e) > 0) todo.push_back(k);
            }
            x = DmrRevCx();
        }
        std::sort(todo.begin(), todo.end(), [](const DmpFilelog &a, const DmpFilelog &b) {
            return StrPtr::SCompare(a.file.REdfile, b.file.REdfile) < 0;
        });
    } else if (clientSyntax && q.hasClient) {
        // A have row only selects the file. The listing starts at the newest named revision,
        // whatever revision the client has.
        for (const DmrHave &h : haves) {
            auto it = t.named.find(h.HAdfile.Text());
            if (it == t.named.end() || it->second.empty()) continue;
            if (!todo.empty() && Same(todo.back().file.REdfile, h.HAdfile)) continue;
            DmpFilelog k;
            k.file = it->second.front();
            todo.push_back(k);
        }
        if (haves.empty()) reason = &MsgDmPipe::NotOnClient;
    } else {
        for (const auto &kv : t.named) {
            DmpFilelog k;
            k.file = kv.second.front();
            todo.push_back(k);
        }
    }
    if (e->GetSeverity() > E_WARN) return;
    for (DmpFilelog &k : todo) {
        Walk(args, t, k, e);
        if (e->GetSeverity() > E_WARN) break;
    }
    revPipe.reset();
}

DmFilelogData::~DmFilelogData() = default;

// One file and the files it came from, as far as the options follow.
void DmFilelogData::Walk(DmFileArgs &args, Tables &t, DmpFilelog &start, Error *e) {
    DmpFilelog k = start;
    bool ancestor = false;
    t.entered.clear();
    ViewMap *access = args.AccessMap();
    for (;;) {
        DmrInteged follow;
        bool held = ListFile(args, t, k, ancestor, follow, e);
        if (e->GetSeverity() > E_WARN || !held) return;
        if (access && !access->Check(LHS, follow.INffile)) return;
        // A chain that comes back to where it listed a file already
        // (damaged records) ends here.
        if (t.entered.count({follow.INffile.Text(), follow.INefrev})) return;
        // The source is listed from the last revision the record took. If revision 2 of a file was
        // branched, its history shows 2 and 1 even when it has a revision 5.
        k.file.REdfile.Set(follow.INffile);
        k.file.RErev = follow.INefrev;
        ancestor = true;
    }
}

// Appends one file with its revisions and records, and returns whether a source was found to list
// next; follow is to be used only then. Revisions and records both run newest first, so one pass
// matches them.
bool DmFilelogData::ListFile(DmFileArgs &args, Tables &t, DmpFilelog &k, bool ancestor, DmrInteged &follow, Error *e) {
    const std::string file = k.file.REdfile.Text();
    t.entered.insert({file, k.file.RErev});
    // The revisions from the row's down: the argument's within its
    // limits, a followed file's all.
    std::vector<DmrRev> list;
    if (!ancestor) {
        for (const DmrRev &r : t.named[file])
            if (r.RErev <= k.file.RErev) list.push_back(r);
    } else {
        for (DbTable *tab : {t.rev, t.revtx}) {
            if (!tab) continue;
            DmrRev key;
            key.REdfile.Set(k.file.REdfile);
            key.RErev = k.file.RErev;
            DbCursor cur(tab);
            cur.Position(&key);
            DmrRev r;
            while (cur.Next(&r, e) && Same(r.REdfile, k.file.REdfile)) {
                if (r.RErev <= k.file.RErev) list.push_back(r);
                r = DmrRev();
            }
            if (e->Test()) return false;
        }
        // Rows of two tables come together here, and the single pass over ins below needs them in
        // one descending order.
        std::sort(list.begin(), list.end(), [](const DmrRev &a, const DmrRev &b) { return a.RErev > b.RErev; });
    }
    std::vector<DmrInteged> ins;
    FileIntegs(args, t, k.file.REdfile, ins, e);
    if (e->Test()) return false;
    const bool remote = services && services->DepotType(k.file.REdfile) == 1;

    // Ranges are kept as indexes, not pointers, because the vectors grow during the walk and may
    // move in memory.
    k.revFirst = (int)revs.size();
    bool held = false;
    int appended = 0;
    size_t in = 0;
    for (const DmrRev &r : list) {
        DmpFilelogRev row;
        row.rev = r;
        row.remote = remote;
        // No change row is read for a remote file; a fixed word fills the user and client columns
        // instead.
        if (remote) {
            row.change.CHuser.Set("remote");
            row.change.CHclient.Set("remote");
        } else if (r.REchange) {
            row.change.CHchange = r.REchange;
            // A revision whose change row is missing ends the whole listing with an error rather
            // than showing up without its user.
            if (t.change->Get(&row.change, e) <= 0) {
                if (!e->Test()) e->Set(MsgDmFilelog::NoChange) << FmtChangeTitleLower(r.REchange);
                return false;
            }
            if (q.brief) {
                // Read during the walk, so that NextRev needs no lookup in brief mode. A missing
                // description row just leaves the text empty.
                DmrDesc d;
                d.DEkey = row.change.CHkey;
                if (t.desc->Get(&d, e) > 0) CutText(d.DEdesc, 250, row.brief);
                if (e->Test()) return false;
            }
        }
        row.integFirst = (int)integs.size();
        while (in < ins.size() && ins[in].INetrev > r.RErev) in++;
        // Records of revisions not listed have been passed over by now. With revisions 5 and 3 and
        // records for 5, 4 and 3, revision 5 takes the first; revision 3 then skips the one for 4
        // and takes the last.
        for (; in < ins.size() && ins[in].INetrev == r.RErev; in++) {
            const DmrInteged &i = ins[in];
            if (q.shortIntegs && DmHow::IsInto(i.INhow)) continue;
            integs.push_back(i);
            // A record from the file to itself is shown but not followed, except in content mode,
            // where a copy from another revision of the same file counts.
            if (!q.content && Same(i.INffile, i.INtfile)) continue;
            // The test of held lets the first such record win, which is the newest, as revisions
            // go downwards.
            if (!held && q.follow && (i.INhow == HowBranchFrom || i.INhow == HowAddFrom || i.INhow == HowBranchFrom2)) {
                follow = i;
                held = true;
                continue;
            }
            // Unlike a branch, a copy replaces a source already held.
            if (q.content && i.INhow == HowCopyFrom) {
                follow = i;
                held = true;
                continue;
            }
            if (q.omitMoved) continue;
            // A move also replaces a held branch or add source, and branch or add records met
            // later do not displace it.
            if (i.INhow == HowMovedFrom) {
                follow = i;
                held = true;
            }
        }
        row.integEnd = (int)integs.size();
        if (!counted->Put(&row.rev, e)) return false;
        revs.push_back(std::move(row));
        appended++;
        // The limit counts per file, not over the chain, since appended starts at 0 in each call;
        // a max of 0 sets no limit. With newClient, reaching it also drops the held source and so
        // ends the chain.
        if (q.max > 0 && appended == q.max) {
            if (q.newClient) held = false;
            break;
        }
        // In content mode the list stops at the revision where a source is held, and the walk goes
        // on there. With omitPromoted, a source row having bit 0x2 is dropped instead, and this
        // file's older revisions follow.
        if (q.content && held) {
            if (!q.omitPromoted) break;
            DmrRev src;
            src.REdfile.Set(follow.INffile);
            src.RErev = follow.INefrev;
            if (t.rev->Get(&src, e) > 0 && (src.REalazy & 0x2)) {
                held = false;
                continue;
            }
            if (e->Test()) return false;
            break;
        }
    }
    k.revEnd = (int)revs.size();
    files.push_back(k);
    return held;
}

// The integration records that end at the file's revisions (db.integtx's
// too for a task stream), those whose source the user may not read left
// out, the combined kinds split, newest target revision first.
void DmFilelogData::FileIntegs(DmFileArgs &args, Tables &t, const StrPtr &file, std::vector<DmrInteged> &out,
                               Error *e) {
    ViewMap *access = args.AccessMap();
    for (DbTable *tab : {t.integed, t.integtx}) {
        if (!tab) continue;
        DmrInteged key;
        key.INtfile.Set(file);
        DbCursor cur(tab);
        cur.Position(&key);
        DmrInteged i;
        while (cur.Next(&i, e) && Same(i.INtfile, file)) {
            if (!access || access->Check(LHS, i.INffile)) {
                // One combined record becomes two over the same revisions. The copy is made before
                // i.INhow is overwritten, as its own kind is derived from the combined value. Both
                // compare equal in the sort below, which is stable and so keeps the move first.
                if (i.INhow == HowMovedFromUndid || i.INhow == HowMovedIntoUndone) {
                    DmrInteged second = i;
                    i.INhow = i.INhow == HowMovedFromUndid ? HowMovedFrom : HowMovedInto;
                    second.INhow = second.INhow == HowMovedFromUndid ? HowUndid : HowUndoneBy;
                    out.push_back(i);
                    out.push_back(second);
                } else {
                    out.push_back(i);
                }
            }
            i = DmrInteged();
        }
        if (e->Test()) return;
    }
    // Descending target revision must stay the first key: ListFile moves through the records once
    // and cannot go back.
    std::stable_sort(out.begin(), out.end(), [](const DmrInteged &a, const DmrInteged &b) {
        if (a.INetrev != b.INetrev) return a.INetrev > b.INetrev;
        int c = StrPtr::SCompare(a.INffile, b.INffile);
        if (c) return c < 0;
        return a.INsfrev > b.INsfrev;
    });
}

// Resets the revision range, so a caller may leave the previous file's revisions unread.
const DmpFilelog *DmFilelogData::NextFile() {
    if (nextFile >= files.size()) return nullptr;
    const DmpFilelog &f = files[nextFile++];
    revNext = f.revFirst;
    revEnd = f.revEnd;
    return &f;
}

// Null means either the end of the file's revisions or a failed description lookup, so the caller
// has to check e as well.
const DmpFilelogRev *DmFilelogData::NextRev(Error *e) {
    if (revNext >= revEnd) return nullptr;
    const DmpFilelogRev &r = revs[(size_t)revNext++];
    integNext = r.integFirst;
    integEnd = r.integEnd;
    // The text in the change row spares a lookup when it fits and the long form is not wanted.
    // Remote revisions and those with change 0 have no change row, hence no key to look up.
    if (q.brief) {
        desc.Set(r.brief);
    } else if ((!q.longDesc && DescFits(r.change.CHdesc, 31)) || r.remote || !r.rev.REchange) {
        desc.Set(r.change.CHdesc);
    } else {
        DmrDesc d;
        d.DEkey = r.change.CHkey;
        if (dm->GetDesc(d, 1, e) <= 0 || e->Test()) {
            if (!e->Test()) e->Set(MsgDmFilelog::NoChange) << FmtChangeTitleLower(r.change.CHkey);
            return nullptr;
        }
        desc.Set(d.DEdesc);
    }
    return &r;
}

const DmrInteged *DmFilelogData::NextInteg() {
    if (integNext >= integEnd) return nullptr;
    return &integs[(size_t)integNext++];
}

void DmFilelogData::FormatFile(const DmpFilelog &f, Error *e) const { e->Set(MsgDmFilelog::File) << f.file.REdfile; }

// The description comes from desc and not from r, so r must be the row NextRev returned last.
void DmFilelogData::FormatRev(const DmpFilelogRev &r, int actionLevel, bool newTypes, Error *e) const {
    const StrPtr &date = q.showTime ? DmvFmtDate(r.rev.REdate) : DmvFmtDateDay(r.rev.REdate);
    StrBuf when(date);
    // With change 0 there is no change row behind the revision, so this message leaves out user,
    // client and description.
    if (!r.rev.REchange) {
        e->Set(MsgDmFilelog::DefaultRev) << FmtRevSpec(r.rev.RErev) << "default change"
                                         << DmvFmtAction(r.rev.REaction, actionLevel) << when;
        return;
    }
    StrBuf text;
    // Left without text, as no description was read for a remote revision.
    if (r.remote) {
    } else if (q.longDesc || q.brief) {
        StrBuf body;
        body.AppendIndented(desc);
        text << "\n\n" << body << "\n";
    } else {
        text << " '" << DmvShortenDesc(desc, 32) << "'";
    }
    StrBuf change(FmtChangeTitleLower(r.rev.REchange));
    StrBuf action(DmvFmtAction(r.rev.REaction, actionLevel));
    e->Set(MsgDmFilelog::Rev) << FmtRevSpec(r.rev.RErev) << change << action << when << r.change.CHuser
                              << r.change.CHclient << DmvFileType::Fmt(r.rev.REtype, newTypes) << text;
}

void DmFilelogData::FormatInteg(const DmrInteged &i, int howLevel, Error *e) const {
    StrBuf range(FmtRevRangeSpec(i.INsfrev, i.INefrev));
    e->Set(MsgDmFilelog::Integ) << DmvFmtIntegHow(i.INhow, howLevel) << i.INffile << range;
}

void DmFilelogData::NoRows(const StrPtr &arg, Error *e) {
    if (!files.empty()) return;
    // The constructor sets reason once the revisions are read; if it is still null, the general
    // message is used.
    e->Set(reason ? *reason : MsgDmPipe::NoSuchFile) << arg;
}
