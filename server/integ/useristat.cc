// "istat": whether changes wait to be integrated from a stream to its
// parent and from the parent to the stream, how, and whether the answer
// came from the status cached in the stream record; a freshly computed
// status is stored back unless the stream took a change meanwhile.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/streams/dmstream.h"
#include "dmc/integ/dmistat.h"
#include "schema/dmvwords.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/integ/msguserinterchanges.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Computes the integration status of one stream, in one direction or both, and gathers the answers
// as name and value pairs that reach the client in a single message. Each direction has its own
// DmIstatData, built while the optional shared database lock is held. A status that needed a query
// is written back to the stream record; one from the cache is just reported. The message is sent
// after the lock is given back.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// An unloaded task stream answers like a loaded one, and a type not listed gives "UNKNOWN" instead
// of an error.
const char *Firmer(int type) {
    switch (type) {
    case ST_MAINLINE:
    case ST_VIRTUAL: return "n/a";
    case ST_RELEASE: return "true";
    case ST_DEVELOPMENT:
    case ST_TASK:
    case ST_UNLOADED_TASK: return "false";
    default: return "UNKNOWN";
    }
}

// A test switch: a worker whose environment names a file in
// "Q9_ISTAT_HOLD" holds once a status is computed, before it stores it,
// so a test can change the stream in between.
void HoldBeforeStore() { RhHoldPoint("Q9_ISTAT_HOLD"); }

}   // namespace

void userIstat(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    args.Parse("acCfrs", Options::ONE, MsgUserInterchanges::UsageIstat, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    const bool toParentFirst = !o['r'];
    // With no option there is one pass, to the parent. "-a" makes it two, the second from the
    // parent, and "-r" leaves one, from the parent, even together with "-a".
    const int passes = (o['r'] || o['a'] ? 1 : 0) + (o['r'] ? 0 : 1);
    const bool statusOnly = o['s'] != nullptr;

    const int replica = rh->settings ? rh->settings->GetReplicaFlags() : 0;
    // A replica without RF_META_WRITE asks for the read and write service; all other servers ask
    // for the read service alone.
    const SvcFlags svc = !replica || (replica & ServerSettings::RF_META_WRITE) ? SVCF_META_READ : SVCF_META_RW;
    if (rh->CheckService(svc, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs a(rh->dm, rh->services, rh->caller, PB_BRANCH, e);
    if (e->Test()) return;
    DmFileArgs b(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    DmFileArgs c(rh->dm, rh->services, rh->caller, PB_BRANCH, e);
    if (e->Test()) return;
    a.SetArg(nullptr, 1, e);
    if (!e->Test()) b.SetArg(nullptr, 8, e);
    if (e->Test()) return;
    StrBuf name;
    RhExpandStreamName(rh, args.argv[0], name);

    // The reset comes before the shared lock and before the first status is built, so the passes
    // below start from the record as reset.
    if (o['c'] || o['C']) {
        rh->dm->ResetStreamStatus(name, o['C'] != nullptr, e);
        if (e->Test()) return;
    }
    const bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
    if (peeking && rh->locks) {
        rh->locks->LockDbShared(e);
        if (e->Test()) return;
    }
    // Once the lock is held, each way out has to go through here. The unlock error is dropped so
    // that the one in e reaches the caller.
    auto unlock = [&]() {
        if (!peeking || !rh->locks) return;
        Error ue;
        rh->locks->UnlockDb(&ue);
    };
    if (!statusOnly) {
        // Taken once, ahead of the loop, so both directions use the same file argument state. "-s"
        // computes nothing and skips it.
        a.MaxCommitChange(e);
        if (e->Test()) return unlock();
    }
    // A mainline has no parent to integrate with: it is only described.
    DmrStream probe;
    const bool mainline = rh->dm->GetStream(name, probe, 0, e) && probe.STtype == ST_MAINLINE;
    if (e->Test()) return unlock();

    Vars vars;
    auto put = [&](const char *k, const std::string &v) { vars.emplace_back(k, v); };
    Error store;
    // A failed store ends the loop but not the command: the pairs gathered so far are still sent,
    // and the error follows them.
    for (int i = 0; i < passes && !store.Test(); i++) {
        const int toParent = toParentFirst && i == 0;
        DmIstatData st(a, b, &c, name, nullptr, toParent, !toParent, statusOnly, mainline, 0, e);
        if (e->Test()) return unlock();
        const DmrStream &s = st.stream;
        const int options = st.streamSpec.DOoptions;
        // Both directions describe the same stream, so its identity is sent with the first pass
        // only.
        if (i == 0) {
            put("stream", S(s.STstream));
            put("parent", S(s.STparent));
            // Sent when the parent in the record isn't the stream that the status really used, as
            // happens when the recorded parent is virtual.
            if (!(s.STparent == "none") && s.STparent.SCompare(st.parent.STstream))
                put("parentBase", S(st.parent.STstream));
            put("type", DmStreams::TypeName(s.STtype));
            if (s.STtype != ST_MAINLINE) put("parentType", DmStreams::TypeName(st.parent.STtype));
            put("firmerThanParent", Firmer(s.STtype));
            put("changeFlowsToParent", options & 0x4 ? "true" : "false");
            put("changeFlowsFromParent", options & 0x8 ? "true" : "false");
        }
        if (statusOnly) {
            if (i == 0) {
                put("change", S(DmvFmtChange(s.STchange)));
                if (s.STtype != ST_MAINLINE) put("parentChange", S(DmvFmtChange(st.parent.STchange)));
                put("copyParent", S(DmvFmtChange(s.STcopychg)));
                put("mergeParent", S(DmvFmtChange(s.STmergechg)));
                put("mergeHighVal", S(DmvFmtChange(s.SThighchg)));
                // The cast makes a negative hash print as an unsigned number, so -1 would show as
                // 4294967295.
                put("branchHash", std::to_string((uint32_t)s.SThash));
                put("status", std::to_string(s.STstatus));
            }
            continue;
        }
        const char *dir = toParent ? "ToParent" : "FromParent";
        put((std::string("integ") + dir).c_str(), st.pending ? "true" : "false");
        // The test for none comes first: when no flow is configured, the copy flag has no say, and
        // the result variable below is left out.
        put((std::string("integ") + dir + "How").c_str(), st.none ? "none" : st.copy ? "copy" : "merge");
        if (!st.none) put(toParent ? "toResult" : "fromResult", st.queried ? "query" : "cache");
        if (!st.queried) continue;

        // The status object's record is const, so the new values go into a copy that carries all
        // its other fields along.
        DmrStream row = s;
        if (st.copy) {
            // The needed and none flags form a pair, so both are cleared before one is set. The
            // merge pair in the same word is left as it was, just as the merge branch below leaves
            // the copy pair.
            row.STstatus =
                (row.STstatus & ~(STS_COPY_NEEDED | STS_COPY_NONE)) | (st.pending ? STS_COPY_NEEDED : STS_COPY_NONE);
            row.STcopychg = st.parent.STchange;
        } else {
            row.STstatus = (row.STstatus & ~(STS_MERGE_NEEDED | STS_MERGE_NONE)) |
                           (st.pending ? STS_MERGE_NEEDED : STS_MERGE_NONE);
            // The high change moves only when nothing is pending, and only upward: 1200 stays when
            // lastChange is 1150 and becomes 1300 when it is 1300. userInterchanges starts its
            // query at this number, so raising it with work still pending could hide changes.
            if (!st.pending && st.lastChange > row.SThighchg) row.SThighchg = st.lastChange;
            row.STmergechg = st.parent.STchange;
        }
        HoldBeforeStore();
        rh->dm->PutStreamStatus(row, &store);
    }
    unlock();
    for (const auto &v : vars) rh->SetVar(v.first.c_str(), StrRef(v.second.c_str(), (int)v.second.size()));
    rh->Invoke("client-FstatInfo");
    if (store.Test()) rh->ReportError(&store);
    rh->Release(e);
}
