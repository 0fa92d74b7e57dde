// grep: the lines of file revisions that match an expression, with
// context, or the names of revisions with or without a match.
#include <memory>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmgrep.h"
#include "dmc/reports/dmgrepmsg.h"
#include "lbr/lbr.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/reports/usergrepmsg.h"
#include "support/options.h"
#include "support/regex.h"
#include "support/tunables.h"

namespace {

// A context length: decimal, at most "dm.grep.maxcontext". The value is
// taken as text so that a negative one gets its own message.
bool ContextLength(const StrPtr *v, int &out, Error *e) {
    // An option that was not given succeeds and leaves out as it was, which lets userGrep load a
    // shared default first and then override one side.
    if (!v) return true;
    bool neg = v->Length() && (*v)[0] == '-';
    // At least one character must follow the optional sign, so an empty value and a lone "-" both
    // count as malformed.
    bool digits = v->Length() > (neg ? 1 : 0);
    for (int i = neg ? 1 : 0; i < v->Length(); i++)
        if ((*v)[i] < '0' || (*v)[i] > '9') digits = false;
    if (neg || !digits) {
        e->Set(MsgDmGrep::BadContext) << *v;
        return false;
    }
    const int max = Tunables::Get(TN_DM_GREP_MAXCONTEXT);
    // The length test comes first: nine digits give at most 999999999, which fits an int, so the
    // cast below cannot overflow whatever the tunable says.
    if (v->Length() > 9 || v->Atoi64() > max) {
        e->Set(MsgDmGrep::ContextTooLarge) << *v << max;
        return false;
    }
    out = (int)v->Atoi64();
    return true;
}

}   // namespace

// Works in stages: the options are checked and the expression compiled before the service and
// access checks, then each argument is expanded into revisions that are opened and searched one by
// one. Errors put in e end the command, while those in the local Error objects are reported and
// the loop goes on.
void userGrep(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    // The context lengths are read as text: see ContextLength.
    argList.Parse("ainvlLtsA:B:C:FEGPte:", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserGrep::Usage, e);
    if (e->Test()) return;
    auto has = [&](int c) { return argList.opts[c] != nullptr; };
    // The flags add up as 0 or 1, so "-F -G" gives 2 and is refused, while none at all falls
    // through to the basic syntax below.
    int kinds = has('F') + has('G') + has('E') + has('P');
    if (kinds > 1 || (has('l') && has('L')) || (has('v') && (has('l') || has('L'))) || !has('e')) {
        e->Set(MsgUserGrep::Usage);
        return;
    }
    int flags = has('F')   ? RegexMatcher::RM_FIXED
                : has('E') ? RegexMatcher::RM_EXTENDED
                : has('P') ? RegexMatcher::RM_PERL
                           : RegexMatcher::RM_BASIC;
    if (has('i')) flags |= RegexMatcher::RM_NOCASE;
    if (has('v')) flags |= RegexMatcher::RM_INVERT;

    RhGrep grep;
    int both = 0;
    if (!ContextLength(argList.opts['C'], both, e)) return;
    // -C fills both sides and -B or -A then replaces its own, so "-C 3 -A 5" gives 3 lines before
    // and 5 after, in whatever order they were typed.
    grep.before = grep.after = both;
    if (!ContextLength(argList.opts['B'], grep.before, e)) return;
    if (!ContextLength(argList.opts['A'], grep.after, e)) return;
    grep.output = has('L') ? RhGrep::FILES_WITHOUT_MATCH : has('l') ? RhGrep::FILES_WITH_MATCH : RhGrep::LINES;
    grep.lineNumbers = has('n');
    grep.quiet = has('s');

    const StrPtr &pattern = *argList.opts['e'];
    RegexMatcher matcher(flags);
    if (!matcher.Compile(pattern, e)) return;
    // grep only borrows the matcher, which must therefore outlive every GrepLbrFile call below.
    grep.matcher = &matcher;
    grep.pattern.Set(pattern);

    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    const bool all = has('a');
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr *arg = &argList.argv[i];
        Error ae;
        fileArgs.SetArg(arg, all ? 12 : 11, &ae);
        // Only this argument is dropped; messages below a warning do not stop it from being
        // searched.
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmGrepData gd(fileArgs, all, has('t'), e);
        if (e->GetSeverity() > E_WARN) return;
        while (const DmrRev *r = gd.Next()) {
            if (rh->IsTerminated()) return;
            Error re;
            std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(*r, Rh::KEYWORDS_FULL, Rh::ACCESS_GREP, &re));
            if (lbr) rh->GrepLbrFile(grep, lbr.get(), nullptr, r->REtype & 0x30, r->REdfile, StrNum(r->RErev), &re);
            // One revision's failure is told; the others are still searched.
            rh->ReportIfError(&re);
            // The archive is closed before a possible pause, so a paused command does not keep the
            // file open.
            lbr.reset();
            rh->WaitWhilePaused(e);
            if (e->Test()) return;
        }
        Error ne;
        gd.NoRows(arg, &ne);
        if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}
