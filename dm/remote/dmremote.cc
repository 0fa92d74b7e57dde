/*
 * Serves revisions and table rows of another server as if they were local. A DmRemoteLbr fetches
 * the whole revision into a temporary file on Open and reads from that. A DmRemotePipe keeps a
 * batch of rows: Position notes the wanted key and marks the batch stale unless it can still serve
 * that key, and Fetch asks the server again when it is stale, then walks the batch.
 */
#include "dm/remote/dmremote.h"

#include "lbr/msglbrsvc.h"
#include "sys/filesys.h"

DmRemoteLbr::DmRemoteLbr(RemoteServer *s, const StrPtr &t, const StrPtr &f, const StrPtr &r, const StrPtr &d)
    : Lbr(f, r), lbrFile(f), lbrRev(r), lbrType(t), depotFile(d), server(s) {}

DmRemoteLbr::~DmRemoteLbr() { delete temp; }

int DmRemoteLbr::Open(int mode, Error *e) {
    if (mode) {
        e->Set(MsgLbrSvc::RemoteNoCheckin) << lbrFile;
        return 0;
    }
    delete temp;
    temp = FileSys::Create(2).release();
    temp->MakeGlobalTemp();
    temp->SetDeleteOnClose();
    server->FileFetch(lbrFile, lbrRev, lbrType, depotFile, temp, e);
    if (!e->Test()) temp->Open(FOM_READ, e);
    isOpen = !e->Test();
    // A failed fetch leaves no temporary file behind, so a later Read returns 0.
    if (!isOpen) {
        delete temp;
        temp = nullptr;
    }
    return isOpen;
}

int DmRemoteLbr::Read(char *buf, int size, Error *e) { return temp ? temp->Read(buf, size, e) : 0; }

void DmRemoteLbr::Close(Error *) {
    delete temp;   // closes and removes the fetched copy
    temp = nullptr;
    isOpen = 0;
}

void DmRemoteLbr::Delete(Error *e) { e->Set(MsgLbrSvc::RemoteNoDelete) << lbrFile; }

DmRemotePipe::DmRemotePipe(RemoteServer *s, int range, int d, const std::vector<StrBuf> *lines, const DbTableDesc *td)
    : server(s), table(td->name), keyOrder(td->key), desc(td), remoteRange(range), dirs(d) {
    layout = td->layout;
    layout0 = DbSchema::FindVersion(td->layout, 0);
    if (!layout0) layout0 = td->layout;
    key = layout->NewRecord();
    // Until Position is called, the first request starts from the lowest key.
    layout->SetLowest(key);
    batch = std::make_unique<DbArray>(*layout);
    if (lines) {
        hasMap = true;
        map = *lines;
    }
}

DmRemotePipe::~DmRemotePipe() {
    batch.reset();
    layout->FreeRecord(key);
}

bool DmRemotePipe::Ask(Error *e) {
    batch->Clear();
    int n = server->DbPipe(table, desc, remoteRange, dirs, hasMap ? &map : nullptr, key, batch.get(), e);
    return n > 0 && !e->Test();
}

int DmRemotePipe::Fetch(void *row, Error *e) {
    if (e->Test()) return 0;
    if (!valid) {
        if (!Ask(e)) return 0;
        // Search needs the rows in key order, and it finds where the walk starts.
        batch->Sort(*keyOrder);
        next = batch->Search(key, *keyOrder);
        valid = true;
    }
    for (;;) {
        if (batch->GetCopy(row, next)) {
            ++next;
            ++rows;
            return 1;
        }
        if (server->AnswersComplete() || batch->Count() == 0) return 0;
        // An older server answers in portions: ask again from the last
        // row, which comes back first in the next portion.
        layout->CopyRecord(key, batch->Get(batch->Count() - 1));
        // Ask empties the batch, which is why the last row was copied to key first. After a, b, c
        // the next portion c, d, e is read from index 1; a portion of one row is taken as the end.
        if (!Ask(e) || batch->Count() <= 1) return 0;
        // Taken in the order received; the repeated row is skipped only
        // when it is the one we already returned.
        next = keyOrder->Compare(batch->Get(0), key) == 0 ? 1 : 0;
    }
}

void DmRemotePipe::Position(const void *k) {
    next = batch->Count() ? batch->Search(k, *keyOrder) : 0;
    bool was = positioned;
    positioned = true;
    if (valid) {
        int mode = server->IgnoresCase() ? 2 : 0;
        // A complete answer to the same key already holds all that a new request would bring.
        if (was && server->AnswersComplete() && keyOrder->Compare(k, key, mode) == 0) return;
        const void *at = batch->Get(next);
        // The exact row is in the batch, so the walk can go on from it.
        if (at && keyOrder->Compare(at, k) == 0) return;
    }
    layout->CopyRecord(key, k);
    valid = false;
}
