// describe: a change's header, description, files and the differences of
// its edited files.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dmc/dmdescribe.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/rh.h"
#include "server/rhhandlers.h"
#include "server/userchangesmsg.h"
#include "support/options.h"

namespace {

// True for exactly three values of the masked bits, whatever the other type bits are: 0x80030
// masks to 0x80000 and gives true, 0x90000 stays 0x90000 and gives false.
bool UnicodeKind(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}

// Sends the change's header as one partial message, then one per file, and closes with
// client-FstatInfo. The file variables carry a running number from 0, so the second file arrives
// as depotFile1, action1, type1 and rev1.
void SendTagged(Rh *rh, DmDescribeData &dd, bool shortForm) {
    const DmrChange &ch = dd.Change();
    rh->SetVar("change", DmvFmtChange(ch.CHchange));
    rh->SetVar("user", ch.CHuser);
    rh->SetVar("client", ch.CHclient);
    rh->SetVar("time", ch.CHdate);
    rh->SetVar("desc", dd.Description());
    rh->SetVar("status", FmtChangeStatus(ch.CHstatus));
    rh->SetVar("changeType", FmtChangeType(ch.CHstatus & 0x04 ? 1 : 0));
    // The status bits are tested one by one, so several variables can go out for one change: 0x12
    // sends both shelved and IsPromoted.
    if (ch.CHstatus & 0x01) rh->SetVar("path", ch.CHroot);
    if (ch.CHstatus & 0x02) rh->SetVar("shelved", "");
    if (ch.CHstatus & 0x10) rh->SetVar("IsPromoted", "1");
    if (ch.CHstatus & 0x20) rh->SetVar("IsUnsubmitted", "1");
    if (ch.CHimporter.Length()) rh->SetVar("changeImportedBy", ch.CHimporter);
    if (ch.CHidentity.Length()) rh->SetVar("changeIdentity", ch.CHidentity);
    if (ch.CHkey != ch.CHchange) rh->SetVar("oldChange", DmvFmtChange(ch.CHkey));
    rh->SendFstatPartial();
    bool newTypes = rh->clientLevel > 78;
    int n = 0;
    auto var = [&](const char *name) { return StrBuf() << name << n; };
    if (!dd.Submitted()) {
        for (const DmrWorking &w : dd.Opened()) {
            rh->SetVar(var("depotFile"), w.WOdfile);
            rh->SetVar(var("action"), DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(w.WOtype, newTypes));
            rh->SetVar(var("rev"), StrRef(StrBuf() << w.WOwrev));
            rh->SendFstatPartial();
            n++;
        }
    } else {
        for (const DmrRev &r : dd.Revs()) {
            rh->SetVar(var("depotFile"), r.REdfile);
            rh->SetVar(var("action"), DmvFmtAction(r.REaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(r.REtype, newTypes));
            rh->SetVar(var("rev"), StrRef(StrBuf() << r.RErev));
            if (r.REsize != -1) rh->SetVar(var("fileSize"), StrRef(StrBuf() << r.REsize));
            bool digest = false;
            // ORs the bytes together, so one nonzero byte is enough to send the digest; an
            // all-zero one sends no variable.
            for (unsigned char b : r.REdigest) digest |= b != 0;
            if (digest) rh->SetVar(var("digest"), DmvFmtDigest(r.REdigest));
            rh->SendFstatPartial();
            n++;
        }
    }
    (void)shortForm;
    rh->Invoke("client-FstatInfo");
}

void FileLine(Rh *rh, const StrPtr &file, int rev, int action) {
    Error line;
    line.Set(MsgUserChanges::FileLine) << file << FmtRevSpec(rev) << DmvFmtAction(action, rh->ActionTextLevel());
    rh->ReportError(&line);
}

// Title, description and file list come first. A pending change stops there, and so does the short
// form; only the full form of a submitted change goes on to the differences, so added and
// diffFlags matter there alone.
void SendUntagged(Rh *rh, DmDescribeData &dd, bool shortForm, bool added, const StrPtr &diffFlags) {
    const DmrChange &ch = dd.Change();
    StrBuf text;
    StrBuf body;
    body.AppendIndented(dd.Description());
    text << FmtChangeTitle(ch.CHchange) << " by " << ch.CHuser << "@" << ch.CHclient << " on "
         << DmvFmtDate(ch.CHdate) << (dd.Submitted() ? "" : " *pending*") << "\n\n" << body << "\n";
    rh->SendText(text);
    rh->SendText("Affected files ...\n\n");
    if (!dd.Submitted()) {
        for (const DmrWorking &w : dd.Opened()) {
            if (rh->IsTerminated()) return;
            FileLine(rh, w.WOdfile, w.WOwrev, w.WOaction);
        }
        rh->SendText("\n");
        return;
    }
    for (const DmrRev &r : dd.Revs()) {
        if (rh->IsTerminated()) return;
        FileLine(rh, r.REdfile, r.RErev, r.REaction);
    }
    if (shortForm) {
        rh->SendText("\n");
        return;
    }
    rh->SendText("\nDifferences ...\n");
    bool newTypes = rh->clientLevel > 78;
    StrRef no("no");
    for (size_t i = 0; i < dd.Revs().size(); i++) {
        if (rh->IsTerminated()) return;
        const DmrRev &r = dd.Revs()[i];
        bool isAdd = r.REaction == 0 || r.REaction == 3 || r.REaction == 5 || r.REaction == 8;
        if (isAdd && !added) continue;
        // A file that is neither added nor diffable is skipped unless its action is 1 or 4. Those
        // get the header line and are then stopped by the second Diffable test below, before Prior
        // is read.
        if (!isAdd && !dd.Diffable(i) && r.REaction != 1 && r.REaction != 4) continue;
        StrBuf head;
        head << "\n==== " << r.REdfile << FmtRevSpec(r.RErev) << " (" << DmvFileType::Fmt(r.REtype, newTypes)
             << ") ====\n\n";
        rh->SendText(head);
        const StrPtr *trans = UnicodeKind(r.REtype) ? nullptr : &no;
        // One Error per file: a revision that cannot be opened is reported at the end of the pass,
        // and the next file still gets its turn.
        Error fe;
        if (!isAdd) {
            if (!dd.Diffable(i)) continue;
            const DmrRev &p = dd.Prior(i);
            std::unique_ptr<Lbr> a(rh->OpenLbrFile(p, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            std::unique_ptr<Lbr> b;
            if (a) b.reset(rh->OpenLbrFile(r, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            if (a && b) rh->DiffLbrFiles(trans, a.get(), b.get(), nullptr, nullptr, r.REtype & 0x30, diffFlags, &fe);
        } else if (DmvFileType::DiffableAsRcs(r.REtype)) {
            std::unique_ptr<Lbr> a(rh->OpenLbrFile(r, Rh::KEYWORDS_NONE, Rh::ACCESS_PRINT, &fe));
            if (a) rh->SendLbrText(trans, a.get(), nullptr, r.REtype & 0x30, UnicodeKind(r.REtype) ? 1 : 0, &fe);
        }
        rh->ReportIfError(&fe);
    }
}

}   // namespace

void userDescribe(Rh *rh, Error *e) {
    rh->LoadLanguage();
    int argc = rh->GetArgc();
    // Parse moves argc and argv past the options, so it works on a local array of references. The
    // list must outlive argv, which points into it.
    std::vector<StrRef> list;
    for (int i = 0; i < argc; i++) list.push_back(StrRef(*rh->GetArgv(i)));
    StrPtr *argv = list.data();
    Options opts;
    opts.Parse(argc, argv, "ad:fIm#OsS", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
               MsgUserChanges::DescribeUsage, e);
    if (e->Test()) return;
    bool shortForm = opts['s'] != nullptr;
    bool force = opts['f'] != nullptr;
    bool added = opts['a'] != nullptr;
    bool byIdentity = opts['I'] != nullptr;
    // Must come before the next test, which would otherwise answer -O with -I by DescribeNotHere
    // instead of the usage message.
    if (opts['O'] && byIdentity) {
        e->Set(MsgUserChanges::DescribeUsage);
        return;
    }
    if (opts['S'] || opts['O']) {
        e->Set(MsgUserChanges::DescribeNotHere);
        return;
    }
    int max = opts['m'] ? (int)opts['m']->Atoi64() : 0;
    StrBuf diffFlags;
    // Repeated -d flags are joined in order: -du -db gives "ub".
    for (int i = 0; const StrPtr *d = opts.GetValue('d', 0, i); i++) diffFlags << *d;
    // -f is tested first, so -f with -s asks for 128, not 1.
    int perm = force ? 128 : shortForm ? 1 : 2;
    if (rh->CheckService(shortForm ? 0x01 : 0x11, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // Shared by every DmDescribeData in the loop, so the access map below is set once and not per
    // change.
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, perm, e);
    if (e->Test()) return;
    // The access map of the wanted permission over the whole depot.
    {
        Error ae;
        fileArgs.SetArg(nullptr, 8, &ae);
    }
    bool tagged = rh->taggedOutput;
    for (int i = 0; i < argc; i++) {
        const StrPtr &arg = argv[i];
        Error ae;
        int number = 0;
        if (byIdentity) {
            DmrChange row;
            // A lookup that finds nothing and sets no error is turned into a failure here;
            // otherwise the number of an unfilled row would go on to DmDescribeData.
            if (rh->dm->GetChangeIdentity(arg, row, 1, &ae) <= 0 && !ae.Test())
                ae.Set(MsgUserChanges::InvalidValue) << "identity" << arg;
            number = row.CHchange;
        } else {
            DmvParseChange(number, arg, &ae);
        }
        // Each argument has its own Error, so a bad one is reported and the rest still run; e is
        // left for failures of the whole command.
        if (rh->ReportIfError(&ae)) continue;
        DmDescribeData dd(fileArgs, number, shortForm, force, max, &ae);
        if (rh->ReportIfError(&ae)) continue;
        if (!dd.Found()) {
            dd.NoRows(arg, &ae);
            rh->ReportError(&ae);
            continue;
        }
        if (tagged) SendTagged(rh, dd, shortForm);
        else SendUntagged(rh, dd, shortForm, added, diffFlags);
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}
