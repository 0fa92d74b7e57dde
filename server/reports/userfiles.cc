// files, print, sizes and du: the revisions of each file argument, their
// contents, or their sizes.
#include <algorithm>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmcaller.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmfiles.h"
#include "lbr/lbr.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhrow.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/usergraphlists.h"
#include "server/reports/userfilesmsg.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/uuid.h"

namespace {

enum class Cmd { Files, Print, Sizes };

constexpr int TYPE_BINARY = 0x10000;
constexpr int TYPE_KEYWORDS = 0x30;

bool UnicodeBase(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}

void FmtBytes(StrBuf &out, int64_t n, int human) {
    out.Clear();
    if (human) StrOps::FmtSize(out, n, human);
    else out << n;
}

void SendContents(Rh *rh, const DmrRev &row, bool leaveKeywords, Error *e) {
    DmrRev rev = row;
    if (leaveKeywords && (rev.REtype & TYPE_KEYWORDS)) {
        rev.REtype &= ~TYPE_KEYWORDS;
        memset(rev.REdigest, 0, sizeof rev.REdigest);
    }
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_PRINT, e));
    if (!lbr) return;
    // Damaged archive text is told, never printed as the revision.
    std::unique_ptr<Lbr> held;
    if (!RhCheckedContent(rh, rev, held, e)) return;
    Lbr *from = held ? held.get() : lbr.get();
    int kw = rev.REtype & TYPE_KEYWORDS;
    if (!UnicodeBase(rev.REtype) && (rev.REtype & TYPE_BINARY)) {
        rh->SendLbrFile(nullptr, from, nullptr, rev.REsize, kw, nullptr, "client-OutputBinary", "client-OutputBinary",
                        e);
    } else {
        StrRef no("no");
        rh->SendLbrText(UnicodeBase(rev.REtype) ? nullptr : &no, from, nullptr, kw, UnicodeBase(rev.REtype) ? 1 : 0, e);
    }
}

void FilesCommand(Rh *rh, Cmd cmd, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    const ErrorId &usage = cmd == Cmd::Files   ? MsgUserFiles::FilesUsage
                           : cmd == Cmd::Print ? MsgUserFiles::PrintUsage
                                               : MsgUserFiles::SizesUsage;
    const char *flags = cmd == Cmd::Files ? "aAeim#qo:U" : cmd == Cmd::Print ? "aAkm#qo:U" : "aAb#hHm#sSUz";
    static const int longOpts[] = {LO_IGNORE_CHANGEVIEW, 0};
    argList.Parse(flags, longOpts, Options::ONE | Options::TWO | Options::THREE | Options::MORE, usage, e);
    if (e->Test()) return;
    bool sizes = cmd == Cmd::Sizes;
    if (sizes && ((argList.opts['s'] && argList.opts['z']) || (argList.opts['h'] && argList.opts['H']))) {
        e->Set(MsgUserFiles::SizesUsage);
        return;
    }
    int sources = (argList.opts['A'] ? 1 : 0) + (argList.opts['U'] ? 1 : 0) + (sizes && argList.opts['S'] ? 1 : 0);
    if (sources > 1) {
        e->Set(usage);
        return;
    }
    // Unloaded and shelved revision sources, and printing into a client
    // file, are not served here.
    if ((sources && !argList.opts['A']) || (cmd == Cmd::Print && argList.opts['o'])) {
        e->Set(MsgUserFiles::NotAvailable);
        return;
    }
    if (rh->CheckService(cmd == Cmd::Print ? (SVCF_META_READ | SVCF_ARCHIVE_READ) : SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFilesQuery q;
    q.all = argList.opts['a'] != nullptr;
    q.sizes = sizes;
    q.summary = sizes && (argList.opts['s'] || argList.opts['z']);
    q.omitLazy = sizes && argList.opts['z'];
    if (sizes && argList.opts['b']) q.blockSize = argList.opts['b']->Atoi64();
    if (argList.opts['m']) q.max = (int)argList.opts['m']->Atoi64();
    q.print = cmd == Cmd::Print;
    q.existing = cmd == Cmd::Files && argList.opts['e'];
    q.ignoreChangeView = argList.opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    q.archived = argList.opts['A'] != nullptr;
    int human = !sizes ? 0 : argList.opts['h'] ? 1024 : argList.opts['H'] ? 1000 : 0;
    bool quiet = cmd == Cmd::Print && argList.opts['q'];
    bool leaveKeywords = cmd == Cmd::Print && argList.opts['k'];
    bool tagged = rh->taggedOutput && rh->clientLevel > 51;

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, cmd == Cmd::Print ? PB_READ : PB_LIST, e);
    if (e->Test()) return;
    RhRow fileRow(rh, MsgUserFiles::FileLine), sizeRow(rh, MsgUserFiles::SizeLine);
    // Graph hand-over: a workspace that maps graph repositories keeps each
    // argument's error for the graph pass to settle (sizes and du report
    // theirs and are then refused there).
    const bool graph = fileArgs.ClientRepoCount() > 0;
    std::vector<Error> kept(graph && !sizes ? (size_t)argList.argc : 0);
    auto report = [&](int i, Error *x) {
        if (!kept.empty()) kept[(size_t)i] = *x;
        else rh->ReportError(x);
    };
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr *arg = &argList.argv[i];
        Error ae;
        fileArgs.SetArg(arg, q.all ? 12 : 11, &ae);
        if (ae.GetSeverity() < E_WARN) rh->CaptureShelves(fileArgs, nullptr, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            report(i, &ae);
            continue;
        }
        DmFilesData fd(fileArgs, q, e);
        if (e->GetSeverity() > E_WARN) return;
        if (q.summary) {
            if (fd.FileCount()) {
                StrBuf bytes;
                FmtBytes(bytes, (int64_t)fd.TotalBytes(), human);
                if (tagged) {
                    rh->SetVar("path", *arg);
                    rh->SetVar("fileSize", StrRef(StrBuf() << (int64_t)fd.TotalBytes()));
                    rh->SetVar("fileCount", fd.FileCount());
                    if (q.blockSize) rh->SetVar("blockCount", (int)(uint32_t)fd.TotalBlocks());
                    rh->Invoke("client-FstatInfo");
                } else {
                    Error line;
                    line.Set(MsgUserFiles::SizeSummary) << *arg << fd.FileCount() << bytes;
                    if (q.blockSize) line << (int64_t)fd.TotalBlocks();
                    rh->ReportError(&line);
                }
            }
        }
        bool any = false;
        while (const DmrRev *r = fd.Next(e)) {
            if (rh->IsTerminated()) return;
            any = true;
            bool sizeKnown = r->REsize != -1;
            if (tagged) {
                rh->SetVar("depotFile", r->REdfile);
                rh->SetVar("rev", r->RErev);
                if (sizes) {
                    if (sizeKnown) rh->SetVar("fileSize", StrRef(StrBuf() << r->REsize));
                    if (q.blockSize && sizeKnown) rh->SetVar("blockCount", (r->REsize + q.blockSize - 1) / q.blockSize);
                } else {
                    rh->SetVar("change", r->REchange);
                    rh->SetVar("action", DmvFmtAction(r->REaction, rh->ActionTextLevel()));
                    rh->SetVar("type", DmvFileType::Fmt(r->REtype, rh->clientLevel > 78));
                    rh->SetVar("time", r->REdate);
                    if (q.print && sizeKnown) rh->SetVar("fileSize", StrRef(StrBuf() << r->REsize));
                }
                rh->Invoke("client-FstatInfo");
            } else if (!quiet) {
                if (sizes) {
                    sizeRow << r->REdfile << FmtRevSpec(r->RErev);
                    if (sizeKnown) {
                        StrBuf bytes;
                        FmtBytes(bytes, r->REsize, human);
                        sizeRow << bytes;
                        if (q.blockSize) sizeRow << (r->REsize + q.blockSize - 1) / q.blockSize;
                    } else {
                        sizeRow << "<n/a>";
                    }
                    sizeRow.Send();
                } else {
                    fileRow << r->REdfile << FmtRevSpec(r->RErev) << DmvFmtAction(r->REaction, rh->ActionTextLevel())
                            << FmtChangeTitleLower(r->REchange) << DmvFileType::Fmt(r->REtype, rh->clientLevel > 78);
                    fileRow.Send();
                }
            }
            // A bucket row holds the content of an archived revision.
            if (q.print && (!DmFilesData::DeletedLike(r->REaction) || (q.archived && r->REaction == ActArchive))) {
                Error ce;
                SendContents(rh, *r, leaveKeywords, &ce);
                rh->ReportIfError(&ce);
            }
        }
        // A failure of the scan (a group limit) ends the command with it.
        if (e->Test()) return;
        if (!any && !fd.FileCount()) {
            Error none;
            fd.NoRows(arg, &none);
            report(i, &none);
        }
        if (rh->IsTerminated()) return;
    }
    if (graph) return usergraphfiles(rh, e, kept);
    rh->Release(e);
}

// The rows of a temporary label: (file, revision).
}   // namespace

void userList(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("Cdl:M", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserFiles::ListUsage, e);
    if (e->Test()) return;
    bool drop = argList.opts['d'] != nullptr;
    bool clientView = argList.opts['C'] != nullptr;
    const StrPtr *label = argList.opts['l'];
    if ((drop && (argList.argc || clientView || !label)) || (!drop && !argList.argc)) {
        e->Set(MsgUserFiles::ListUsage);
        return;
    }
    if (rh->CheckService(argList.opts['M'] ? SVCF_META_RW : SVCF_META_READ, e)) return;
    rh->CheckAccess(clientView ? Rh::GATE_CLIENT : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!rh->services) {
        e->Set(MsgUserFiles::NotAvailable);
        return;
    }
    if (drop) {
        rh->services->DropTemporaryLabel(*label, e);
        if (e->Test()) return;
        Error done;
        done.Set(MsgDomainMgr::Deleted) << "Temporary label" << *label;
        rh->ReportError(&done);
        rh->Release(e);
        return;
    }
    StrBuf name;
    LabelContents::Entry *entry = nullptr;
    if (label) {
        name.Set(*label);
        DmvValidateName(name, 0x30D, e);
        if (e->Test()) return;
        entry = &rh->services->Labels().Add(name);
    } else {
        entry = &rh->services->Labels().AddTemporary();
        name.Set(entry->name);
    }
    DbArray &rows = *entry->contents;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DmFilesQuery q;
    for (int i = 0; i < argList.argc; i++) {
        Error ae;
        fileArgs.SetArg(&argList.argv[i], 11, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmFilesData fd(fileArgs, q, e);
        if (e->GetSeverity() > E_WARN) return;
        bool any = false;
        while (const DmrRev *r = fd.Next(e)) {
            any = true;
            LabelContentsRow row;
            row.LLfile.Set(r->REdfile);
            row.LLrev = r->RErev;
            rows.Put(&row, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
        if (!any) {
            Error none;
            fd.NoRows(&argList.argv[i], &none);
            rh->ReportError(&none);
        }
        if (rh->IsTerminated()) return;
    }
    LabelContents::Sort(rows, e);
    if (e->Test()) return;
    if (rh->taggedOutput && rh->clientLevel > 51) {
        rh->SetVar("label", name);
        rh->SetVar("totalFileCount", rows.Count());
        rh->Invoke("client-FstatInfo");
    } else {
        Error done;
        done.Set(MsgUserFiles::ListUpdated) << name << rows.Count();
        rh->ReportError(&done);
    }
    // Graph hand-over: refused there after the ordinary output.
    if (fileArgs.ClientRepoCount() > 0) {
        std::vector<Error> none;
        return usergraphfiles(rh, e, none);
    }
    rh->Release(e);
}

void userFiles(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Files, e); }
void userPrint(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Print, e); }
void userSizes(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Sizes, e); }
void userDu(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Sizes, e); }
