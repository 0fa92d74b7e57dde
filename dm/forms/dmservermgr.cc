// The server form manager.
#include "dm/forms/dmservermgr.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmconfiglist.h"
#include "dm/dmservers.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmdepot.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgdm.h"
#include "dm/upgrade/dmupgrade.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"

namespace {

// The "standard" server type's services.
constexpr SvcMask kStandard = SvcDbRead | SvcDbWrite | SvcRmtDepot | SvcRmtJournal;
// The four services together set four bits, 0x903. The ServerSpecData constructor stores this word
// in the row of a new form, so a change to the service bits stops the build here and cannot
// silently alter that default.
static_assert(kStandard.Word() == 0x903);

// Filter and address lines: "/", wildcards and a leading "-" allowed.
constexpr int kPathRules = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
// The service user: blanks become "_", "/" allowed, no path checks.
constexpr int kUserRules = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

// One recommended variable. GenerateConfig writes the value from here only when the server id has
// none set. Optional rows get a " # optional" tail and do not count towards foundRequired.
struct ConfigRow {
    const char *var, *value;
    bool optional;
};

// Rows are written in this order, required ones first, and GenerateConfig's foundRequired count
// depends on that. The Q9TARGET row also marks where startup.4 and later are put in. "<unset>" is
// a placeholder that ParseConfig refuses, so such a line must get a real value or be taken out
// before the form passes.
const ConfigRow kEdgeTable[] = {
    // clang-format off
    {"db.replication", "readonly", false}, {"lbr.replication", "readonly", false},
    {"lbr.autocompress", "1", false},      {"rpl.compress", "4", false},
    {"startup.1", "pull -i 1", false},     {"startup.2", "pull -u -i 1", false},
    {"startup.3", "pull -u -i 1", false},  {"Q9TARGET", "<unset>", false},
    {"serviceUser", "<unset>", false},     {"monitor", "1", true},
    {"journalPrefix", "<unset>", true},    {"Q9TICKETS", "<unset>", true},
    {"Q9LOG", "<unset>", true},
    // clang-format on
};
const ConfigRow kCommitTable[] = {
    // clang-format off
    {"serviceUser", "<unset>", false},  {"lbr.autocompress", "1", false}, {"rpl.compress", "4", false},
    {"monitor", "2", true},             {"journalPrefix", "<unset>", true}, {"Q9TICKETS", "<unset>", true},
    // clang-format on
};

// N is deduced from the array, so both tables share this search without a separate count or an end
// marker.
template <size_t N>
bool InTable(const ConfigRow (&t)[N], const StrPtr &var) {
    for (const ConfigRow &r : t)
        if (var == StrRef(r.var)) return true;
    return false;
}

bool SameText(const StrPtr &a, const char *b) { return !StrPtr::SCompare(a, StrRef(b)); }

// The lines of a text, "\r\n" one line end; a last line end adds no line.
void SplitLines(const StrPtr &text, StrArray &out) {
    // For example "a\r\n\nb\n" gives "a", "" and "b": blank lines in the middle are kept, and an
    // empty text gives no lines at all.
    const char *p = text.Text(), *end = text.End();
    while (p < end) {
        const char *nl = p;
        while (nl < end && *nl != '\n') nl++;
        const char *le = nl;
        // The le > p test keeps the look back inside this line, so an empty line does not inspect
        // the byte before its start.
        if (le > p && le[-1] == '\r') le--;
        out.Put(StrRef(p, (int)(le - p)));
        p = nl < end ? nl + 1 : end;
    }
}

}   // namespace

// --- ServerSpecData ------------------------------------------------------------

ServerSpecData::ServerSpecData() {
    for (auto &l : lists) l = std::make_unique<DbArray>(*GetSchemas().svrView);
    // A new form starts as type 0 with the standard services, a pair TypeFitsServices accepts
    // because SvcDbRead is among them.
    server.SVtype = 0;
    server.SVservices = (int64_t)kStandard.Word();
}

ServerSpecData::~ServerSpecData() = default;

// x is the entry of the field asked for, and false means the field has none there. Single values
// answer only for x = 0 and treat an empty text as absent; list fields answer until Get(x) returns
// null.
bool ServerSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    auto one = [&](const StrPtr &v) {
        if (x > 0 || v.IsEmpty()) return false;
        words.Put(v);
        return true;
    };
    auto listLine = [&](int kind) {
        const DmrSvrView *r = (const DmrSvrView *)lists[kind]->Get(x);
        if (!r) return false;
        if (kind == 3) line.Set(r->SFvfile);
        else {
            line.Set(DmvFmtMapFlag(r->SFmapflag));
            line.Append(r->SFvfile);
        }
        words.Put(line);
        return true;
    };
    switch (sd->code) {
    case 751: return one(server.SVid);
    case 752: return one(DmvFmtServerType(server.SVtype));
    case 753: return one(server.SVname);
    case 754: return one(server.SVaddress);
    case 755: return one(server.SVexternalAddress);
    case 756: return one(DmvFmtServerServices(server.SVservices));
    case 757: return one(server.SVdesc);
    case 761: return one(server.SVuser);
    case 758: return listLine(0);
    case 759: return listLine(1);
    case 760: return listLine(2);
    case 763: return listLine(3);
    case 762: return one(distributedConfig);
    default: return false;
    }
}

void ServerSpecData::AddLine(int kind, const StrPtr &text, Error *e) {
    StrRef rest(text);
    int flag = DmvParseMapFlagPrefix(rest);
    if (flag != 0 && flag != 1) {
        e->Set(MsgDmDepot::ViewMappingType);
        return;
    }
    DmrSvrView r;
    r.SFid.Set(server.SVid);
    r.SFtype = kind;
    r.SFseq = lists[kind]->Count();
    r.SFmapflag = flag;
    r.SFvfile.Set(rest);
    DmvValidateName(r.SFvfile, kPathRules, e);
    if (e->Test()) return;
    lists[kind]->New(&r);
}

// Only the first word is used, and a missing one counts as empty text. List fields append a line
// per call and take their position from the list itself, which is why x is ignored.
void ServerSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w = words.Get(0);
    StrRef v(w ? StrRef(*w) : StrRef(""));
    switch (sd->code) {
    case 751:
        DmvSetSpecName(server.SVid, v, e);
        // List lines copy the server id when they are added. Restamping them here keeps every row
        // on the final id even when a list field was set before the id.
        for (auto &l : lists)
            for (int i = 0; i < l->Count(); i++) ((DmrSvrView *)l->Get(i))->SFid.Set(server.SVid);
        break;
    case 752: {
        // Parsing goes into a local, so a text that fails leaves the type already in the row
        // untouched. The services below are handled the same way.
        int t = 0;
        DmvParseServerType(t, v, e);
        if (!e->Test()) server.SVtype = t;
        break;
    }
    case 753: server.SVname.Set(v); break;
    case 754: server.SVaddress.Set(v); break;
    case 755: server.SVexternalAddress.Set(v); break;
    case 756: {
        int64_t s = 0;
        DmvParseServerServices(s, v, e);
        if (!e->Test()) server.SVservices = s;
        break;
    }
    case 757: server.SVdesc.Set(v); break;
    case 761:
        server.SVuser.Set(v);
        DmvValidateName(server.SVuser, kUserRules, e);
        break;
    case 758: AddLine(0, v, e); break;
    case 759: AddLine(1, v, e); break;
    case 760: AddLine(2, v, e); break;
    case 763: AddLine(3, v, e); break;
    // Kept as raw text here. Validate decides whether the block is allowed and has ParseConfig
    // read it.
    case 762: distributedConfig.Set(v); break;
    default: break;
    }
}

// --- ServerMgr -----------------------------------------------------------------

ServerMgr::ServerMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, const ServerMgrInputs &in, Error *e)
    : DmSpecMgr(d, c, msg, SPK_SERVER, e),
      services(in.services),
      populate(in.populate),
      protocolLevel(in.protocolLevel) {
    thisServerId.Set(in.thisServerId);
    // One text can match at most one of the two names, so edge and commit are never both set. Any
    // other request leaves both off, and the form then behaves as if none had been made.
    if (in.requested) {
        edge = SameText(*in.requested, "edge-server");
        commit = SameText(*in.requested, "commit-server");
    }
}

ServerMgr::~ServerMgr() = default;

const StrPtr &ServerMgr::User() const {
    // The empty text is static because the method returns a reference, which must outlive the call
    // when there is no caller.
    static const StrBuf none;
    return caller ? (const StrPtr &)caller->user.USuser : (const StrPtr &)none;
}

SpecData *ServerMgr::MakeSpecData(bool, bool, Error *) { return new ServerSpecData; }

// Types 1 and 2 also exclude services: a type 1 server with SvcForwarding fits, but adding
// SvcDbRead or SvcBrokering makes it fail. The other known types only need one of their services
// to be present.
bool ServerMgr::TypeFitsServices(int type, SvcMask s) {
    switch (type) {
    case 0: return bool(s & SvcDbRead);
    case 1: return (s & SvcForwarding) && !(s & (SvcDbRead | SvcBrokering));
    case 2: return (s & SvcBrokering) && !(s & SvcDbRead);
    case 3: return bool(s & SvcClusterId);
    case 4: return bool(s & (SvcZookeeper | SvcVexa));
    case 5: return bool(s & SvcHollowgate);
    default: return true;
    }
}

// Fills the form from the stored server, or with defaults when the id is new. With an edge or
// commit request it then builds the configuration block, which needs alreadyDistributed to be
// settled first.
void ServerMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    ServerSpecData *d = static_cast<ServerSpecData *>(data);
    DmvSetSpecName(d->server.SVid, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return;
    // A separate copy, since the whole row including SVid is overwritten by the stored one below.
    StrBuf id(d->server.SVid);
    DmrServer stored;
    if (dm->GetServer(id, stored, 0, e)) {
        d->server = stored;
        for (int k = 0; k < 4; k++) {
            dm->ListServerView(id, k, *d->lists[k], e);
            if (e->Test()) return;
        }
        StrBuf svc(DmvFmtServerServices(stored.SVservices));
        // A request must agree with what is stored: asking for an edge server on an id saved with
        // other services is refused here, before a configuration block is built for the wrong
        // role.
        if ((edge && !SameText(svc, "edge-server")) || (commit && !SameText(svc, "commit-server"))) {
            e->Set(MsgDmDepot::ServicesMismatch) << (edge ? "edge-server" : "commit-server") << svc;
            return;
        }
        // Stays false for a new server, so GenerateConfig still offers it the optional defaults.
        alreadyDistributed = bool(SvcMask::FromWord(stored.SVservices) & (SvcDistributedMaster | SvcLocalOpens));
    } else {
        // GetServer gives false both for an absent row and for a failure; only the first may go on
        // as a new server.
        if (e->Test()) return;
        d->server.SVdesc.Set("Created by ");
        d->server.SVdesc.Append(User());
        d->server.SVdesc.Append(".\n");
        // The services start from the requested name, the same text Validate later compares them
        // with.
        if (edge) DmvParseServerServices(d->server.SVservices, StrRef("edge-server"), e);
        else if (commit) DmvParseServerServices(d->server.SVservices, StrRef("commit-server"), e);
        if (e->Test()) return;
    }
    if (edge || commit) {
        GenerateConfig(id, e);
        if (!e->Test()) d->distributedConfig.Set(generated);
    }
}

// Builds the block in two passes. The first walks the table of the requested role: a value already
// set wins, and a default is written only when populate is on. The second adds the id's remaining
// variables, so existing settings outside the table show up as well.
void ServerMgr::GenerateConfig(const StrPtr &id, Error *e) {
    generated.Clear();
    const ConfigRow *rows = edge ? kEdgeTable : kCommitTable;
    const size_t count =
        edge ? sizeof(kEdgeTable) / sizeof(kEdgeTable[0]) : sizeof(kCommitTable) / sizeof(kCommitTable[0]);
    int foundRequired = 0;
    auto add = [&](const StrPtr &var, const StrPtr &value, const char *tail) {
        generated.Append(var);
        generated.Append("=");
        generated.Append(value);
        generated.Append(tail);
        generated.Append("\n");
    };
    for (size_t i = 0; i < count; i++) {
        const ConfigRow &r = rows[i];
        if (edge && !strcmp(r.var, "Q9TARGET")) {
            // The table itself covers startup.1 to startup.3, so the search begins at 4 and ends
            // at the first number without a value. With 4 and 5 set, both are written just before
            // Q9TARGET.
            for (int n = 4;; n++) {
                StrBuf var("startup.");
                var.Append(StrNum(n));
                StrBuf value;
                if (!dm->GetConfig(id, var, value, 1, e) || e->Test()) break;
                add(var, value, "");
            }
            if (e->Test()) return;
        }
        StrBuf value;
        if (dm->GetConfig(id, StrRef(r.var), value, 0, e)) {
            add(StrRef(r.var), value, "");
            if (!r.optional) foundRequired++;
        } else if (e->Test()) {
            return;
        } else if (populate) {
            // Optional defaults are left out once a required variable was found set and the stored
            // server already has a distributed service. A new edge server gets "monitor=1 #
            // optional" instead; ParseConfig cuts that tail off at the "#" when the form comes
            // back.
            if (!r.optional) add(StrRef(r.var), StrRef(r.value), "");
            else if (!(foundRequired && alreadyDistributed)) add(StrRef(r.var), StrRef(r.value), " # optional");
        }
    }
    // The server id's other variables.
    DmConfigList list(dm, e);
    // The error is tested before each step, so a list that failed to open or to read is not
    // advanced again.
    while (const DmrConfig *c = e->Test() ? nullptr : list.Next()) {
        if (StrPtr::SCompare(c->CFsname, id)) continue;
        const bool table = edge ? InTable(kEdgeTable, c->CFname) : InTable(kCommitTable, c->CFname);
        // SCompareN gives 0 when the name begins with "startup.". For an edge server those names
        // belong to the first pass; for a commit server, whose table has none, they are listed
        // here.
        const bool startup = edge && !StrRef("startup.").SCompareN(c->CFname);
        if (!(c->CFname == "configurationVersion") && !table && !startup) add(c->CFname, c->CFvalue, "");
    }
}

// Checks every line and collects in pending only those that differ from the value in force.
// Nothing is stored yet; ApplyPending does that from Save. Clearing pending first keeps a repeated
// Validate from adding the same lines twice.
void ServerMgr::ParseConfig(const StrPtr &id, const StrPtr &text, Error *e) {
    pending.Clear();
    StrArray lines;
    SplitLines(text, lines);
    // Lines past the limit are refused, not silently dropped.
    if (lines.Count() > kMaxConfigLines) {
        e->Set(MsgDmDepot::ConfigTooLong) << StrNum(kMaxConfigLines);
        return;
    }
    for (int i = 0; i < lines.Count(); i++) {
        const StrPtr &whole = *lines.Get(i);
        // Everything from the first "#" on is comment, so "monitor=1#x" is read as "monitor=1" and
        // a value cannot contain that character.
        const char *hash = (const char *)memchr(whole.Text(), '#', (size_t)whole.Length());
        StrBuf cut(StrRef(whole.Text(), hash ? (int)(hash - whole.Text()) : whole.Length()));
        StrBuf server, var, value;
        ParseConfigArg(cut, server, var, value, 1, e);
        if (e->Test()) {
            // The parser's own message is replaced by one that speaks of the form's block.
            e->Clear();
            e->Set(MsgDmDepot::ConfigSyntax);
            return;
        }
        // Matches the placeholder anywhere in the value, so text typed around a leftover "<unset>"
        // is refused too.
        if (strstr(value.Text(), "<unset>")) {
            e->Set(MsgDm::ConfigBadValue) << var << value;
            return;
        }
        if (var == "db.replication" && !(value == "readonly")) {
            e->Set(MsgDmDepot::ConfigMustBe) << var << "readonly";
            return;
        }
        if (var == "lbr.replication" &&
            !(value == "readonly" || value == "ondemand" || value == "shared" || value == "cache")) {
            e->Set(MsgDm::ConfigBadValue) << var << value;
            return;
        }
        if (!Dm::IsConfigurable(var)) {
            e->Set(MsgDm::NoSuchConfig) << var;
            return;
        }
        if (!StrRef("serverlog.").SCompareN(var)) {
            dm->CheckServerLogConfig(var, value, e);
            if (e->Test()) return;
        }
        CheckConfigValue(id, var, value, protocolLevel, e);
        if (e->Test()) return;
        StrBuf current;
        int found = dm->GetConfig(id, var, current, 0, e);
        if (e->Test()) return;
        // The line is queued without its comment but otherwise as written, because ApplyPending
        // parses it again.
        if (!found || !(current == value)) pending.Put(cut);
    }
}

void ServerMgr::Validate(SpecData *data, Error *e) {
    ServerSpecData *d = static_cast<ServerSpecData *>(data);
    const DmrServer &s = d->server;
    const SvcMask mask = SvcMask::FromWord(s.SVservices);
    // No return yet: the commit server check below still runs, so both problems can be reported
    // together.
    if (!TypeFitsServices(s.SVtype, mask)) e->Set(MsgDmDepot::TypeMismatch);
    if (s.SVtype == 0 && (mask & SvcDistributedMaster)) {
        DmrServer other;
        Error fe;
        // Only another id counts, so the existing commit server can be saved again. The lookup has
        // its own Error, and if it fails that error replaces what e held.
        if (dm->FindCommitServer(other, &fe) && StrPtr::SCompare(other.SVid, s.SVid))
            e->Set(MsgDmDepot::OneCommitServer) << other.SVid;
        if (fe.Test()) *e = fe;
    }
    if (e->Test()) return;

    // Covers the three data filters only; allowed addresses, list 3, are open to servers without
    // replication.
    if ((d->lists[0]->Count() || d->lists[1]->Count() || d->lists[2]->Count()) && !(mask & SvcDbReplication)) {
        e->Set(MsgDmDepot::FiltersReplicaOnly);
        return;
    }
    StrBuf svc(DmvFmtServerServices(s.SVservices));
    // Load made the same check on the stored row, but the Services field may have been edited
    // since.
    if ((edge && !SameText(svc, "edge-server")) || (commit && !SameText(svc, "commit-server"))) {
        e->Set(MsgDmDepot::ServicesMismatch) << (edge ? "edge-server" : "commit-server") << svc;
        return;
    }
    if (edge || commit) {
        ParseConfig(s.SVid, d->distributedConfig, e);
        if (e->Test()) return;
    } else if (!d->distributedConfig.IsEmpty()) {
        // Without a request nothing would read or apply the block, so it is refused rather than
        // ignored.
        e->Set(MsgDmDepot::ConfigNeedsOption);
        return;
    }
    name.Set(s.SVid);
}

// Takes both write locks before the first change and checks each value again under them, since
// settings may have moved since Validate ran.
void ServerMgr::ApplyPending(const StrPtr &id, Error *e) {
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (int i = 0; i < pending.Count(); i++) {
        StrBuf server, var, value;
        ParseConfigArg(*pending.Get(i), server, var, value, 1, e);
        if (e->Test()) return;
        CheckConfigValue(id, var, value, protocolLevel, e);
        if (e->Test()) return;
        dm->SetConfig(id, var, value, nullptr, 0, e);
        if (e->Test()) return;
    }
}

// Writes only what differs and reports whether anything did. Validate must have run on the same
// form first, because it fills pending.
int ServerMgr::Save(SpecData *data, Error *e) {
    ServerSpecData *d = static_cast<ServerSpecData *>(data);
    const StrPtr &id = d->server.SVid;
    DmrServer stored;
    // The old row is read before PutServer replaces it; becomesCommit below compares the two.
    const bool exists = dm->GetServer(id, stored, 0, e) != 0;
    if (e->Test()) return 0;

    bool changed = false;
    for (int k = 0; k < 4; k++) {
        int differs = dm->ServerViewChanged(id, k, *d->lists[k], e);
        if (e->Test()) return 0;
        if (!differs) continue;
        dm->PutServerView(id, k, *d->lists[k], e);
        if (e->Test()) return 0;
        changed = true;
    }
    if ((edge || commit) && pending.Count()) {
        ApplyPending(id, e);
        if (e->Test()) return 0;
        changed = true;
    }
    if (dm->PutServer(d->server, e)) changed = true;
    if (e->Test()) return 0;

    // True for a new row with the service or a stored row that lacked it. Saving an existing
    // commit server again gives false, so the conversion is not repeated.
    const bool becomesCommit = (SvcMask::FromWord(d->server.SVservices) & SvcDistributedMaster) &&
                               (!exists || !(SvcMask::FromWord(stored.SVservices) & SvcDistributedMaster));
    // Only this server's own database is converted.
    if (becomesCommit && !thisServerId.IsEmpty() && !StrPtr::SCompare(thisServerId, id)) {
        DmBuildExclusiveLocks(*dm, e);
        if (e->Test()) return 0;
        DmPromoteShelves(*dm, e);
        if (e->Test()) return 0;
    }
    e->Set(changed ? MsgDomainMgr::Saved : MsgDomainMgr::NotChanged) << "Server" << id;
    return changed ? 1 : 0;
}

int ServerMgr::Delete(const StrPtr *formName, bool, Error *e) {
    // Both tables are locked before the row is looked up, so the server and its list lines are
    // removed under one set of locks.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
    ls.GetDb(TBL_SVRVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    StrBuf id;
    DmvSetSpecName(id, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return 0;
    DmrServer row;
    if (!dm->GetServer(id, row, 1, e)) return 0;
    for (int k = 0; k < 4; k++) {
        dm->DelServerView(id, k, e);
        if (e->Test()) return 0;
    }
    dm->DelServer(row, e);
    if (e->Test()) return 0;
    e->Set(MsgDomainMgr::Deleted) << "Server" << id;
    return 1;
}
