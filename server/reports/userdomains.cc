// The domain lists: "user-clients" (and "user-workspaces"),
// "user-labels" and "user-branches", one handler chosen by "func".
#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmdomains.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/auth/rhauth.h"
#include "server/forms/msguserstreams.h"
#include "server/forms/userdepotmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Lists clients, labels or branches through one handler, Domains. It picks a DomainKind row by the
// request's "func" variable, parses the options that row allows into a Selection, and checks
// service and access rights. Only then does it complete the parts that depend on the caller and
// the server's ID. The result is copied into a DmDomainsQuery, whose pointers refer back to the
// Selection, so that must outlive the scan. Rows come back from DmDomainsData one at a time and go
// out through Tagged or Untagged.
struct DomainKind {
    const char *func;
    char letter, unloaded;
    const char *tagName, *title;
    const char *opts;
    const ErrorId *usage;
    bool serverIds, fileArgs;
};

// The order matters: Domains takes index 2, the client row, when no func matches. A kind whose two
// letters are equal, as for branches, has no separate type for unloaded domains.
const DomainKind kKinds[] = {
    // clang-format off
    {"user-branches", 'b', 'b', "branch", "Branch", "m#u:e:E:t", &MsgUserStreams::UsageBranches, false, false},
    {"user-labels", 'l', 'L', "label", "Label", "am#u:e:E:s:tU", &MsgUserStreams::UsageLabels, true, true},
    {"user-clients", 'c', 'C', "client", "Client", "am#u:e:E:s:S:tU", &MsgUserStreams::UsageClients, true, false},
    // clang-format on
};

// The options as parsed.
struct Selection {
    // Holds the type letter to look for, which is the kind's unloaded letter when -U is given: 'L'
    // for labels, 'C' for clients.
    char letter = 'c';
    StrBuf user, query, stream, serverId;
    bool hasUser = false, hasQuery = false, fold = false, hasStream = false;
    int serverIdMode = 0;   // 0 any, 1 this ID, 2 this ID or none
    bool hasClientType = false;
    int clientType = 0;
    int max = 0;
};

// Sends one domain as a set of variables and a single client-FstatInfo call. The variables must be
// set before Invoke; those without a value for this kind or row are left out.
void Tagged(Rh *rh, const DomainKind &k, const DmrDomain &d) {
    rh->SetVar(k.tagName, d.DOname);
    // Branches have 'b' for both letters, so without the second test each of them would be marked
    // unloaded.
    if (d.DOtype == (uint8_t)k.unloaded && k.unloaded != k.letter) rh->SetVar("IsUnloaded", "1");
    rh->SetVar("Update", StrNum(d.DOupdate));
    rh->SetVar("Access", StrNum(d.DOaccess));
    rh->SetVar("Owner", d.DOowner);
    StrBuf options;
    DmvFmtDomainOptions(options, d.DOoptions, (char)d.DOtype);
    rh->SetVar("Options", options);
    if (k.letter == 'c') {
        StrBuf text;
        DmvFmtSubmitOptions(text, d.DOoptions);
        rh->SetVar("SubmitOptions", text);
        text.Clear();
        DmvFmtLineEnd(text, d.DOoptions);
        rh->SetVar("LineEnd", text);
        rh->SetVar("Root", d.DOmount);
        // alt counts the roots sent, not the fields read: with DOmount2 empty and DOmount3 set,
        // the third root goes out as AltRoots0.
        int alt = 0;
        for (const StrBuf *m : {&d.DOmount2, &d.DOmount3})
            if (m->Length()) rh->SetVar(StrBuf() << "AltRoots" << alt++, *m);
        // DOextra has a different meaning by kind: the host for a client, the revision for a
        // label.
        rh->SetVar("Host", d.DOextra);
        if (d.DOstream.Length()) rh->SetVar("Stream", d.DOstream);
        text.Clear();
        DmvFmtClientType(text, d.DOoptions);
        rh->SetVar("Type", text);
        text.Clear();
        DmvFmtClientBackup(text, d.DOoptions);
        rh->SetVar("Backup", text);
    } else if (k.letter == 'l' && d.DOextra.Length()) {
        rh->SetVar("Revision", d.DOextra);
    }
    if (rh->apiLevel >= ClientLevels::DomainServerId && d.DOserverid.Length()) rh->SetVar("ServerID", d.DOserverid);
    rh->SetVar("Description", d.DOdesc);
    rh->Invoke("client-FstatInfo");
}

// Formats one domain as a text line. The row's own type picks the message: type 'c' also shows the
// root, while an unloaded client, type 'C', takes the general line without it.
void Untagged(Rh *rh, const DomainKind &k, const DmrDomain &d, bool showTime) {
    StrBuf desc;
    // The description's first 127 characters, white space as blanks.
    StrBuf squeezed;
    for (int i = 0; i < d.DOdesc.Length(); i++) {
        char c = d.DOdesc[i];
        // A carriage return and line feed become two blanks, since each character is replaced
        // singly and runs are not merged.
        squeezed.Append(c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v' ? " " : StrRef(&c, 1));
    }
    desc.Set(DmvShortenDesc(squeezed, 128));
    const StrPtr &date = showTime ? DmvFmtDate(d.DOupdate) : DmvFmtDateDay(d.DOupdate);
    Error line;
    if (d.DOtype == 'c') line.Set(MsgUserStreams::ClientLine) << k.title << d.DOname << date << d.DOmount << desc;
    else line.Set(MsgUserStreams::DomainLine) << k.title << d.DOname << date << desc;
    rh->ReportError(&line);
}

// Runs in three stages: options that can be judged alone, then service and access checks, then
// what needs the caller or the server settings. An error at any stage returns before the query is
// built.
void Domains(Rh *rh, Error *e) {
    rh->LoadLanguage();
    const StrPtr *func = rh->GetVar("func");
    // The table has no row for "user-workspaces", so userWorkspaces gets the client kind through
    // this default, as does a request without func.
    const DomainKind *kind = &kKinds[2];
    for (const DomainKind &k : kKinds)
        if (func && *func == k.func) kind = &k;
    RhArgs args(rh);
    static const int codes[] = {'m', 'u', 'e', 'E', 't', 'a', 's', 'U', 'S', LO_ME, LO_CLIENT_TYPE};
    const int counts = kind->fileArgs ? Options::ANY : Options::NONE;
    args.Parse(codes, kind->opts, counts, *kind->usage, e);
    if (e->Test()) return;
    // The codes are shared by the three kinds, so options that make no sense for the chosen kind
    // are turned into its usage error here and in the next test.
    if (!kind->serverIds && (args.opts['a'] || args.opts['s'] || args.opts['U'])) {
        e->Set(*kind->usage);
        return;
    }
    if (kind->letter != 'c' && (args.opts['S'] || args.opts[LO_CLIENT_TYPE])) {
        e->Set(*kind->usage);
        return;
    }

    Selection sel;
    sel.letter = args.opts['U'] ? kind->unloaded : kind->letter;
    if (args.opts['e'] && args.opts['E']) {
        e->Set(MsgUserDepot::EitherCase);
        return;
    }
    if ((args.opts['a'] && args.opts['s']) || (args.opts['a'] && args.argc)) {
        e->Set(*kind->usage);
        return;
    }
    if (const StrPtr *m = args.opts['m']) sel.max = (int)m->Atoi64();
    if (const StrPtr *q = args.opts['e'] ? args.opts['e'] : args.opts['E']) {
        // Refused before the case folding below, so the message quotes the pattern as the user
        // typed it.
        if (strstr(q->Text(), "**")) {
            e->Set(MsgMap::Juxtaposed) << *q;
            return;
        }
        sel.hasQuery = true;
        sel.fold = args.opts['E'] != nullptr;
        sel.query.Set(*q);
        // Only the ASCII letters A to Z are lowered: "Main-É*" becomes "main-É*". The query
        // carries the fold flag along with the lowered pattern.
        if (sel.fold)
            for (int i = 0; i < sel.query.Length(); i++)
                if (sel.query[i] >= 'A' && sel.query[i] <= 'Z') sel.query.Text()[i] = (char)(sel.query[i] - 'A' + 'a');
    }
    if (const StrPtr *t = args.opts[LO_CLIENT_TYPE]) {
        DmvParseClientType(sel.clientType, *t, e);
        if (e->Test()) return;
        sel.clientType &= CLIENT_TYPE_MASK;
        sel.hasClientType = true;
    }
    // The own-user option wins over -u, whose value is then not even validated. The name itself is
    // filled in after the access check, from the caller.
    const bool me = args.opts[LO_ME] != nullptr;
    if (const StrPtr *u = args.opts['u']; u && !me) {
        sel.user.Set(*u);
        DmvValidateName(
            sel.user,
            VN_BLANK_TO_UNDERSCORE | VN_ALLOW_EMPTY | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
        if (e->Test()) return;
        sel.hasUser = true;
    }
    if (const StrPtr *s = args.opts['S']; s && s->Length()) {
        DmvSetStreamName(sel.stream, *s, e);
        if (e->Test()) return;
        sel.hasStream = true;
    }

    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(kind->letter == 'c' ? Rh::GATE_LISTS : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (me && rh->caller) {
        sel.user.Set(rh->caller->user.USuser);
        sel.hasUser = true;
    }

    ServerSettings *settings = rh->settings;
    const SvcMask services = settings ? settings->Services() : SvcMask();
    // Mode 0 leaves the server out of the query. An ID given with -s starts as mode 1, an exact
    // match. Without -s or -a, a server with SVC_LOCAL_OPENS uses its own ID. The test after this
    // block raises 1 to 2 when the ID is this server's.
    if (kind->serverIds) {
        if (const StrPtr *s = args.opts['s']) {
            sel.serverId.Set(*s);
            sel.serverIdMode = 1;
        } else if (!args.opts['a'] && (services & ServerSettings::SVC_LOCAL_OPENS) && settings) {
            sel.serverId.Set(settings->ServerId());
            sel.serverIdMode = kind->letter == 'l' ? 2 : 1;
        }
        // This server's own ID also takes the domains bound to none.
        if (sel.serverIdMode == 1 && settings && !sel.serverId.SCompare(settings->ServerId())) sel.serverIdMode = 2;
    }

    // With file arguments only labels bound to this server (or to none)
    // that hold one of the files.
    if (args.argc && args.opts['s'] && settings && args.opts['s']->SCompare(settings->ServerId())) {
        // SCompare is nonzero for a different ID, so file arguments combined with -s naming
        // another server end in the usage error.
        e->Set(*kind->usage);
        return;
    }
    // Built also without file arguments: a user without any list right
    // learns nothing of the domains.
    DmFileArgs files(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput;
    const bool showTime = args.opts['t'] != nullptr;
    // A null pointer in the query means that no such condition was given, so the has flags and the
    // mode decide between a pointer and null.
    DmDomainsQuery query;
    query.type = sel.letter;
    query.owner = sel.hasUser ? &sel.user : nullptr;
    query.pattern = sel.hasQuery ? &sel.query : nullptr;
    query.fold = sel.fold;
    query.max = sel.max;
    query.stream = sel.hasStream ? &sel.stream : nullptr;
    query.serverId = sel.serverIdMode ? &sel.serverId : nullptr;
    query.serverIdOrBlank = sel.serverIdMode == 2;
    query.ownServerId = settings ? &settings->ServerId() : nullptr;
    query.hasClientType = sel.hasClientType;
    query.clientType = sel.clientType;
    query.graphEnabled = Tunables::Get(TN_DM_GRAPH_ENABLED) != 0;
    query.streamsEnabled = rh->streamsEnabled != 0;
    // Without file arguments the loop still runs once, with hasFiles false and no SetArg.
    const int passes = args.argc ? args.argc : 1;
    // Each file argument is a scan of its own with the same query.max, which is not reduced
    // between passes. With -m 10 and two files, both scans start with a limit of 10.
    for (int a = 0; a < passes; a++) {
        query.hasFiles = args.argc > 0;
        if (args.argc) {
            files.SetArg(&args.argv[a], 7, e);
            if (e->Test()) return;
        }
        DmDomainsData data(files, query, e);
        if (e->Test()) return;
        while (const DmrDomain *d = data.Next()) {
            if (rh->IsTerminated()) return;
            if (tagged) Tagged(rh, *kind, *d);
            else Untagged(rh, *kind, *d, showTime);
        }
    }
    rh->Release(e);
}

}   // namespace

// The four entry points share one body; the func variable, not the function called, selects the
// kind.
void userClients(Rh *rh, Error *e) { Domains(rh, e); }
void userWorkspaces(Rh *rh, Error *e) { Domains(rh, e); }
void userLabels(Rh *rh, Error *e) { Domains(rh, e); }
void userBranches(Rh *rh, Error *e) { Domains(rh, e); }
