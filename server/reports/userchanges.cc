// changes (changelists): the changelists of the server or of the file
// arguments, newest first, tagged or as one line each.
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmchanges.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/reports/userchangesmsg.h"
#include "support/charset.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Lists changelists, either for the whole server or for each file argument in turn. userChanges
// checks the options into one DmChangesQuery, which is copied for each argument and handed to a
// DmChangesData that reads the rows. Each row then goes out through SendTagged as variables or
// through FormatLine as text. The optional file lists must be loaded between the read and the
// first row, and the shared database lock, where it is used, covers the read but not the output.
void SendTagged(Rh *rh, DmChangesData &cd, const DmrChange &row, bool showFiles, bool longDesc) {
    rh->SetVar("change", DmvFmtChange(row.CHchange));
    rh->SetVar("time", row.CHdate);
    rh->SetVar("user", row.CHuser);
    rh->SetVar("client", row.CHclient);
    rh->SetVar("status", FmtChangeStatus(row.CHstatus));
    rh->SetVar("changeType", FmtChangeType(row.CHstatus & DmChangesData::ST_RESTRICTED ? 1 : 0));
    if (row.CHstatus & DmChangesData::ST_SUBMITTED) rh->SetVar("path", row.CHroot);
    if (row.CHstatus & DmChangesData::ST_SHELVED) rh->SetVar("shelved", "");
    if (row.CHstatus & DmChangesData::ST_PROMOTED) rh->SetVar("IsPromoted", "1");
    if (row.CHstatus & DmChangesData::ST_UNSUBMITTED) rh->SetVar("IsUnsubmitted", "1");
    // The key differs from the number when the change was renumbered, so the former number is sent
    // as well.
    if (row.CHkey != row.CHchange) rh->SetVar("oldChange", DmvFmtChange(row.CHkey));
    if (row.CHimporter.Length()) rh->SetVar("changeImportedBy", row.CHimporter);
    if (row.CHidentity.Length()) rh->SetVar("changeIdentity", row.CHidentity);
    if (showFiles) {
        // The change's own fields go out first, then one partial message per file; the closing
        // Invoke carries the description and ends the record.
        rh->SendFstatPartial();
        int n = 0;
        for (const DmrRev &f : cd.Files()) {
            // Captures n by reference, so the names follow the counter: depotFile0, then
            // depotFile1.
            auto var = [&](const char *name) { return StrBuf() << name << n; };
            rh->SetVar(var("depotFile"), f.REdfile);
            rh->SetVar(var("rev"), StrRef(StrBuf() << f.RErev));
            rh->SetVar(var("change"), DmvFmtChange(f.REchange));
            rh->SetVar(var("action"), DmvFmtAction(f.REaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(f.REtype, rh->FullFileTypes(Rh::LevelOf::Protocol)));
            // The character set sits in bits 24 to 30, so 0x05000000 gives 5; 0 means none and
            // sends nothing.
            int cs = (f.REalazy >> 24) & 0x7f;
            if (cs && rh->clientLevel >= ClientLevels::FileCharsets && Tunables::Get(TN_SERVER_FILECHARSET))
                rh->SetVar(var("charset"), StrRef(CharSetApi::Name(cs)));
            rh->SendFstatPartial();
            n++;
        }
    }
    const StrPtr &desc = cd.Description(row);
    // Without -l the stored short text may end inside a character.
    if (!longDesc) rh->SetVar("desc", StrRef(desc.Text(), desc.ValidUTF8Length()));
    else rh->SetVar("desc", desc);
    rh->Invoke("client-FstatInfo");
}

// The long form puts the indented description under the title after a blank line; otherwise a
// shortened one follows on the same line in quotes. Both -l and -L take the long form, and the
// query decides how much description there is.
void FormatLine(DmChangesData &cd, const DmrChange &row, bool showTime, bool longForm, Error *line) {
    bool submitted = row.CHstatus & DmChangesData::ST_SUBMITTED;
    StrBuf desc;
    if (longForm) {
        desc << "\n\n";
        desc.AppendIndented(cd.Description(row));
    } else {
        desc << " '" << DmvShortenDesc(cd.Description(row), 32) << "'";
    }
    line->Set(submitted ? MsgUserChanges::Submitted : MsgUserChanges::Pending)
        << FmtChangeTitle(row.CHchange) << (showTime ? DmvFmtDate(row.CHdate) : DmvFmtDateDay(row.CHdate)) << row.CHuser
        << row.CHclient << desc;
}

}   // namespace

void userChanges(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'c', 'i', 't', 'l',   'L',           'f',
                                'm', 's', 'u', LO_ME, LO_SHOW_FILES, LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes,
                  "c:e#itlLfFm#rs:u:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserChanges::ChangesUsage, e);
    if (e->Test()) return;

    DmChangesQuery q;
    if (const StrPtr *c = argList.opts['c']) {
        q.client = true;
        q.clientName.Set(*c);
        DmvValidateName(q.clientName, 0x4D, e);
        if (e->Test()) return;
    }
    if (const StrPtr *s = argList.opts['s']) {
        // The numbers are the query's codes, and the value 2 is tested again below to load shelved
        // files. Any other word ends the command.
        if (*s == "pending") q.status = 0;
        else if (*s == "submitted") q.status = 1;
        else if (*s == "shelved") q.status = 2;
        else {
            e->Set(MsgUserChanges::InvalidValue) << "status" << *s;
            return;
        }
    }
    bool me = argList.opts[LO_ME] != nullptr;
    // The caller's own name wins over -u, whose value is then not even validated.
    if (const StrPtr *u = argList.opts['u']; u && !me) {
        q.user = true;
        q.userName.Set(*u);
        DmvValidateName(q.userName, 0x4F, e);
        if (e->Test()) return;
    }
    if (const StrPtr *m = argList.opts['e']) {
        DmvParseChange(q.minChange, *m, e);
        if (e->Test()) return;
    }
    q.integrated = argList.opts['i'] != nullptr;
    q.reverse = argList.opts['r'] != nullptr;
    bool showFiles = argList.opts[LO_SHOW_FILES] != nullptr;
    q.ignoreChangeView = argList.opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    if (const StrPtr *m = argList.opts['m']) q.max = (int)m->Atoi64();
    q.longDesc = argList.opts['l'] != nullptr;
    q.brief = argList.opts['L'] != nullptr;
    q.force = argList.opts['f'] != nullptr;
    bool showTime = argList.opts['t'] != nullptr;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // With -f the whole report is read under admin permission instead of list permission.
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, q.force ? PB_ADMIN : PB_LIST, e);
    if (e->Test()) return;
    if (me && rh->caller) {
        q.user = true;
        q.userName.Set(rh->caller->user.USuser);
    }
    bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
    bool tagged = rh->taggedOutput;
    // Without arguments the loop still runs once, for the server-wide list.
    int n = argList.argc ? argList.argc : 1;
    for (int i = 0; i < n; i++) {
        // A fresh copy for each argument keeps what is set for one out of the next.
        DmChangesQuery aq = q;
        {
            // Without an argument the restricted check still reads the
            // access map.
            Error ae;
            fileArgs.SetArg(argList.argc ? &argList.argv[i] : nullptr, 8, &ae);
            fileArgs.MaxCommitChange(&ae);
            if (argList.argc && rh->ReportIfError(&ae)) continue;
            aq.hasArg = argList.argc > 0;
        }
        // A lockless read takes its snapshot under the shared database
        // lock, so no submit is half-way through its commit.
        if (peeking && rh->locks) {
            rh->locks->LockDbShared(e);
            if (e->Test()) return;
        }
        DmChangesData cd(fileArgs, aq, rh->peekLocks, e);
        // Unlocked before e is tested, so a failed read cannot return with the lock held. The
        // separate error keeps the result of the unlock from mixing with that of the read.
        if (peeking && rh->locks) {
            Error ue;
            rh->locks->UnlockDb(&ue);
        }
        // The flag picks the shelved files, which are wanted when -s shelved was given.
        if (!e->Test() && showFiles) cd.LoadFiles(aq.status == 2, e);
        if (e->Test()) return;
        rh->ReportComputeEnd(e);
        int written = 0;
        while (!rh->IsTerminated()) {
            const DmrChange *row = cd.Next();
            if (!row) break;
            if (tagged) {
                SendTagged(rh, cd, *row, showFiles, q.longDesc);
            } else {
                Error line;
                FormatLine(cd, *row, showTime, q.longDesc || q.brief, &line);
                rh->ReportError(&line);
                for (const DmrRev &f : cd.Files()) {
                    Error fl;
                    fl.Set(MsgUserChanges::ChangeFile)
                        << f.REdfile << FmtRevSpec(f.RErev) << DmvFmtAction(f.REaction, rh->ActionTextLevel());
                    rh->ReportError(&fl);
                }
            }
            // With -r the limit is applied here, on rows already sent: with -m 2 the loop ends
            // after the second. The count restarts for each argument, and without -r this line
            // stops nothing.
            if (q.reverse && q.max > 0 && ++written >= q.max) break;
        }
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}

// A second command name with the same options and output.
void userChangelists(Rh *rh, Error *e) { userChanges(rh, e); }
