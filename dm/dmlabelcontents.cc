#include "dm/dmlabelcontents.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "db/dbarray.h"
#include "db/dbrecord.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/msgdm16.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/uuid.h"

namespace {

DbRecord MakeLayout() {
    DbRecord layout;
    layout.PlaceField(DmvTypeFile::Get(), "LLfile");
    layout.PlaceField(DmvTypeRev::Get(), "LLrev");
    return layout;
}

}   // namespace

LabelContents::LabelContents() = default;
LabelContents::~LabelContents() = default;

const DbRecord &LabelContents::Layout() {
    static const DbRecord layout = MakeLayout();
    return layout;
}

LabelContents::Entry &LabelContents::Add(const StrPtr &name) {
    for (auto &e : entries)
        if (!StrPtr::SCompare(e->name, name)) return *e;
    auto e = std::make_unique<Entry>();
    e->name.Set(name);
    e->contents = std::make_unique<DbArray>(Layout());
    entries.push_back(std::move(e));
    return *entries.back();
}

LabelContents::Entry &LabelContents::AddTemporary() {
    StrBuf name;
    WeakUUID().Fmt(name);
    return Add(name);
}

DbArray *LabelContents::Find(const StrPtr &name) const {
    for (const auto &e : entries)
        if (!StrPtr::SCompare(e->name, name)) return e->contents.get();
    return nullptr;
}

void LabelContents::Remove(const StrPtr &name, Error *e) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (StrPtr::SCompare((*it)->name, name)) continue;
        entries.erase(it);
        return;
    }
    e->Set(MsgDm16::NoSuchDomain) << "Temporary label" << name;
}

void LabelContents::Sort(DbArray &rows, Error *e) {
    std::vector<LabelContentsRow> all;
    for (int i = 0; i < rows.Count(); i++) all.push_back(*static_cast<const LabelContentsRow *>(rows.Get(i)));
    std::sort(all.begin(), all.end(), [](const LabelContentsRow &a, const LabelContentsRow &b) {
        const int c = StrPtr::SCompare(a.LLfile, b.LLfile);
        return c ? c < 0 : a.LLrev > b.LLrev;
    });
    rows.Clear();
    for (size_t i = 0; i < all.size(); i++) {
        if (i && !StrPtr::SCompare(all[i].LLfile, all[i - 1].LLfile)) continue;
        rows.Put(&all[i], e);
        if (e->Test()) return;
    }
}

void LabelContents::DropAutoreload() {
    std::erase_if(entries, [](const std::unique_ptr<Entry> &e) { return e->autoreload; });
}

void LabelContents::DropAutoreload(const StrPtr &name) {
    std::erase_if(entries,
                  [&](const std::unique_ptr<Entry> &e) { return e->autoreload && !StrPtr::SCompare(e->name, name); });
}

DbArray *Dm::LoadAutoreloadLabel(DmServices *services, const StrPtr &name, int lock, Error *e) {
    if (!services) {
        e->Set(MsgDm16::NoSuchDomain) << "Label" << name;
        return nullptr;
    }
    // A labelsync, which rewrites the file, holds "labels" exclusively.
    bool locked = false;
    if (lock && serverLocks) {
        serverLocks->Lock(StrRef("labels"), name, 0, e);
        if (e->Test()) return nullptr;
        locked = true;
    }
    std::vector<DmrLabel> rows;
    UnloadArchive file(0);
    DmrRev rev;
    file.SetDepotFile(*services, 'l', name, &rev, e);
    const bool recorded = !e->Test() && GetRevUx(rev, e);
    // A replica's copy that is not the master's is fetched again.
    if (recorded && lock && (GetFlags() & DM_REPLICA)) {
        file.SetArchive(*services, rev, e);
        Error probe;
        StrBuf digest;
        if (!e->Test() && file.Open(*services, 'l', name, UnloadArchive::READ, 0, &probe)) {
            file.Close(&probe);
            file.Digest(*services, digest, &probe);
            StrBuf expected;
            static const unsigned char none[16] = {};
            if (memcmp(rev.REdigest, none, sizeof none)) StrOps::OtoX(rev.REdigest, 16, expected);
            if (!probe.Test() && !expected.IsEmpty() && digest != expected) file.Unlink(*this, *services, &probe);
        }
    }
    if (!e->Test()) {
        if (Tunables::Get(DT_DMC) > 2) DebugPrintf(DT_DMC, "Reading autoreload label %s\n", name.Text());
        Error read;
        bool ok = DmReadUnloadedLabel(*this, *services, name, rows, &read);
        for (int attempt = 0; !ok && lock && (GetFlags() & DM_REPLICA) && recorded && attempt < 40; attempt++) {
            Error fetch;
            if (!services->FetchArchive(rev, &fetch) || fetch.Test()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            read.Clear();
            rows.clear();
            ok = DmReadUnloadedLabel(*this, *services, name, rows, &read);
        }
        // An unreadable file fails the command: taken as an empty label it
        // would make a sync remove every file of the label.
        if (!ok) *e = read;
    }
    if (locked) {
        Error ue;
        serverLocks->Unlock(StrRef("labels"), name, 0, &ue);
    }
    if (e->Test()) return nullptr;

    LabelContents &list = services->Labels();
    Error ignored;
    list.Remove(name, &ignored);
    LabelContents::Entry &entry = list.Add(name);
    entry.autoreload = true;
    for (const DmrLabel &l : rows) {
        LabelContentsRow r;
        r.LLfile.Set(l.LAfile);
        r.LLrev = l.LArev;
        entry.contents->Put(&r, e);
        if (e->Test()) return nullptr;
    }
    return entry.contents.get();
}
