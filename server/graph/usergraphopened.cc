/*
 * Lists the files opened in graph workspaces and moves opened files to another change or user.
 * Both commands parse their options first, then run one query per file argument and handle its
 * rows as they arrive, as tagged variables or as message lines. A bad argument is reported and
 * passed over, while an error in e ends the command. The listing changes no rows; the reopen takes
 * the workspace's lock and checks the change before it reads any row, then writes back the rows
 * whose mask is not zero.
 */
#include "server/graph/usergraphopened.h"

#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmworkrows.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmopenedgraph.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/files/useropened.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/serverlocks.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

constexpr int UserNameChecks = 79;

const RhLong OpenedFlags[] = {{"--all", 'a', RhLong::Letter},          {"--change", 'c', RhLong::Letter, true},
                              {"--client", 'C', RhLong::Letter, true}, {"--max", 'm', RhLong::Letter, true},
                              {"--short", 's', RhLong::Letter},        {"--user", 'u', RhLong::Letter, true}};
const RhLong ReopenFlags[] = {{"--change", 'c', RhLong::Letter, true}};

// Change 0 is the default change, so 0 gives "default change" and 12 gives "change 12".
StrBuf ChangeText(int change) {
    StrBuf out;
    if (change) out << "change " << change;
    else out << "default change";
    return out;
}

}   // namespace

void usergraphopened(Rh *rh, Error *e) {
    RhArgs args(rh);
    if (!args.Parse(OpenedFlags, "ac:C:m#su:", Options::ANY, MsgUserGraphOpened::OpenedUsage, e)) return;
    const Options &o = args.opts;
    DmOpenedGraphOptions q;
    q.all = o['a'] != nullptr;
    q.shortForm = o['s'] != nullptr;
    if (const StrPtr *c = o['c']) {
        DmvParseChange(q.change, *c, e);
        if (e->Test()) return;
        // A separate flag is needed because 0 is itself a change one can ask for, the default one;
        // the number alone could not tell "-c default" from no -c.
        q.changeGiven = true;
    }
    // The options hold pointers to these two buffers, and the copy made for each argument shares
    // them, so they must live until the last query is done.
    StrBuf user, client;
    if (const StrPtr *u = o['u']) {
        user.Set(*u);
        DmvValidateName(user, UserNameChecks, e);
        if (e->Test()) return;
        q.user = &user;
    }
    if (const StrPtr *c = o['C']) {
        client.Set(*c);
        q.client = &client;
    }
    if (const StrPtr *m = o['m']) q.max = (int)m->Atoi64();
    q.locks = rh->peekLocks;
    // True when none of -a, -C and -u was given. It matters just for a call without file
    // arguments, where it picks the search area.
    const bool own = !q.all && !q.client && !q.user;

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput;
    const StrRef whole("");
    // Without arguments the loop still runs once, with whole standing in for the argument text.
    const int n = args.argc ? args.argc : 1;
    for (int i = 0; i < n; i++) {
        const StrPtr &arg = args.argc ? args.argv[i] : (const StrPtr &)whole;
        DmOpenedGraphOptions aq = q;
        {
            // Without arguments another workspace's or user's files are
            // looked for anywhere, the workspace's own through its view.
            const StrPtr *text = args.argc ? &arg : own ? nullptr : &Dm::DefaultDepotMap();
            Error ae;
            fileArgs.SetArg(text, 1, &ae);
            if (ae.GetSeverity() >= E_WARN) {
                rh->ReportError(&ae);
                continue;
            }
        }
        // Typing the whole depot map counts the same as typing nothing: given is true only for an
        // argument that differs from Dm::DefaultDepotMap().
        aq.given = args.argc && StrPtr::SCompare(arg, Dm::DefaultDepotMap()) != 0;
        DmOpenedGraphData data(fileArgs, aq, e);
        if (e->Test()) return;
        int listed = 0;
        while (const DmrWorkingG *w = rh->IsTerminated() ? nullptr : data.Next()) {
            listed++;
            if (tagged) {
                SendOpenedTagged(rh, *w, q.shortForm, rh->FullFileTypes(Rh::LevelOf::Api));
                continue;
            }
            Error line;
            data.Report(*w, rh->ActionTextLevel(), q.shortForm, rh->FullFileTypes(Rh::LevelOf::Api), &line);
            rh->ReportError(&line);
        }
        if (rh->IsTerminated()) return;
        // Tagged output stays silent when nothing was found. Otherwise data words the message, and
        // it is sent if it is at least a warning.
        if (!tagged && !listed) {
            Error none;
            data.ReportNoRows(arg, &none);
            if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
        }
    }
    rh->Release(e);
}

void usergraphreopen(Rh *rh, Error *e) {
    RhArgs args(rh);
    if (!args.Parse(ReopenFlags, "c:", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                    MsgUserGraphOpened::ReopenUsage, e))
        return;
    int change = 0;
    // Kept beside change because 0 is both the starting value and the default change; the query
    // needs to know whether a move was asked for at all.
    const bool changeGiven = args.opts['c'] != nullptr;
    if (changeGiven) {
        DmvParseChange(change, *args.opts['c'], e);
        if (e->Test()) return;
    }
    DmCaller *caller = rh->caller;
    const StrPtr &client = caller->ClientName();
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->Test()) return;
    // Taken before the change is checked and before any row is read, so the check, the reads and
    // the writes below all follow the lock. Where rh->locks is null the step is skipped.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (changeGiven) {
        // The default change is every workspace's own.
        if (change) rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
        rh->dm->LogChange(change);
    }
    const bool tagged = rh->TaggedRows();
    for (int i = 0; i < args.argc; i++) {
        const StrPtr &arg = args.argv[i];
        Error ae;
        fileArgs.SetArg(&arg, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmReopenGraphData data(fileArgs, changeGiven, change, e);
        if (e->Test()) return;
        // The mask tells which columns differ in row->next. With just the Change bit set, a tagged
        // row carries the file, its revision and the new change, but no user.
        while (DmpReopenGraph *row = rh->IsTerminated() ? nullptr : data.Next()) {
            const DmrWorkingG &nw = row->next;
            if (tagged) {
                rh->SetVar("depotFile", nw.WOdfile);
                rh->SetVar("workRev", FmtRevSpec(nw.WOwrev));
                if (row->mask & DmpReopenGraph::User) rh->SetVar("user", nw.WOuser);
                if (row->mask & DmpReopenGraph::Change) rh->SetVar("change", ChangeText(nw.WOchange));
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                DmReopenGraphData::Report(*row, &line);
                if (line.GetSeverity() >= E_INFO) rh->ReportError(&line);
            }
            // A row with an empty mask has been shown above but needs no write.
            if (!row->mask) continue;
            if (row->mask & DmpReopenGraph::Change) rh->dm->LogChange(nw.WOchange);
            // PutWorking takes the ordinary working row, so the graph row's columns are copied
            // into one first. A failed write is reported for that row alone through we; e stays
            // clear and the loop continues with the next row.
            DmrWorking w;
            DmCopyWorkingColumns(w, nw);
            Error we;
            rh->dm->PutWorking(w, rh->peekLocks, 0, &we);
            rh->ReportIfError(&we);
        }
        if (rh->IsTerminated()) return;
        Error none;
        data.ReportNoRows(arg, &none);
        if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
    }
    rh->WaitFlowAcks();
    rh->Release(e);
}
