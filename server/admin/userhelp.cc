// "help": the server's own help pages. An argument becomes a page name
// (with a depot-type prefix for the graph pages), the page is looked up in
// the table, and each answer goes to the client as it is found.
#include <strings.h>

#include <cstring>

#include "server/admin/msgdiag.h"
#include "server/admin/msghelp.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "support/options.h"
#include "support/versions.h"
#include "sys/enviro.h"

namespace {

// One name and the message that answers it. The message is held by pointer, so several names can
// share a page: "sync", "flush" and "update" all lead to MsgHelp::Sync. Graph pages sit in the
// same table under names that begin with "graph-".
struct HelpPage {
    const char *name;
    const ErrorId *page;
};

// In the order the pages are listed; synonyms share a message.
const HelpPage helpPages[] = {
    // clang-format off
    {"add", &MsgHelp::Add},
    {"admin", &MsgHelp::Admin},
    {"administration", &MsgHelp::Administration},
    {"aliases", &MsgHelp::Aliases},
    {"annotate", &MsgHelp::Annotate},
    {"archive", &MsgHelp::Archive},
    {"attribute", &MsgHelp::Attribute},
    {"bgtask", &MsgHelp::Bgtask},
    {"branch", &MsgHelp::Branch},
    {"branches", &MsgHelp::Branches},
    {"broker", &MsgHelp::Broker},
    {"buildserver", &MsgHelp::Buildserver},
    {"cachepurge", &MsgHelp::Cachepurge},
    {"change", &MsgHelp::Change},
    {"changes", &MsgHelp::Changes},
    {"changelist", &MsgHelp::Changelist},
    {"changelists", &MsgHelp::Changelists},
    {"charset", &MsgHelp::Charset},
    {"check-permission", &MsgHelp::CheckPermission},
    {"clean", &MsgHelp::Clean},
    {"client", &MsgHelp::Client},
    {"clients", &MsgHelp::Clients},
    {"clone", &MsgHelp::Clone},
    {"commands", &MsgHelp::Commands},
    {"configurables", &MsgHelp::Configurables},
    {"configure", &MsgHelp::Configure},
    {"copy", &MsgHelp::Copy},
    {"counter", &MsgHelp::Counter},
    {"counters", &MsgHelp::Counters},
    {"commandments", &MsgHelp::Commandments},
    {"credits", &MsgHelp::Credits},
    {"cstat", &MsgHelp::Cstat},
    {"dbpack", &MsgHelp::Dbpack},
    {"dbschema", &MsgHelp::Dbschema},
    {"dbstat", &MsgHelp::Dbstat},
    {"dbverify", &MsgHelp::Dbverify},
    {"delete", &MsgHelp::Delete},
    {"depot", &MsgHelp::Depot},
    {"depots", &MsgHelp::Depots},
    {"describe", &MsgHelp::Describe},
    {"diff", &MsgHelp::Diff},
    {"diff2", &MsgHelp::Diff2},
    {"dirs", &MsgHelp::Dirs},
    {"diskspace", &MsgHelp::Diskspace},
    {"distributed", &MsgHelp::Distributed},
    {"duplicate", &MsgHelp::Duplicate},
    {"dvcs", &MsgHelp::Dvcs},
    {"edit", &MsgHelp::Edit},
    {"env", &MsgHelp::Env},
    {"environment", &MsgHelp::Environment},
    {"export", &MsgHelp::Export},
    {"fetch", &MsgHelp::Fetch},
    {"filelog", &MsgHelp::Filelog},
    {"files", &MsgHelp::Files},
    {"filetypes", &MsgHelp::Filetypes},
    {"fix", &MsgHelp::Fix},
    {"fixes", &MsgHelp::Fixes},
    {"flags", &MsgHelp::Flags},
    {"flush", &MsgHelp::Sync},
    {"forwardingreplica", &MsgHelp::Forwardingreplica},
    {"fstat", &MsgHelp::Fstat},
    {"grant-permission", &MsgHelp::GrantPermission},
    {"grep", &MsgHelp::Grep},
    {"group", &MsgHelp::Group},
    {"groups", &MsgHelp::Groups},
    {"have", &MsgHelp::Have},
    {"help", &MsgHelp::Help},
    {"ignores", &MsgHelp::Ignores},
    {"index", &MsgHelp::Index},
    {"info", &MsgHelp::Info},
    {"init", &MsgHelp::Init},
    {"istat", &MsgHelp::Istat},
    {"integ", &MsgHelp::Integ},
    {"integ3", &MsgHelp::Integ},
    {"integed", &MsgHelp::Integed},
    {"integrate", &MsgHelp::Integ},
    {"integrated", &MsgHelp::Integed},
    {"interchanges", &MsgHelp::Interchanges},
    {"job", &MsgHelp::Job},
    {"jobs", &MsgHelp::Jobs},
    {"jobspec", &MsgHelp::Jobspec},
    {"jobview", &MsgHelp::Jobview},
    {"journalcopy", &MsgHelp::Journalcopy},
    {"journaldbchecksums", &MsgHelp::Journaldbchecksums},
    {"journals", &MsgHelp::Journals},
    {"key", &MsgHelp::Key},
    {"keys", &MsgHelp::Keys},
    {"label", &MsgHelp::Label},
    {"labels", &MsgHelp::Labels},
    {"labelsync", &MsgHelp::Labelsync},
    {"legal", &MsgHelp::Legal},
    {"ldap", &MsgHelp::Ldap},
    {"ldaps", &MsgHelp::Ldaps},
    {"ldapsync", &MsgHelp::Ldapsync},
    {"list", &MsgHelp::List},
    {"lock", &MsgHelp::Lock},
    {"lockstat", &MsgHelp::Lockstat},
    {"logappend", &MsgHelp::Logappend},
    {"logger", &MsgHelp::Logger},
    {"login", &MsgHelp::Login},
    {"login2", &MsgHelp::Login2},
    {"logout", &MsgHelp::Logout},
    {"logparse", &MsgHelp::Logparse},
    {"logrotate", &MsgHelp::Logrotate},
    {"logschema", &MsgHelp::Logschema},
    {"logstat", &MsgHelp::Logstat},
    {"logtail", &MsgHelp::Logtail},
    {"merge", &MsgHelp::Merge},
    {"merge3", &MsgHelp::Merge3},
    {"monitor", &MsgHelp::Monitor},
    {"move", &MsgHelp::Move},
    {"maxlocktime", &MsgHelp::Maxlocktime},
    {"maxopenfiles", &MsgHelp::Maxopenfiles},
    {"maxresults", &MsgHelp::Maxresults},
    {"maxscanrows", &MsgHelp::Maxscanrows},
    {"networkaddress", &MsgHelp::Networkaddress},
    {"obliterate", &MsgHelp::Obliterate},
    {"opened", &MsgHelp::Opened},
    {"q9", &MsgHelp::Banner},
    {"passwd", &MsgHelp::Passwd},
    {"ping", &MsgHelp::Ping},
    {"populate", &MsgHelp::Populate},
    {"print", &MsgHelp::Print},
    {"property", &MsgHelp::Property},
    {"protect", &MsgHelp::Protect},
    {"protects", &MsgHelp::Protects},
    {"proxy", &MsgHelp::Proxy},
    {"prune", &MsgHelp::Prune},
    {"pull", &MsgHelp::Pull},
    {"pubkey", &MsgHelp::Pubkey},
    {"pubkeys", &MsgHelp::Pubkeys},
    {"push", &MsgHelp::Push},
    {"rebase", &MsgHelp::Rebase},
    {"rec", &MsgHelp::Rec},
    {"reconcile", &MsgHelp::Reconcile},
    {"registry", &MsgHelp::Registry},
    {"reload", &MsgHelp::Reload},
    {"remote", &MsgHelp::Remote},
    {"remotes", &MsgHelp::Remotes},
    {"rename", &MsgHelp::Rename},
    {"renameuser", &MsgHelp::Renameuser},
    {"reopen", &MsgHelp::Reopen},
    {"replicate", &MsgHelp::Replicate},
    {"replication", &MsgHelp::Replication},
    {"repo", &MsgHelp::Repo},
    {"repos", &MsgHelp::Repos},
    {"reshelve", &MsgHelp::Reshelve},
    {"resolve", &MsgHelp::Resolve},
    {"resolved", &MsgHelp::Resolved},
    {"restore", &MsgHelp::Restore},
    {"resubmit", &MsgHelp::Resubmit},
    {"retype", &MsgHelp::Retype},
    {"revert", &MsgHelp::Revert},
    {"review", &MsgHelp::Review},
    {"reviews", &MsgHelp::Reviews},
    {"revisions", &MsgHelp::Revisions},
    {"revoke-permission", &MsgHelp::RevokePermission},
    {"search", &MsgHelp::Search},
    {"serverid", &MsgHelp::Serverid},
    {"server", &MsgHelp::Server},
    {"servers", &MsgHelp::Servers},
    {"set", &MsgHelp::Set},
    {"shelve", &MsgHelp::Shelve},
    {"show-permission", &MsgHelp::ShowPermission},
    {"simple", &MsgHelp::Simple},
    {"sizes", &MsgHelp::Sizes},
    {"snap", &MsgHelp::Snap},
    {"spec", &MsgHelp::Spec},
    {"status", &MsgHelp::Status},
    {"stream", &MsgHelp::Stream},
    {"streamcmds", &MsgHelp::Streamcmds},
    {"streamintro", &MsgHelp::Streamintro},
    {"streams", &MsgHelp::Streams},
    {"submit", &MsgHelp::Submit},
    {"switch", &MsgHelp::Switch},
    {"sync", &MsgHelp::Sync},
    {"tag", &MsgHelp::Tag},
    {"tickets", &MsgHelp::Tickets},
    {"trigger", &MsgHelp::Trigger},
    {"triggers", &MsgHelp::Triggers},
    {"trust", &MsgHelp::Trust},
    {"tunables", &MsgHelp::Tunables},
    {"typemap", &MsgHelp::Typemap},
    {"undo", &MsgHelp::Undo},
    {"unload", &MsgHelp::Unload},
    {"unlock", &MsgHelp::Unlock},
    {"unshelve", &MsgHelp::Unshelve},
    {"unsubmit", &MsgHelp::Unsubmit},
    {"undoc", &MsgHelp::Undoc},
    {"unzip", &MsgHelp::Unzip},
    {"update", &MsgHelp::Sync},
    {"usage", &MsgHelp::Flags},
    {"user", &MsgHelp::User},
    {"users", &MsgHelp::Users},
    {"verify", &MsgHelp::Verify},
    {"views", &MsgHelp::Views},
    {"where", &MsgHelp::Where},
    {"workspace", &MsgHelp::Workspace},
    {"workspaces", &MsgHelp::Clients},
    {"zip", &MsgHelp::Zip},
    {"graph-depot", &MsgHelp::GraphDepot},
    {"graph-commands", &MsgHelp::GraphCommands},
    {"graph-add", &MsgHelp::GraphAdd},
    {"graph-client", &MsgHelp::GraphClient},
    {"graph-delete", &MsgHelp::GraphDelete},
    {"graph-describe", &MsgHelp::GraphDescribe},
    {"graph-diff", &MsgHelp::GraphDiff},
    {"graph-edit", &MsgHelp::GraphEdit},
    {"graph-filelog", &MsgHelp::GraphFilelog},
    {"graph-files", &MsgHelp::GraphFiles},
    {"graph-fstat", &MsgHelp::GraphFstat},
    {"graph-lock", &MsgHelp::GraphLock},
    {"graph-log", &MsgHelp::GraphLog},
    {"graph-have", &MsgHelp::GraphHave},
    {"graph-merge", &MsgHelp::GraphMerge},
    {"graph-reconcile", &MsgHelp::GraphReconcile},
    {"graph-submit", &MsgHelp::GraphSubmit},
    {"graph-switch", &MsgHelp::GraphSwitch},
    {"graph-sync", &MsgHelp::GraphSync},
    {"graph-tag", &MsgHelp::GraphTag},
    {"graph-opened", &MsgHelp::GraphOpened},
    {"graph-revert", &MsgHelp::GraphRevert},
    {"graph-administration", &MsgHelp::GraphAdministration},
    {"graph-repo", &MsgHelp::Repo},
    {"graph-repos", &MsgHelp::Repos},
    {"graph-grant-permission", &MsgHelp::GrantPermission},
    {"graph-revoke-permission", &MsgHelp::RevokePermission},
    {"graph-show-permission", &MsgHelp::ShowPermission},
    {"graph-check-permission", &MsgHelp::CheckPermission},
    {"graph-receive-pack", &MsgHelp::GraphReceivePack},
    {"graph-show-ref", &MsgHelp::GraphShowRef},
    {"graph-ref-hist", &MsgHelp::GraphRefHist},
    {"graph-pack-objects", &MsgHelp::GraphPackObjects},
    {"graph-submodule", &MsgHelp::GraphSubmodule},
    {"graph-ls-tree", &MsgHelp::GraphLsTree},
    {"2fa", &MsgHelp::Twofa},
    {"", nullptr},
    // clang-format on
};

// The release this server's protocol speaks as.
constexpr const char *HelpRelease = "2017.2";

// Looks for the whole name, one row after another, and returns the first match; a shortened name
// such as "subm" finds nothing. The result points to a static message and is not to be freed.
const ErrorId *FindPage(const StrPtr &name) {
    // The row with the empty name ends the search and is never compared, so new rows must go
    // before it and an empty name finds no page.
    for (const HelpPage *p = helpPages; *p->name; p++)
        if (name == p->name) return p->page;
    // Null leaves the wording to the caller: Answer replies with NoHelp, the prefixed lookup in
    // userHelp with NoGraphHelp.
    return nullptr;
}

// Tells whether the argument is one of the variables Enviro knows, so that asking about any of
// them leads to the one environment page.
bool IsEnvironmentName(const StrPtr &name) {
    // Follows the process-wide case rule: with folding on, a variable's name typed in lower case
    // matches as well, otherwise the spelling must be exact.
    const bool fold = StrPtr::CaseFolding() != 0;
    // The list of names ends with a null pointer.
    for (const char *const *n = Enviro::KnownNames(); *n; n++)
        if (fold ? !strcasecmp(*n, name.Text()) : !strcmp(*n, name.Text())) return true;
    return false;
}

// Answers one argument given without a prefix, always with exactly one message. An unknown page is
// such a message too and not a failure of the command, so the arguments after it are still
// answered.
void Answer(Rh *rh, const StrPtr &arg) {
    Error out;
    // Empty text is what userHelp passes when the user gave no argument, so plain "help" shows the
    // banner. This test comes first because an empty name would find no page.
    if (arg.IsEmpty() || arg == "varnholt") {
        // The banner is given two values here, the release and the change number, in that order.
        out.Set(MsgHelp::Banner) << HelpRelease << VersionInfo::Change();
    } else {
        StrBuf name(arg);
        // Done before the lookup, so a variable's name goes to the environment page even if a page
        // had the same name.
        if (IsEnvironmentName(arg)) name.Set("environment");
        if (const ErrorId *page = FindPage(name)) out.Set(*page);
        else out.Set(MsgDiag::NoHelp) << name;
    }
    rh->ReportError(&out);
}

}   // namespace

// Serves both the plain and the graph help function. Without a prefix each argument goes to
// Answer; with one, the page name is put together here and looked up directly, so neither the
// banner nor the environment names apply. Errors in e come only from the function name and the
// option parsing, before the first answer is sent.
void userHelp(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    RhArgs a(rh);
    static const int codes[] = {'t'};
    a.Parse(codes, "t:", Options::ANY | Options::NONE_AS_ONE, MsgDiag::HelpUsage, e);
    if (e->Test()) return;
    StrBuf prefix;
    // The graph function fixes the prefix, and a -t given with it has no effect. Otherwise the
    // value of -t is the prefix, and an empty one counts as none.
    if (*func == "user-help-graph") prefix.Set("graph");
    else if (a.opts['t']) prefix.Set(*a.opts['t']);
    // No arguments read as one empty argument (which may have no text).
    const int count = a.argc > 0 ? a.argc : 1;
    for (int i = 0; i < count; i++) {
        // Null stands for the single pass made when there are no arguments, as argv must not be
        // read then.
        const StrPtr *given = a.argc > 0 ? &a.argv[i] : nullptr;
        // Empty or absent arguments are pointed at a literal "", so the text is never null; the
        // strncmp below relies on that.
        const StrRef arg(given && given->Length() ? given->Text() : "", given ? given->Length() : 0);
        if (prefix.IsEmpty()) {
            Answer(rh, arg);
            continue;
        }
        // The dash belongs to the prefix that is compared, so "graph" alone is not taken as
        // already prefixed; it becomes "graph-graph", for which there is no page.
        StrBuf dashed(prefix);
        dashed.Append("-");
        // An argument given with its prefix is a page name as it stands.
        const bool prefixed = !strncmp(arg.Text(), dashed.Text(), (size_t)dashed.Length());
        // With the prefix "graph", "sync" becomes "graph-sync", while "graph-sync" starts from an
        // empty buffer and stays as it is.
        StrBuf name(prefixed ? StrBuf() : dashed);
        // An empty argument never counts as prefixed, so the buffer already holds the prefix and
        // the result is the overview page "graph-depot".
        if (arg.IsEmpty()) name.Append("depot");
        else name.Append(arg);
        Error out;
        // Any prefix is accepted and simply looked up: "-t stream submit" asks for
        // "stream-submit", which is not in the table. The reply then shows the argument as typed,
        // not the name put together from it.
        if (const ErrorId *page = FindPage(name)) out.Set(*page);
        else out.Set(MsgDiag::NoGraphHelp) << arg;
        rh->ReportError(&out);
    }
    // Reached even when no page was found, since those replies went out as messages and left e
    // untouched.
    rh->Release(e);
}
