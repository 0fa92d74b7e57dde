// "integrated" (and "integed"): the integration records of the files each
// argument names, or of those a branch view relates, one row per record.
#include <memory>

#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/integ/dmintegrated.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/integ/msguserintegrated.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Runs one report per file argument, or a single one with no argument, and sends each record
// either as tagged variables or as a formatted message. The file arguments object is built once
// and set anew for every pass, while the report lives for one pass. An argument that can't be used
// is reported and skipped; a failure in building the report ends the command.
const RhLong integedLongForms[] = {{"--branch", 'b', RhLong::Letter, true}, {"--reverse", 'r', RhLong::Letter}};

void SendTagged(Rh *rh, const DmpInteged &row) {
    rh->SetVar("toFile", row.INtfile);
    rh->SetVar("fromFile", row.INffile);
    rh->SetVar("startToRev", FmtRevSpec(row.INstrev));
    rh->SetVar("endToRev", FmtRevSpec(row.INetrev));
    rh->SetVar("startFromRev", FmtRevSpec(row.INsfrev));
    rh->SetVar("endFromRev", FmtRevSpec(row.INefrev));
    rh->SetVar("how", DmvFmtIntegHow(row.INhow, rh->HowTextLevel()));
    rh->SetVar("change", DmvFmtChange(row.INchange));
    rh->Invoke("client-FstatInfo");
}

}   // namespace

void userIntegrated(Rh *rh, Error *e) {
    rh->LoadLanguage();
    rh->GetVar("func", e);
    if (e->Test()) return;
    RhArgs argList(rh);
    if (!argList.Parse(integedLongForms, "b:r",
                       Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserIntegrated::Usage, e))
        return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    const StrPtr *branch = argList.opts['b'];
    const bool reverse = argList.opts['r'] != nullptr;
    // Tagged rows need both a request for tagged output and a client of a high enough level;
    // otherwise the records go out as text.
    const bool tagged = rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedIntegrated;

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const int passes = argList.argc ? argList.argc : 1;
    for (int i = 0; i < passes; i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        // Argument problems go into an error of their own, because one in e would end the command
        // instead of this pass. A warning is already enough to skip the argument.
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        if (ae.GetSeverity() < E_WARN) fileArgs.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        auto report = std::make_unique<DmIntegedData>(fileArgs, branch, reverse, e);
        if (e->Test()) return;
        while (const DmpInteged *row = report->Next()) {
            if (rh->IsTerminated()) return;
            if (tagged) {
                SendTagged(rh, *row);
            } else {
                Error line;
                DmIntegedData::Format(*row, rh->HowTextLevel(), &line);
                rh->ReportError(&line);
            }
        }
        StrRef empty("");
        // Unlike the argument errors, what NoRows sets lands in the command's own error, so a
        // failure here stops the remaining arguments too.
        report->NoRows(arg ? *arg : empty, e);
        rh->ReportError(e);
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}
