// annotate: every line of a file with the revision (or change) that
// brought it in and, with -a, the last one that still held it.
#include <memory>
#include <string>

#include "diff/annotate.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmannotate.h"
#include "lbr/lbr.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/reports/userannotatemsg.h"
#include "server/reports/userdiffmsg.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "sys/filesys.h"

namespace {

// Prints the lines of each file argument with the range of revisions or changes that held them.
// userAnnotate turns the options into a Settings and a DmAnnotateQuery, and one DmAnnotateData per
// argument hands out the files. AnnotateFile sends a header, feeds the file's revisions into an
// Annotation and, with -I, feeds the source files too and joins them by credits in an
// AnnotationSet. SendLines comes last, since it needs the finished ranges. These steps draw from
// the same data object, so their order matters.
int Digits(int n) { return (int)std::to_string(n).size(); }

// Up to the next multiple of the tab stop.
int ToTab(int n, int tab) { return (n + tab - 1) / tab * tab; }

// Fills with zeros on the left, so 7 at width 3 gives "007"; a number already as wide as the width
// is left whole.
StrBuf Padded(int n, int width) {
    std::string s = std::to_string(n);
    if ((int)s.size() < width) s.insert(0, (size_t)(width - (int)s.size()), '0');
    return StrBuf(s.c_str());
}

// A count of zero or less gives an empty buffer.
StrBuf Blanks(int n) {
    StrBuf b;
    for (int i = 0; i < n; i++) b.Extend(' ');
    return b;
}

// A tab of 0 means no column alignment; userAnnotate sets it to 1 through 80 when -T is given.
struct Settings {
    bool all = false, useChanges = false, showChange = false, followAll = false, quiet = false, binaryAsText = false,
         users = false;
    int tab = 0;
    StrBuf diffFlags;
};

// One revision's content into a temporary file that the annotation owns.
bool AddRevision(Rh *rh, Annotation &ann, const DmrRev &d, Error *e) {
    // Archive errors are kept apart from e, so one unreadable revision is reported and the feed
    // goes on; e is left for a failure to add the content.
    Error oe;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(d, Rh::KEYWORDS_NONE, Rh::ACCESS_ANNOTATE, &oe));
    if (lbr && !oe.Test() && rh->settings && rh->settings->GetReplicaFlags()) {
        StrBuf digest;
        digest.Append((const char *)d.REdigest, 16);
        if (rh->OpenLbrOrFetch(lbr.get(), 0, 1, &digest, d.REtype & 0x30, &oe)) lbr->Close(&oe);
    }
    std::unique_ptr<FileSys> tmp(FileSys::Create(FST_BINARY));
    tmp->MakeGlobalTemp();
    if (lbr && !oe.Test()) Lbr::CopyToFile(lbr.get(), tmp.get(), &oe);
    if (!lbr || oe.Test()) {
        // Left out; its lines go to the next revision read.
        rh->ReportIfError(&oe);
        return true;
    }
    lbr.reset();
    // The annotation takes over the temporary file here, hence release() and not get().
    ann.AddRevision(tmp.release(), d.RErev, d.REchange, e);
    return !e->Test();
}

// Feeds the current revision array, oldest first.
bool Feed(Rh *rh, DmAnnotateData &data, Annotation &ann, Error *e) {
    // Deleted revisions are passed over before any archive is opened. A false return means either
    // a cancelled command or an error, and the caller tells them apart by testing e.
    while (const DmrRev *d = data.PrevRev()) {
        if (rh->IsTerminated()) return false;
        if (DmActionDeletes(d->REaction)) continue;
        if (!AddRevision(rh, ann, *d, e)) return false;
    }
    return true;
}

void SendLines(Rh *rh, const Settings &s, DmAnnotateData &data, const DmrRev &head, Annotation &ann,
               AnnotationSet *set) {
    const bool byChange = s.useChanges;
    const int width = Digits(byChange ? data.MaxChange() : data.MaxRev());
    int dataCol = 0, userCol = 0;
    if (s.tab) {
        // The text column is the widest number prefix rounded up to a tab stop. With -a, a highest
        // number of 12 and a tab of 8, the width is 2, the prefix "03-12: " takes 2 * 2 + 3 = 7,
        // and the column becomes 8, so one blank goes in front.
        dataCol = ToTab(s.all ? 2 * width + 3 : width + 2, s.tab);
        // The 12 must match the one used for tab2 below. With a longest user of 5 and a tab of 8,
        // 17 rounds up to 24, and a user of 3 letters then gets 24 - 15 = 9 blanks.
        if (s.users) userCol = ToTab(data.LongestUser() + 12, s.tab);
    }
    const int shown = byChange ? head.REchange : head.RErev;
    int lower = 0, upper = 0, source = 0;
    StrRef text;
    ann.Rewind();
    while (const AnnotatedLine *l = ann.NextLine(&lower, &upper, &source, &text, byChange)) {
        if (rh->IsTerminated()) return;
        // A line whose range ends before the head is gone from the shown file, so it appears only
        // with -a.
        if (!s.all && upper < shown) continue;
        const DmrChange *ch = s.users ? data.ChangeOf(source) : nullptr;
        if (rh->taggedOutput) {
            rh->SetVar("upper", StrNum(upper));
            rh->SetVar("lower", StrNum(lower));
            if (ch) {
                rh->SetVar("user", ch->CHuser);
                rh->SetVar("time", DmvFmtDate(ch->CHdate));
                rh->SetVar("client", ch->CHclient);
            }
            rh->SetVar("data", text);
            if (s.followAll && set) {
                int i = 0;
                // Entry 0 is the line itself and each higher number is one origin further back;
                // the limit of 1000 bounds the reply for one line.
                for (const AnnotatedLine *c = l; c && i < 1000; c = c->origin, i++) {
                    const StrBuf *name = set->NameOf(*c);
                    StrBuf n;
                    n << i;
                    rh->SetVar(StrBuf() << "depotFile" << n, name ? StrRef(*name) : StrRef(""));
                    // This follows -c alone, whereas the plain upper and lower also switch to
                    // changes for -i and -I. With -I and no -c, a line thus carries change numbers
                    // in upper and revision numbers in upper0.
                    rh->SetVar(StrBuf() << "upper" << n, StrNum(s.showChange ? c->upperChange : c->upperRev));
                    rh->SetVar(StrBuf() << "lower" << n, StrNum(s.showChange ? c->lowerChange : c->lowerRev));
                }
            }
            rh->Invoke("client-FstatInfo");
            continue;
        }
        StrBuf lo(s.tab ? Padded(lower, width) : StrBuf(StrNum(lower))),
            up(s.tab ? Padded(upper, width) : StrBuf(StrNum(upper)));
        const int used = s.all ? lo.Length() + up.Length() + 3 : lo.Length() + 2;
        StrBuf tab1(Blanks(s.tab ? dataCol - used : 0));
        Error line;
        if (ch) {
            StrBuf tab2(Blanks(s.tab ? userCol - (ch->CHuser.Length() + 12) : 0)), day(DmvFmtDateDay(ch->CHdate));
            if (s.all) line.Set(MsgUserAnnotate::LineAllUser) << tab1 << lo << up << tab2 << ch->CHuser << day << text;
            else line.Set(MsgUserAnnotate::LineUser) << tab1 << lo << tab2 << ch->CHuser << day << text;
        } else if (s.all) {
            line.Set(MsgUserAnnotate::LineAll) << tab1 << lo << up << text;
        } else {
            line.Set(MsgUserAnnotate::Line) << tab1 << lo << text;
        }
        StrBuf out;
        // The line is formatted here, so the client receives finished text.
        line.Fmt(out, 0);
        rh->SetVar("data", out);
        rh->Invoke("client-OutputText");
    }
}

// One file of the argument: its header, then its lines.
bool AnnotateFile(Rh *rh, const Settings &s, DmAnnotateData &data, const DmrRev &head) {
    if (rh->taggedOutput) {
        rh->SetVar("depotFile", head.REdfile);
        rh->SetVar("rev", StrNum(head.RErev));
        rh->SetVar("change", StrNum(head.REchange));
        rh->SetVar("action", DmvFmtAction(head.REaction, rh->ActionTextLevel()));
        rh->SetVar("type", DmvFileType::Fmt(head.REtype, rh->FullFileTypes(Rh::LevelOf::Protocol)));
        rh->SetVar("time", StrNum(head.REdate));
        rh->Invoke("client-FstatInfo");
    } else if (!s.quiet) {
        Error h;
        data.FormatHeader(head, rh->ActionTextLevel(), rh->FullFileTypes(Rh::LevelOf::Protocol), &h);
        rh->ReportError(&h);
    }
    // Files whose type has this bit get a message in place of lines unless -t is given; returning
    // true lets the next file follow.
    if ((head.REtype & 0x10000) && !s.binaryAsText) {
        Error d;
        d.Set(MsgUserDiff::FilesDiffer);
        rh->ReportError(&d);
        return true;
    }
    // Declared ahead of the annotations, so the text they are given outlives them.
    const StrBuf flags(s.diffFlags);
    auto own = std::make_unique<Annotation>(flags.Text());
    // The raw pointer stays good after the move below, since the set then owns the same object.
    Annotation *ann = own.get();
    std::unique_ptr<AnnotationSet> set;
    if (s.followAll) {
        set = std::make_unique<AnnotationSet>(flags.Text());
        set->Add(head.REdfile, std::move(own));
    }
    Error fe;
    bool fed = Feed(rh, data, *ann, &fe);
    if (fed && set) {
        // All sources are fed before the first credit is read, because a credit names its two
        // files and both must already be in the set.
        while (const DmrRev *src = data.NextSource()) {
            auto a = std::make_unique<Annotation>(flags.Text());
            Annotation *sa = a.get();
            set->Add(src->REdfile, std::move(a));
            if (!(fed = Feed(rh, data, *sa, &fe))) break;
        }
        // A feed that stopped early yields no credits, so nothing is joined on half-read
        // histories.
        while (const DmpDeltasCredit *c = fed ? data.NextCredit() : nullptr) {
            set->Integrate(c->fromFile, c->startRev, c->endRev, c->toFile, c->toRev, &fe);
            if (fe.Test()) break;
        }
    }
    // A revision that could not be added ends this file only.
    if (fe.Test()) {
        rh->ReportIfError(&fe);
        return !rh->IsTerminated();
    }
    if (rh->IsTerminated()) return false;
    SendLines(rh, s, data, head, *ann, set.get());
    return !rh->IsTerminated();
}

}   // namespace

void userAnnotate(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("acd:iIpqtT.u", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserAnnotate::Usage,
                  e);
    if (e->Test()) return;
    const Options &o = argList.opts;
    // Following one branch and following all sources exclude each other.
    if (o['i'] && o['I']) {
        e->Set(MsgUserAnnotate::Usage);
        return;
    }
    Settings s;
    s.all = o['a'];
    s.showChange = o['c'];
    s.useChanges = o['c'] || o['i'] || o['I'];
    s.followAll = o['I'];
    s.quiet = o['q'];
    s.binaryAsText = o['t'];
    s.users = o['u'];
    if (const StrPtr *d = o['d']) s.diffFlags.Set(*d);
    if (const StrPtr *t = o['T']) {
        const int n = t->IsEmpty() ? 0 : t->Atoi();
        // An empty, zero, negative or too large value falls back to 8: -T0 and -T81 both give 8,
        // while -T80 stays 80.
        s.tab = n <= 0 || n > 80 ? 8 : n;
    }
    DmAnnotateQuery q;
    q.followBranch = o['i'];
    q.followAll = o['I'];
    q.omitPromoted = o['p'] && o['I'];
    q.users = s.users;

    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr *arg = &argList.argv[i];
        // Each argument has its own error, so a bad one is reported and the next is still tried.
        Error ae;
        fileArgs.SetArg(arg, 8, &ae);
        if (ae.GetSeverity() < E_WARN) fileArgs.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmAnnotateData data(fileArgs, q, e);
        if (e->GetSeverity() > E_WARN) return;
        while (const DmrRev *head = data.NextFile()) {
            if (rh->IsTerminated()) return;
            // A file deleted at its head has no current lines and is shown only with -a.
            if (!s.all && DmActionDeletes(head->REaction)) continue;
            // Copied because AnnotateFile moves the same data object on while it still needs the
            // head row.
            const DmrRev shown = *head;
            if (!AnnotateFile(rh, s, data, shown)) return;
        }
        if (!e->Test()) {
            Error ne;
            data.NoRows(*arg, &ne);
            if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        }
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}
