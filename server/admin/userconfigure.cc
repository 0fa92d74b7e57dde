// "configure": shows, sets and removes configuration variables (db.config
// rows of a server name, or "any", a variable and a value), and tells where
// the running server takes each setting from: "-v" items of its command
// line, its options, db.config, its db.server row, its environment or the
// built-in default. The memory tunables act on the running process; the
// six "cmd.memory." ones only do, and are never stored.
#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmconfiglist.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/admin/msgconfigure.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservice.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/configurables.h"
#include "support/options.h"
#include "support/tunables.h"
#include "sys/enviro.h"
#include "sys/memctl.h"

namespace {

const StrRef anyServer("any");

bool IsCmdMemory(int row) { return row >= MemoryControl::FirstCmdRow && row <= MemoryControl::LastRow; }

// The settings row of a variable: by exact name, else the first numbered
// family whose name begins it.
const ConfigurableRow *FindRow(const StrPtr &var) {
    for (int i = 0; i < Configurables::Count; i++) {
        const ConfigurableRow &r = Configurables::Row(i);
        if (r.kind != CK_FAMILY && var == r.name) return &r;
    }
    for (int i = 0; i < Configurables::Count; i++) {
        const ConfigurableRow &r = Configurables::Row(i);
        int n = (int)strlen(r.name);
        if (r.kind == CK_FAMILY && var.Length() > n && var.StartsWith(r.name, n)) return &r;
    }
    return nullptr;
}

bool IsKnownVariable(const StrPtr &name) { return Tunables::IsKnown(name) || FindRow(name) != nullptr; }

struct Configure {
    Rh *rh;
    Error *e;
    const Options *opts;
    Enviro *env;
    const StrPtr &ownName;
    const StrPtr &clusterName;
    DmrServer server;
    bool haveServer = false;
    bool tagged = false;
    StrBuf text;   // the untagged text of a show form

    Configure(Rh *h, Error *err)
        : rh(h),
          e(err),
          opts(h->service->GetOptions()),
          env(h->service->Environment()),
          ownName(h->settings->Name()),
          clusterName(h->settings->ClusterId()) {}

    bool IsThisServer(const StrPtr &s) const {
        return s == anyServer || (!ownName.IsEmpty() && !StrPtr::SCompare(s, ownName));
    }

    // A "-v" item (name or name=value) of the command line for var.
    bool CommandLineSetting(const StrPtr &var, StrBuf &value) const {
        for (int i = 0; const StrPtr *v = opts ? opts->GetValue('v', 0, i) : nullptr; i++) {
            const char *p = v->Text(), *end = v->End();
            while (p < end) {
                const char *comma = (const char *)memchr(p, ',', (size_t)(end - p));
                const char *itemEnd = comma ? comma : end;
                const char *eq = (const char *)memchr(p, '=', (size_t)(itemEnd - p));
                StrRef name(p, (int)((eq ? eq : itemEnd) - p));
                if (name == var) {
                    if (eq) value.Set(eq + 1, (int)(itemEnd - eq - 1));
                    else value.Clear();
                    return true;
                }
                p = comma ? comma + 1 : end;
            }
        }
        return false;
    }

    // The value of an option given by its letters ("p", "In").
    const StrPtr *OptionValue(const char *letters) const {
        if (!opts || !*letters) return nullptr;
        return opts->GetValue(letters[0], letters[1] ? letters[1] : 0, 0);
    }

    bool Lookup(const StrPtr &sname, const StrPtr &var, StrBuf &value, int fallBack) {
        if (e->Test()) return false;
        return rh->dm->GetConfig(sname, var, value, fallBack, e) != 0;
    }

    // Own name without falling back, else the cluster name and "any".
    bool ConfiguredValue(const StrPtr &var, StrBuf &value) {
        if (!ownName.IsEmpty() && Lookup(ownName, var, value, 0)) return true;
        return Lookup(clusterName, var, value, 1);
    }

    const char *TunableSource(const StrPtr &name) {
        StrBuf v;
        if (CommandLineSetting(name, v)) return "-v";
        if (ConfiguredValue(name, v)) return "configure";
        return "Q9DEBUG";
    }

    // One line of a show form: "name<sep>value (source)" or one record.
    void Line(const StrPtr &name, const char *sep, const StrPtr &value, const StrPtr &source, const char *type,
              const StrPtr *tagName = nullptr, const StrPtr *serverName = nullptr) {
        if (tagged) {
            rh->SetVar("Type", type);
            if (serverName) rh->SetVar("ServerName", *serverName);
            rh->SetVar("Name", tagName ? *tagName : name);
            rh->SetVar("Value", value);
            rh->Invoke("client-FstatInfo");
            return;
        }
        text << name << sep << value << " (" << source << ")\n";
    }
    void Line(const StrPtr &name, const char *sep, const StrPtr &value, const char *source, const char *type,
              const StrPtr *tagName = nullptr, const StrPtr *serverName = nullptr) {
        Line(name, sep, value, StrRef(source), type, tagName, serverName);
    }

    // The environment's own line for a variable, when it has a value.
    bool EnvLine(const char *var) {
        if (!env || !var || !env->Get(var)) return false;
        if (tagged) {
            rh->SetVar("Type", "environment");
            rh->SetVar("Name", var);
            rh->SetVar("Value", env->Get(var));
            rh->Invoke("client-FstatInfo");
            return true;
        }
        StrBuf l;
        env->Format(var, &l);
        text << l << "\n";
        return true;
    }

    void SendText() {
        if (!tagged && text.Length()) rh->SendText(text);
        text.Clear();
    }

    void ShowAll();
    void ShowVariable(const StrPtr &var);
    void ShowRows(const StrPtr *serverName);
    void ShowEnv();
    void ShowUndoc();
    void Set(const StrPtr &s, const StrPtr &var, StrBuf &value);
    void Unset(const StrPtr &s, const StrPtr &var);
};

void Configure::ShowAll() {
    for (int i = 0; i < Configurables::Count && !e->Test(); i++) {
        const ConfigurableRow &r = Configurables::Row(i);
        StrRef name(r.name);
        StrBuf v;
        if (r.kind == CK_FAMILY) {
            for (int n = 1; n <= Configurables::FamilyMax && !e->Test(); n++) {
                StrBuf member(name);
                member << n;
                if (ConfiguredValue(member, v)) Line(member, "=", v, "configure", "configure");
            }
            continue;
        }
        StrRef letters(r.flags);
        if (CommandLineSetting(name, v)) {
            Line(name, "=", v, "-v", "option(-v)");
        } else if (const StrPtr *o = OptionValue(r.flags)) {
            StrBuf source("-");
            source << letters;
            Line(name, "=", *o, source, "option", &letters);
        } else if (ConfiguredValue(name, v)) {
            Line(name, "=", v, "configure", "configure");
        } else if (haveServer && r.kind == CK_SERVERNAME && !server.SVname.IsEmpty()) {
            Line(StrRef("Q9NAME"), "=", server.SVname, "serverid", "serverid");
        } else if (haveServer && name == "Q9PORT" && !server.SVaddress.IsEmpty()) {
            Line(StrRef("Q9PORT"), "=", server.SVaddress, "serverid", "serverid");
        } else if (EnvLine(r.env)) {
        } else if (r.kind == CK_SERVERNAME && *Enviro::ServiceName()) {
            Line(StrRef("Q9NAME"), "=", StrRef(Enviro::ServiceName()), "services registry", "environment");
        }
    }
    if (e->Test()) return;
    if (const StrPtr *c = opts ? opts->GetValue('C') : nullptr) {
        static const char *const modes[] = {"sensitive", "insensitive", "hybrid"};
        int m = StrPtr::CaseFolding();
        const char *mode = m >= 0 && m <= 2 ? modes[m] : "sensitive";
        if (tagged) {
            rh->SetVar("Type", "option");
            rh->SetVar("Name", "C");
            rh->SetVar("Value", *c);
            rh->Invoke("client-FstatInfo");
        } else {
            text << "Case-handling: " << mode << " (-C)\n";
        }
    }
    for (const char *t : {"f", "i"}) {
        if (!opts || !opts->GetValue(t[0])) continue;
        if (tagged) {
            rh->SetVar("Type", "option");
            rh->SetVar("Name", t);
            rh->SetVar("Value", "true");
            rh->Invoke("client-FstatInfo");
        } else {
            text << (t[0] == 'f' ? "threadingmode=single (-f)\n" : "threadingmode=inetd (-i)\n");
        }
    }
    for (int row = 0; row < Tunables::Rows && !e->Test(); row++) {
        const char *n = Tunables::Name(row);
        if (!n || !*n || !Tunables::IsSet(row)) continue;
        StrRef name(n);
        const char *source = TunableSource(name);
        StrBuf type("tunable (");
        type << source << ")";
        Line(name, ": ", StrNum(Tunables::Get(row)), source, type.Text());
    }
    const StrPtr &id = rh->settings->ServerId();
    if (!id.IsEmpty()) Line(StrRef("serverid"), "=", id, "serverid", "serverid");
    if (!e->Test()) SendText();
}

void Configure::ShowVariable(const StrPtr &var) {
    StrBuf v;
    if (const ConfigurableRow *r = FindRow(var)) {
        StrRef name(r->name);
        StrRef letters(r->flags);
        if (CommandLineSetting(name, v)) Line(name, "=", v, "-v", "option(-v)");
        if (const StrPtr *o = r->kind == CK_FAMILY ? nullptr : OptionValue(r->flags)) {
            StrBuf source("-");
            source << letters;
            Line(name, "=", *o, source, "option", &letters);
        }
        if (!ownName.IsEmpty() && Lookup(ownName, var, v, 0)) {
            StrBuf shown(ownName);
            shown << "#" << var;
            Line(shown, "=", v, "configure", "configure", &var, &ownName);
        }
        if (!clusterName.IsEmpty() && Lookup(clusterName, var, v, 0)) {
            StrBuf shown(clusterName);
            shown << "#" << var;
            Line(shown, "=", v, "configure", "configure", &var, &clusterName);
        }
        if (Lookup(anyServer, var, v, 0)) Line(var, "=", v, "configure", "configure", &var, &anyServer);
        if (haveServer && r->kind == CK_SERVERNAME && !server.SVname.IsEmpty())
            Line(StrRef("Q9NAME"), "=", server.SVname, "serverid", "serverid");
        else if (haveServer && name == "Q9PORT" && !server.SVaddress.IsEmpty())
            Line(StrRef("Q9PORT"), "=", server.SVaddress, "serverid", "serverid");
        EnvLine(r->env);
        if (r->def) Line(name, "=", StrRef(r->def), "default", "default");
        if (r->kind == CK_SERVERNAME && *Enviro::ServiceName())
            Line(StrRef("Q9NAME"), "=", StrRef(Enviro::ServiceName()), "services registry", "environment");
    } else {
        const int row = Tunables::Index(var);
        if (row < 0) {
            e->Set(MsgConfigure::Usage);
            return;
        }
        const StrNum current(Tunables::Get(row));
        if (Tunables::IsSet(row)) {
            if (CommandLineSetting(var, v)) Line(var, ":", current, "-v", "tunable (-v)");
            if (!ownName.IsEmpty() && Lookup(ownName, var, v, 0)) {
                StrBuf shown(ownName);
                shown << "#" << var;
                Line(shown, ":", v, "configure", "tunable (configure)");
            }
            if (!clusterName.IsEmpty() && Lookup(clusterName, var, v, 0)) {
                StrBuf shown(clusterName);
                shown << "#" << var;
                Line(shown, ":", v, "configure", "tunable (configure)");
            }
            if (Lookup(anyServer, var, v, 0)) Line(var, ":", v, "configure", "tunable (configure)");
            StrBuf debug;
            if (const char *d = env ? env->Get("Q9DEBUG") : nullptr) debug.Set(d);
            else Lookup(anyServer, StrRef("Q9DEBUG"), debug, 0);
            if (!e->Test() && strstr(debug.Text(), var.Text())) Line(var, ":", debug, "Q9DEBUG", "tunable (Q9DEBUG)");
        } else {
            Line(var, ":", current, "default", "tunable (default)");
        }
    }
    if (!e->Test()) SendText();
}

void Configure::ShowRows(const StrPtr *serverName) {
    DmConfigList list(rh->dm, e);
    int shown = 0;
    while (const DmrConfig *row = e->Test() ? nullptr : list.Next()) {
        if (rh->IsTerminated()) return;
        if (row->CFname == "configurationVersion") continue;
        if (serverName && StrPtr::SCompare(row->CFsname, *serverName)) continue;
        shown++;
        if (tagged) {
            rh->SetVar("Type", "configure");
            rh->SetVar("ServerName", row->CFsname);
            rh->SetVar("Name", row->CFname);
            rh->SetVar("Value", row->CFvalue);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            DmConfigList::Format(*row, &line);
            rh->ReportError(&line);
        }
    }
    if (e->Test() || shown || tagged) return;
    Error none;
    if (serverName) none.Set(MsgConfigure::NoneSetFor) << *serverName;
    else none.Set(MsgConfigure::NoneSet);
    rh->ReportError(&none);
}

void Configure::ShowEnv() {
    StrBuf letters;
    const StrPtr *value = nullptr;
    for (int i = 0; opts && opts->GetFlag(i, letters, value); i++) {
        if (tagged) {
            rh->SetVar("Type", "option");
            rh->SetVar("Name", letters);
            rh->SetVar("Value", *value);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            line.Set(MsgConfigure::Option) << letters << "" << *value;
            rh->ReportError(&line);
        }
    }
    for (const char *const *n = Enviro::KnownNames(); *n; n++) EnvLine(*n);
    SendText();
}

void Configure::ShowUndoc() {
    if (!tagged) {
        Tunables::List(text);
        SendText();
        return;
    }
    for (int row = 0; row < Tunables::Rows; row++) {
        const char *n = Tunables::Name(row);
        if (!n || !*n) continue;
        rh->SetVar("Type", "tunable");
        rh->SetVar("Name", n);
        rh->SetVar("Value", StrNum(Tunables::Get(row)));
        rh->Invoke("client-FstatInfo");
    }
}

void Configure::Set(const StrPtr &s, const StrPtr &var, StrBuf &value) {
    const int row = Tunables::Index(var);
    bool store = true;
    if (IsThisServer(s) && MemoryControl::IsMemoryRow(row)) {
        int32_t n = 0;
        Tunables::ParseValue(row, value, n);
        StrBuf report;
        int applied = MemoryControl::Apply(row, n, &report);
        if (applied) value.Set(StrNum(applied));
        if (report.Length() && !tagged) rh->SendText(report);
        store = !IsCmdMemory(row);
    }
    if (store) rh->dm->SetConfig(s, var, value, nullptr, 0, e);
    if (e->Test()) return;
    if (tagged) {
        rh->SetVar("Action", "set");
        rh->SetVar("ServerName", s);
        rh->SetVar("Name", var);
        rh->SetVar("Value", value);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error done;
    done.Set(MsgConfigure::Set) << s << var << value;
    rh->ReportError(&done);
}

void Configure::Unset(const StrPtr &s, const StrPtr &var) {
    const int row = Tunables::Index(var);
    const bool here = IsThisServer(s);
    if (here && IsCmdMemory(row)) {
        // Applied only, never stored: nothing to remove.
    } else {
        if (here && MemoryControl::IsMemoryRow(row)) MemoryControl::Reset(row);
        rh->dm->UnsetConfig(s, var, e);
    }
    if (e->Test()) return;
    if (here && row >= 0) Tunables::Unset(var);
    if (tagged) {
        rh->SetVar("Action", "unset");
        rh->SetVar("ServerName", s);
        rh->SetVar("Name", var);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error done;
    done.Set(MsgConfigure::Removed) << s << var;
    rh->ReportError(&done);
}

enum Form { SHOW_ALL, SHOW_ALLSERVERS, SHOW_SERVER, SHOW_VARIABLE, SHOW_ENV, SHOW_UNDOC, SET, UNSET };

}   // namespace

void userConfigure(Rh *rh, Error *e) {
    RhArgs a(rh);
    a.Parse("", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgConfigure::Usage, e);
    if (e->Test()) return;

    const StrPtr &word = a.argv[0];
    Form form = SHOW_ALL;
    StrBuf server, var, value;
    if (word == "set" || word == "unset") {
        if (a.argc != 2) {
            e->Set(MsgConfigure::Usage);
            return;
        }
        const bool set = word == "set";
        form = set ? SET : UNSET;
        ParseConfigArg(a.argv[1], server, var, value, set, e);
        if (e->Test()) return;
        if (set) {
            DmvValidateName(server, VN_BLANK_TO_UNDERSCORE, e);
            if (!e->Test()) rh->services->CheckDiskSpace(1 | 2, 0, e);
            if (!e->Test()) CheckConfigValue(server, var, value, rh->clientLevel, e);
        } else if (var == "unicode" || var == "Q9JOURNAL") {
            e->Set(MsgDm::ConfigNoChange) << var;
        }
    } else if (word == "show") {
        form = SHOW_ALL;
        if (a.argc > 1) {
            const StrPtr &w = a.argv[1];
            if (w == "allservers") form = SHOW_ALLSERVERS;
            else if (w == "env") form = SHOW_ENV;
            else if (w == "undoc") form = SHOW_UNDOC;
            else if (IsKnownVariable(w)) form = SHOW_VARIABLE, var.Set(w);
            else {
                form = SHOW_SERVER;
                server.Set(w);
                DmvValidateName(server, VN_BLANK_TO_UNDERSCORE, e);
            }
        }
    } else {
        e->Set(MsgConfigure::Usage);
    }
    if (e->Test()) return;

    const bool writes = form == SET || form == UNSET;
    if (rh->CheckService(writes ? SVCF_META_RW : SVCF_META_READ, e)) return;

    Configure c(rh, e);
    // List access is enough only for what acts on this process alone: the
    // six "cmd.memory." tunables for this server or "any". Anything that
    // stores a row needs super.
    const int row = writes ? Tunables::Index(var) : -1;
    const bool processOnly = writes && IsCmdMemory(row) && c.IsThisServer(server);
    if (processOnly ? !rh->CheckPerm(PB_LIST, 1, e) : !rh->CheckSuperOrOperator(e)) return;
    c.tagged = rh->taggedOutput != 0;   // known once the gate has run

    const StrPtr &id = rh->settings->ServerId();
    if (!id.IsEmpty()) {
        c.haveServer = rh->dm->GetServer(id, c.server, 0, e) != 0;
        if (e->Test()) return;
    }

    {
        DbLockSet ls(rh->dm->Env());
        ls.GetDb(TBL_COUNTERS, writes ? DbLockSet::WRITE : DbLockSet::READ);
        ls.GetDb(TBL_CONFIG, writes ? DbLockSet::WRITE : DbLockSet::READ);
        if (!ls.Lock(e)) return;
        switch (form) {
        case SHOW_ALL: c.ShowAll(); break;
        case SHOW_ALLSERVERS: c.ShowRows(nullptr); break;
        case SHOW_SERVER: c.ShowRows(&server); break;
        case SHOW_VARIABLE: c.ShowVariable(var); break;
        case SHOW_ENV: c.ShowEnv(); break;
        case SHOW_UNDOC: c.ShowUndoc(); break;
        case SET: c.Set(server, var, value); break;
        case UNSET: c.Unset(server, var); break;
        }
    }
    if (e->Test()) return;
    rh->Release(e);
}
