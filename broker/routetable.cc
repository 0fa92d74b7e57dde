#include "broker/routetable.h"

#include "broker/msgbroker.h"
#include "db/dbschema.h"
#include "db/table.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/datetime.h"

namespace {

struct Layout {
    const DbSchema *layout;
    const SchemaKey *key;
};

const Layout &RoutingLayout() {
    static const Layout l = [] {
        static const DbColumnDecl cols[] = {
            {"RIindex", DmvTypeKey::Get(), 1},
            {"RItype", DmvTypeInt::Get(), 1},
            {"RIserverID", DmvTypeServerID::Get(), 1},
            {"RIwhen", DmvTypeInt::Get(), 1},
        };
        DbSchema *s = new DbSchema(4, cols, 2, 0);
        s->SetTrace("routing");
        return Layout{s, new SchemaKey(*s, (int)sizeof(RouteRecord), "RIindex,RItype")};
    }();
    return l;
}

// One operation's handle: opened (the file made when missing) and locked.
class Handle {
public:
    Handle(const StrBuf &file, DbTable::Mode mode, Error *e)
        : table(file.Text(), RoutingLayout().key, RoutingLayout().layout, DbTableDesc::NotJournaled) {
        table.Open(0, e);
        if (!e->Test()) locked = table.Lock(mode, true, e) && !e->Test();
    }
    ~Handle() {
        if (locked) {
            Error ue;
            table.Lock(DbTable::NONE, true, &ue);
        }
    }
    bool Ok() const { return locked; }
    DbTable table;

private:
    bool locked = false;
};

}   // namespace

RouteTable::RouteTable(const char *f) : file(f) {}

int RouteTable::Lookup(RouteRecord &r, Error *e) {
    Handle h(file, DbTable::READ, e);
    if (!h.Ok()) return 1;
    int found = h.table.Get(&r, e);
    return found && !e->Test() ? 0 : 1;
}

int RouteTable::Store(const RouteRecord &r, Error *e) {
    Handle h(file, DbTable::WRITE, e);
    if (h.Ok()) {
        h.table.Put(&r, e);
        if (!e->Test()) h.table.Flush(e);
    }
    return e->Test() ? 1 : 0;
}

void RouteTable::LoadAll(Error *e) {
    loaded.clear();
    next = 0;
    Handle h(file, DbTable::READ, e);
    if (!h.Ok()) return;
    DbCursor c(&h.table);
    c.Position(nullptr);
    for (;;) {
        RouteRecord r;
        if (!c.Next(&r, e) || e->Test()) break;
        loaded.push_back(std::move(r));
    }
}

const RouteRecord *RouteTable::Next() { return next < loaded.size() ? &loaded[next++] : nullptr; }

void RouteTable::Format(const RouteRecord &r, Error *e) {
    char when[DateTime::DateTimeBufSize];
    DateTime::Fmt(r.RIwhen, when);
    e->Set(MsgBroker::Route) << (r.RItype == RouteRecord::CLIENT ? "client" : "user") << r.RIindex
                             << (r.RIserverID.IsEmpty() ? StrRef("\"\"") : StrRef(r.RIserverID)) << when;
}
