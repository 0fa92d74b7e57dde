#include "services_content_helper.h"

#include "schema/dmrrows.h"

std::string ErrorText(const Error &e) {
    StrBuf t;
    e.Fmt(t);
    std::string s(t.Text());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void AddDepotRow(Dm &dm, const char *name, int type, const char *map, const char *extra) {
    DmrDepot d;
    d.DPname.Set(name);
    d.DPtype = type;
    d.DPmap.Set(map);
    d.DPextra.Set(extra);
    Error e;
    dm.PutDepot(d, &e);
}
