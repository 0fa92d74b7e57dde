/*
 * Builds a small server state by writing rows straight into the tables, without the checks a form
 * or command would make. The Add methods share PutViewRows for view lines, while Protect and
 * GraphPerm fill arrays in the caller record and touch no table. Start then makes the services and
 * points the caller at a client, and Bundle joins the data manager, services and caller into one
 * argument object.
 */
#include "fileargs_helper.h"

#include <gtest/gtest.h>

#include "dm16_helper.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"

namespace {

// The position of the mark plus one is the map type, so "-" gives 1 and "&" gives 5. This ties the
// order of marks to the values of MapType, and FaMapLines relies on the same order.
std::pair<MapType, std::string> SplitMark(const std::string &text) {
    static const std::string marks = "-+$@&";
    if (!text.empty()) {
        size_t k = marks.find(text[0]);
        if (k != std::string::npos) return {(MapType)(k + 1), text.substr(1)};
    }
    return {MapInclude, text};
}

void PutViewRows(Dm &dm, const char *name, const std::vector<MapLine> &view) {
    int seq = 0;
    for (const MapLine &l : view) {
        auto [type, rest] = SplitMark(l);
        // The first blank divides the sides, so the left one can't contain a blank but the right
        // one can. A line without a blank gets an empty right side.
        size_t blank = rest.find(' ');
        DmrView v;
        v.VIname.Set(name);
        // Numbering starts at 0 on each call, so a second call for the same name reuses the
        // sequence numbers of the first.
        v.VIseq = seq++;
        v.VImapflag = type;
        v.VIdfile.Set(StrRef(rest.substr(0, blank).c_str()));
        v.VIvfile.Set(StrRef(blank == std::string::npos ? "" : rest.substr(blank + 1).c_str()));
        DmPutRow(dm, TBL_VIEW, &v);
    }
}

}   // namespace

FileArgsFixture::FileArgsFixture() = default;
FileArgsFixture::~FileArgsFixture() = default;

void FileArgsFixture::AddDepot(const char *name, int type, const char *map) {
    DmrDepot d;
    d.DPname.Set(name);
    d.DPtype = type;
    // Without a map the depot gets its own name, so "depot" maps to "depot/...".
    std::string m = map ? map : std::string(name) + "/...";
    d.DPmap.Set(StrRef(m.c_str()));
    DmPutRow(*dm, TBL_DEPOT, &d);
}

void FileArgsFixture::AddClient(const char *name, const char *clientRoot, const std::vector<MapLine> &view,
                                const char *stream, char type, const char *serverId) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOmount.Set(clientRoot);
    d.DOstream.Set(stream);
    d.DOserverid.Set(serverId);
    DmPutRow(*dm, TBL_DOMAIN, &d);
    PutViewRows(*dm, name, view);
}

void FileArgsFixture::AddLabel(const char *name, const char *revision, const std::vector<MapLine> &view, int options,
                               char type) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOextra.Set(revision);
    d.DOoptions = options;
    DmPutRow(*dm, TBL_DOMAIN, &d);
    PutViewRows(*dm, name, view);
}

void FileArgsFixture::AddBranch(const char *name, const std::vector<MapLine> &view) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = 'b';
    DmPutRow(*dm, TBL_DOMAIN, &d);
    PutViewRows(*dm, name, view);
}

void FileArgsFixture::AddView(const char *name, const std::vector<MapLine> &view) { PutViewRows(*dm, name, view); }

void FileArgsFixture::AddChange(int change, int status, const char *client, const char *identity) {
    DmrChange c;
    c.CHchange = change;
    c.CHkey = change;
    c.CHclient.Set(client);
    c.CHstatus = (uint8_t)status;
    c.CHidentity.Set(identity);
    DmPutRow(*dm, TBL_CHANGE, &c);
    // The identity index gets a row only when there is an identity, and that row must carry the
    // same change number as the change itself.
    if (*identity) {
        DmrChangeIdx x;
        x.CDidentity.Set(identity);
        x.CDchange = change;
        DmPutRow(*dm, TBL_CHANGEIDX, &x);
    }
}

void FileArgsFixture::AddRepo(const char *name) {
    DmrRepo r;
    r.RPrepo.Set(name);
    DmPutRow(*dm, TBL_REPO, &r);
}

// Replaces all earlier protection rows, unlike GraphPerm, which adds to those present. Row order
// is kept in PRseq.
void FileArgsFixture::Protect(const std::vector<std::string> &rows) {
    caller.protections = std::make_unique<DbArray>(*GetSchemas().protect);
    int seq = 0;
    for (const std::string &r : rows) {
        size_t blank = r.find(' ');
        std::string level = r.substr(0, blank), path = r.substr(blank + 1);
        DmrProtect p;
        p.PRseq = seq++;
        Error e;
        int perm = 0;
        DmvParsePerm(perm, StrRef(level.c_str()), &e);
        EXPECT_FALSE(e.Test()) << level;
        p.PRperm = perm;
        // The "-" belongs to the path, not the level: "list -//depot/secret/..." gives level list
        // and an exclusion of "//depot/secret/...".
        if (!path.empty() && path[0] == '-') {
            p.PRmapflag = MapExclude;
            path = path.substr(1);
        }
        p.PRdfile.Set(StrRef(path.c_str()));
        caller.protections->New(&p);
    }
}

void FileArgsFixture::GraphPerm(const char *repo, int perm) {
    if (!caller.graphPerms) caller.graphPerms = std::make_unique<DbArray>(*GetSchemas().graphPerm);
    DmrGraphPerm g;
    g.GPrepo.Set(repo);
    g.GPperm = perm;
    caller.graphPerms->New(&g);
}

void FileArgsFixture::Start(const char *client, const char *cwd) {
    Error e;
    services = std::make_unique<DmServices>(dm.get(), nullptr, &e);
    ASSERT_FALSE(e.Test());
    // Whatever an earlier Start derived from its client is cleared, so that a test can switch
    // clients on one fixture without leftovers.
    caller.client = DmrDomain();
    caller.pathSyntax.reset();
    caller.clientPrefix.Clear();
    caller.root.Clear();
    caller.reposBuilt = 0;
    caller.clientKind = 0;
    caller.cwd.Set(cwd);
    if (!*client) return;
    DmrDomain row;
    if (dm->GetDomain('c', StrRef(client), row, 0, &e)) {
        ASSERT_TRUE(caller.SetClient(row, StrRef("UNIX"), &e));
    } else {
        // A client without a row is allowed: the caller then knows just its name, and the rest of
        // the record keeps its defaults.
        caller.client.DOname.Set(client);
    }
    ASSERT_FALSE(e.Test());
}

std::unique_ptr<DmFileArgs> FileArgsFixture::Bundle(DmRight permission, Error *e) {
    // Without an earlier Start the bundle has no client and an empty working directory, so tests
    // that need either must call Start first.
    if (!services) Start();
    return std::make_unique<DmFileArgs>(dm.get(), services.get(), &caller, permission, e);
}

std::vector<std::string> FaMapLines(const ViewMap *m) {
    std::vector<std::string> out;
    if (!m) return out;
    static const char marks[] = " -+$@&";
    // The map's index runs against the listing order, so counting down gives the lines as a view
    // would list them. A null map gives no lines.
    for (int i = m->Count() - 1; i >= 0; i--) {
        ViewMapEntry *l = m->GetEntry(i);
        std::string mark = l->Type() == MapInclude ? "" : std::string(1, marks[l->Type()]);
        out.push_back(mark + l->Half(LHS).Text().Text() + " " + l->Half(RHS).Text().Text());
    }
    return out;
}
