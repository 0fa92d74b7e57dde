// "reopen": moves opened files to another changelist, gives them another
// type or character set, or takes them over for the current user; the
// workspace files stay as they are, except that with -X the client
// converts a file whose character set changed.
#include <iterator>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmreopen.h"
#include "schema/dmvwords.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguserlock.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphopened.h"
#include "support/charset.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Parses the options into a target change, type and character set, checks service, access and
// change ownership, then walks the file arguments one by one. For each argument a DmReopenData
// yields rows that hold the opened row as it is, the row as it should become, and bits telling
// which parts differ. A row is reported first and written after, and a refused or unchanged row is
// only reported. Bad arguments and failed writes are reported and the loop goes on, while an error
// in e ends the command.
const RhLong ReopenFlags[] = {{"--change", 'c', RhLong::Letter, true},
                              {"--filetype", 't', RhLong::Letter, true},
                              {"--file-charset", 'Q', RhLong::Letter, true}};

}   // namespace

void userReopen(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    const bool charsets = Tunables::IsSet(TN_SERVER_FILECHARSET) && Tunables::Get(TN_SERVER_FILECHARSET);
    if (!argList.Parse(ReopenFlags, charsets ? "c:t:Q:X" : "c:t:",
                       Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserLock::ReopenUsage, e))
        return;
    const Options &opts = argList.opts;
    const int argc = argList.argc;
    StrPtr *argv = argList.argv;
    // Zero is also the number of the default change, so the value alone can't show whether a
    // change was asked for; changeGiven below keeps the two cases apart. fileType stays 0xffff
    // when no type is given.
    int fileType = 0xffff, change = 0;
    if (const StrPtr *t = opts['t']) {
        DmvFileType::ParseNoAuto(fileType, *t, e);
        if (e->Test()) return;
    }
    const bool changeGiven = opts['c'] != nullptr;
    if (changeGiven) {
        DmvParseChange(change, *opts['c'], e);
        if (e->Test()) return;
    }

    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    if (rh->CheckService(SVCF_OWN_WORKSPACE | SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    // A graph client leaves here, before the lock is taken and before an opened row is read.
    if (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) return usergraphreopen(rh, e);
    const StrPtr &client = caller->ClientName();
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->Test()) return;
    // The client is locked ahead of the ownership check and the row loop, so neither works on rows
    // read before the lock. Without rh->locks the command goes on unlocked.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    // Only a numbered change has its owner checked. The default change, 0, skips the check but is
    // still logged below when it was given.
    if (change) {
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
    }
    if (changeGiven) rh->dm->LogChange(change);

    // Without -Q a file keeps its character set, so that a plain reopen
    // changes nothing.
    int charset = -1;
    if (rh->settings->Unicode() && opts['Q']) {
        StrBuf name(*opts['Q']);
        charset = CharSetApi::Lookup(name.Text());
        if (charset == CharSetApi::UNKNOWN) {
            e->Set(MsgUserLock::InvalidCharset) << *opts['Q'];
            return;
        }
        // An unknown name has been refused above, so this catches known names whose number is 0 or
        // less, or past the table: a lookup that gives 0 ends up as the client's own character
        // set.
        if (charset <= 0 || charset >= CharSetApi::Count()) charset = rh->ClientCharset();
    }
    // Without a new character set charset is -1 and this can still be true, but then the Charset
    // bit tested for each row decides.
    const bool convertFiles = opts['X'] && charset != 0;
    const bool tagged = rh->TaggedRows();
    const int typeFull = rh->FullFileTypes(Rh::LevelOf::Api);

    for (int i = 0; i < argc; i++) {
        Error ae;
        fileArgs.SetArg(&argv[i], 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        // A failure here lands in e, not in ae, so it ends the command instead of skipping the
        // argument.
        DmReopenData data(&fileArgs, changeGiven, change, fileType, charset, rh->apiLevel >= ClientLevels::TypeMerge,
                          e);
        if (e->Test()) return;
        while (DmpReopen *row = data.NextResult()) {
            if (rh->IsTerminated()) break;
            const int changes = row->changes;
            // A tagged client gets the two identifying fields and the parts that differ: a row
            // with only the Type bit sends depotFile, workRev and type. A refusal goes out as a
            // message even to a tagged client.
            if (tagged && !(changes & DmpReopen::Refused)) {
                const DmrWorking &n = row->next;
                rh->SetVar("depotFile", n.WOdfile);
                rh->SetVar("workRev", DmvFmtRev(n.WOwrev));
                if (changes & DmpReopen::User) rh->SetVar("user", n.WOuser);
                if (changes & DmpReopen::Type) rh->SetVar("type", DmvFileType::Fmt(n.WOtype, typeFull));
                if (changes & DmpReopen::Change) {
                    StrBuf text;
                    if (n.WOchange) text << "change " << n.WOchange;
                    else text << "default change";
                    rh->SetVar("change", text);
                }
                if (changes & DmpReopen::Charset) rh->SetCharset(n);
                rh->Invoke("client-FstatInfo");
            } else {
                Error msg;
                DmReopenData::Message(*row, typeFull, &msg);
                rh->ReportError(&msg);
            }
            if (!changes || (changes & DmpReopen::Refused)) continue;
            // This logs the change the file leaves; the target change was logged once before the
            // loop.
            if (changes & DmpReopen::Change) rh->dm->LogChange(row->work.WOchange);
            Error we;
            rh->dm->PutWorking(row->next, rh->peekLocks, 0, &we, 0);
            // Skipping on a failed write also skips the conversion, so the workspace file isn't
            // converted for a row that keeps its old character set.
            if (we.Test()) {
                rh->ReportError(&we);
                continue;
            }
            if (convertFiles && (changes & DmpReopen::Charset)) {
                Error ce;
                rh->SendConvertFile(row->work, row->next, &ce);
                rh->ReportIfError(&ce);
            }
        }
        if (!e->Test()) {
            Error ne;
            data.EmptyResult(argv[i], &ne);
            if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        }
        // The break on termination leaves only the row loop, so the test is repeated here to stop
        // the remaining arguments.
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->WaitFlowAcks();
    rh->Release(e);
}
