/*
 * Spreads the sending of files over several connections by way of a queue table. The command's
 * side calls Setup, may lower or cancel the plan by thread count and size estimates, collects rows
 * in memory with Queue or QueueGraph, and writes them with Flush; SetVariables passes on the task
 * number and limits. The sending side calls GetBatch to take rows out of the table, then Fetch to
 * turn them one by one into revision, have and working rows. Both sides need SetOwner first,
 * because a task's files are given only to the user and client that queued them.
 */
#include "dmc/submit/dmparallel.h"

#include <cstring>
#include <string_view>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/remote/dmsendq.h"
#include "dmc/submit/msgdmparallel.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/process.h"

namespace {

// The owner row of a task: sequence 0, before every queued file.
constexpr int OwnerSeq = 0;

bool Level(int n) { return Tunables::Get(DT_DMC) >= n; }

// A value of the option text: digits (a sign allowed) whose low 32 bits
// are not negative.
bool Number(const StrPtr &v, int64_t &out) {
    // 2147483648 is refused, for example, as its low half is negative when read as int32_t.
    if (v.IsEmpty() || !v.IsNumeric()) return false;
    out = v.Atoi64();
    return (int32_t)out >= 0;
}

}   // namespace

// The process id serves as the task number until GetBatch replaces it with the number it is given.
DmParallelSendData::DmParallelSendData(Dm *d, bool send) : taskId(Process::GetPid()), dm(d), clientSend(send) {}

DmParallelSendData::~DmParallelSendData() = default;

void DmParallelSendData::Usage(Error *e) const {
    e->Set(clientSend ? MsgDmParallel::UsageReceive : MsgDmParallel::UsageSend);
}

void DmParallelSendData::ParseOptions(const StrPtr *text, Error *e) {
    if (!text) return;
    std::string_view all(text->Text(), (size_t)text->Length());
    int64_t v = 0;
    // A text without "=" is a bare thread count: "8" sets threads to 8 and leaves the rest at
    // zero.
    if (all.find('=') == std::string_view::npos) {
        if (!Number(*text, v)) {
            Usage(e);
            return;
        }
        threads = (int32_t)v;
        return;
    }
    while (!all.empty()) {
        const size_t comma = all.find(','), eq = all.find('=');
        // Each item needs a name and its own "=": "t=4,8,b=2" fails at "8" because the next "="
        // lies beyond the comma. A comma at the very end is accepted, since nothing is left to
        // parse.
        if (eq == std::string_view::npos || eq == 0 || (comma != std::string_view::npos && eq > comma)) {
            Usage(e);
            return;
        }
        const std::string_view name = all.substr(0, eq);
        const size_t end = comma == std::string_view::npos ? all.size() : comma;
        StrBuf value;
        // In "t=4,b=2" the "=" is at 1 and the comma at 3, so the value is one character long,
        // "4".
        value.Set(all.data() + eq + 1, (int)(end - eq - 1));
        if (!Number(value, v)) {
            if (Level(3)) DebugPrintf(DT_DMC, "%s is not a number\n", value.Text());
            Usage(e);
            return;
        }
        // Names may be shortened. The tests run in order, so "b" to "batch" mean batch and
        // "batchs" is the first form that means batchsize; likewise "m" to "min" mean min and
        // "mins" starts minsize.
        auto prefixOf = [&](std::string_view of) {
            return name.size() <= of.size() && of.substr(0, name.size()) == name;
        };
        const int32_t low = (int32_t)v;
        bool positive = true;
        // Zero is allowed for threads alone; the other values must be above zero.
        if (prefixOf("threads")) {
            threads = low;
        } else if (prefixOf("batch")) {
            batch = low;
            positive = low > 0;
        } else if (!clientSend && name.size() >= 6 && name.size() <= 9 && prefixOf("batchsize")) {
            batchSize = v;
            positive = v > 0;
        } else if (prefixOf("min")) {
            min = low;
            positive = low > 0;
        } else if (!clientSend && name.size() >= 4 && name.size() <= 7 && prefixOf("minsize")) {
            minSize = v;
            positive = v > 0;
        } else {
            if (Level(3)) {
                StrBuf rest;
                rest.Set(all.data(), (int)all.size());
                DebugPrintf(DT_DMC, "%s (len %d) unknown\n", rest.Text(), (int)name.size());
            }
            Usage(e);
            return;
        }
        if (!positive) {
            Usage(e);
            return;
        }
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
}

// Returns 0 only on an error. A return of 1 does not mean that parallel sending is on: that is in
// enabled, which the later calls test.
int DmParallelSendData::Setup(const StrPtr *text, const char *handleName, bool clientCapable, int kind, Error *e) {
    ParseOptions(text, e);
    if (e->GetSeverity() > E_INFO) return 0;
    const int max = Tunables::Get(TN_NET_PARALLEL_MAX);
    enabled = threads || batch || batchSize || min || minSize;
    // The tunables count only when no option text was given. A text of "0" leaves all values at
    // zero and so keeps parallel sending off for this command, whatever the tunables say.
    if (!text && !enabled) {
        if (kind == SYNC) {
            threads = Tunables::Get(TN_NET_PARALLEL_THREADS);
            if (threads) {
                min = Tunables::Get(TN_NET_PARALLEL_MIN);
                minSize = Tunables::Get(TN_NET_PARALLEL_MINSIZE);
                batch = Tunables::Get(TN_NET_PARALLEL_BATCH);
                batchSize = Tunables::Get(TN_NET_PARALLEL_BATCHSIZE);
                enabled = true;
            }
        } else if (kind == SUBMIT || kind == SHELVE) {
            const bool sub = kind == SUBMIT;
            threads = Tunables::Get(sub ? TN_NET_PARALLEL_SUBMIT_THREADS : TN_NET_PARALLEL_SHELVE_THREADS);
            if (threads) {
                min = Tunables::Get(sub ? TN_NET_PARALLEL_SUBMIT_MIN : TN_NET_PARALLEL_SHELVE_MIN);
                batch = Tunables::Get(sub ? TN_NET_PARALLEL_SUBMIT_BATCH : TN_NET_PARALLEL_SHELVE_BATCH);
                enabled = true;
            }
        }
    }
    enabled = enabled && clientCapable;
    if (!enabled) return 1;
    // A shelve that a submit runs for itself says nothing of its own.
    const bool silent = kind == SUBMIT && !StrPtr::SCompare(StrRef(handleName), StrRef("shelve"));
    if (!max) {
        if (!silent) DebugPrintf("Parallel transmission cancelled: net.parallel.max must be set > 0.\n");
        enabled = false;
        return 1;
    }
    // Fills in what the options or tunables left at zero: "threads=2" alone gives batches of 8
    // files and a minimum of 9.
    if (!threads) threads = 4;
    if (!batch) batch = 8;
    if (!batchSize) batchSize = 0x80000;
    if (!min) min = 9;
    if (!minSize) minSize = 0x90000;
    handle.Set(handleName);
    // The cap comes after the default, so with a maximum of 2 the default of 4 threads becomes 2
    // as well.
    if (threads > max) {
        if (!silent) DebugPrintf("%s thread count exceeds net.parallel.max: setting to %d\n", handleName, max);
        threads = max;
    }
    if (Level(2)) {
        if (clientSend) DebugPrintf(DT_DMC, "Parallel: t/b/m==%d/%d/%d\n", threads, batch, min);
        else
            DebugPrintf(DT_DMC, "Parallel: t/b/s/m/x==%d/%d/%lld/%d/%lld\n", threads, batch, (long long)batchSize, min,
                        (long long)minSize);
    }
    // Process ids recur, so rows left under this number must go before new ones are queued, or
    // they would be sent with them.
    ClearTask(e);
    if (e->GetSeverity() > E_INFO) return 0;
    if (Level(2)) DebugPrintf(DT_DMC, "Parallel transmission for task %d\n", taskId);
    return 1;
}

void DmParallelSendData::LimitThreads(int serverThreads, int otherTransmits) {
    const int available = serverThreads - otherTransmits;
    // With 10 threads allowed and 7 in use, 3 are left and a plan of 4 is cut to 3. With 9 in use
    // only one is left, which is no parallel sending at all.
    if (available < 2) {
        if (Level(2)) DebugPrintf(DT_DMC, "Parallel transmission cancelled: too many other user-transmits.\n");
        enabled = false;
    } else if (threads > available) {
        if (Level(2)) DebugPrintf(DT_DMC, "Parallel transmission limited to %d threads.\n", available);
        threads = available;
    }
}

bool DmParallelSendData::TooSmall(const NetworkEstimates &est, bool countOnly) const {
    // Falling short of either limit is enough: 20 files of 20000 bytes together pass a minimum of
    // 9 files but not one of 0x90000 (589824) bytes. With countOnly the bytes are ignored.
    if (est.filesAdded + est.filesUpdated < (int64_t)min) return true;
    return !countOnly && minSize && est.bytesAdded + est.bytesUpdated < minSize;
}

void DmParallelSendData::CheckSize(const NetworkEstimates &est, bool countOnly) {
    if (!enabled || !TooSmall(est, countOnly)) return;
    // Cancels for the rest of this object's use, unlike BigEnough, which answers for one estimate
    // and leaves enabled alone, so that a later estimate can still pass.
    enabled = false;
    if (Level(2)) DebugPrintf(DT_DMC, "Parallel transmission cancelled .. too small\n");
}

bool DmParallelSendData::BigEnough(const NetworkEstimates &est, bool countOnly) const {
    if (!enabled) return false;
    if (!TooSmall(est, countOnly)) return true;
    if (Level(2)) DebugPrintf(DT_DMC, "Parallel transmission cancelled .. too small\n");
    return false;
}

// Flush writes these names into the owner row and GetBatch compares them with it, so they must be
// set before either is called.
void DmParallelSendData::SetOwner(const StrPtr &user, const StrPtr &client) {
    ownerUser.Set(user);
    ownerClient.Set(client);
}

bool DmParallelSendData::Queue(const DmrRev &rev, int flags, int clientType, const StrPtr &clientFile, int clientRev,
                               const unsigned char *secondDigest, Error *e) {
    // False with no error in e means that the file was not queued and is still the caller's to
    // send.
    if (!enabled) return false;
    DmrSendQ &r = queue.emplace_back();
    r.SQtaskid = taskId;
    // The sequence goes on counting across flushes, so rows of a later flush do not reuse the keys
    // of earlier ones.
    r.SQseq = ++sequence;
    r.SQhandle.Set(handle);
    r.SQdepotfile.Set(rev.REdfile);
    r.SQclientfile.Set(clientFile);
    // The client's revision and the depot's (SQdepotrev) are kept apart: Fetch puts the first into
    // the have row and the second into the revision row.
    r.SQrev = clientRev;
    r.SQdtype = rev.REtype;
    r.SQmodtime = rev.REmodtime;
    memcpy(r.SQdigest, rev.REdigest, sizeof r.SQdigest);
    r.SQsize = rev.REsize;
    r.SQlbrfile.Set(rev.REafile);
    r.SQlbrrev.Set(rev.REarev);
    r.SQlbrtype = rev.REatype;
    r.SQflags = flags;
    r.SQclienttype = clientType;
    r.SQdepotrev = rev.RErev;
    r.SQchange = rev.REchange;
    r.SQdate = rev.REdate;
    if (secondDigest) memcpy(r.SQsdigest, secondDigest, sizeof r.SQsdigest);
    if (Level(3)) DebugPrintf(DT_DMC, "Queue send of %s with flags %x\n", rev.REdfile.Text(), flags);
    return e->GetSeverity() <= E_INFO;
}

bool DmParallelSendData::QueueGraph(const StrPtr &clientFile, const StrPtr &depotFile, const StrPtr &archiveFile,
                                    int type, int rev, const unsigned char objectId[20], int repoSlot, int flags,
                                    Error *e) {
    if (!enabled) return false;
    DmrSendQ &r = queue.emplace_back();
    r.SQtaskid = taskId;
    r.SQseq = ++sequence;
    r.SQhandle.Set(handle);
    r.SQdepotfile.Set(depotFile);
    r.SQclientfile.Set(clientFile);
    r.SQrev = rev;
    r.SQdtype = type;
    // GetBatch adds this to its byte total, so graph rows never fill a positive byte limit; the
    // file count bounds their batches.
    r.SQsize = -1;
    r.SQlbrfile.Set(archiveFile);
    r.SQlbrtype = 0xffff;
    r.SQflags = flags;
    r.SQclienttype = type;
    r.SQdepotrev = rev;
    memcpy(r.SQbsha, objectId, sizeof r.SQbsha);
    r.SQreposlot = repoSlot;
    if (Level(3)) DebugPrintf(DT_DMC, "Queue graph send of %s with flags %x\n", depotFile.Text(), flags);
    return e->GetSeverity() <= E_INFO;
}

void DmParallelSendData::Flush(Error *e) {
    // With nothing queued no owner row is written either, and GetBatch then finds no task.
    if (queue.empty()) return;
    if (Level(3)) DebugPrintf(DT_DMC, "DmParallelSendData::Flush()\n");
    // One lock over the whole flush; each row's own lock nests in it.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_SENDQ, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrSendQ owner;
    owner.SQtaskid = taskId;
    owner.SQseq = OwnerSeq;
    owner.SQhandle.Set(handle);
    owner.SQdepotfile.Set(ownerUser);
    owner.SQclientfile.Set(ownerClient);
    // The owner row is put under the same lock as the files, because GetBatch gives nothing from a
    // task that does not begin with it. A later flush puts it again under the same key.
    DmSendQueue::PutRow(dm, owner, e);
    for (const DmrSendQ &r : queue) {
        // On an error the queue in memory is kept, not cleared.
        if (e->GetSeverity() > E_INFO) return;
        DmSendQueue::PutRow(dm, r, e);
    }
    // Written rows are the transmit commands' now: a later flush of the
    // same task (the graph sync flushes per argument) adds only new ones.
    if (e->GetSeverity() <= E_INFO) queue.clear();
}

void DmParallelSendData::SetVariables(StrDict *out) const {
    out->SetVar("token", StrNum(taskId));
    // The task number, file limit and byte limit are the values GetBatch takes as text. The byte
    // limit is left out when the client sends.
    out->SetVar("blockCount", StrNum(batch));
    out->SetVar("peer", StrNum(threads));
    if (clientSend) out->SetVar("clientSend");
    else if (batchSize) out->SetVar("scanSize", StrNum(batchSize));
}

void DmParallelSendData::ClearTask(Error *e) { DmSendQueue::DelTask(dm, taskId, e); }

bool DmParallelSendData::GetBatch(const StrPtr *taskText, const StrPtr *batchText, const StrPtr *sizeText, Error *e) {
    // Drops the previous batch, so one object can call GetBatch again and again.
    queue.clear();
    fetchIndex = 0;
    if (!taskText) {
        if (Level(3)) DebugPrintf(DT_DMC, "Transmit missing taskID\n");
        return false;
    }
    taskId = (int)taskText->Atoi64();
    batch = batchText ? (int)batchText->Atoi64() : 0;
    if (batch < 1) {
        if (Level(3))
            DebugPrintf(DT_DMC, "Strange batch size %s, assuming 1\n", batchText ? batchText->Text() : "NULL");
        batch = 1;
    }
    batchSize = sizeText ? sizeText->Atoi64() : 0;

    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_SENDQ, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    {
        DmrSendQ pos;
        t->Key()->SetLowest(&pos);
        pos.SQtaskid = taskId;
        pos.SQseq = OwnerSeq;
        DbCursor c(t);
        c.Position(&pos);
        DmrSendQ r;
        // The task's files go only to the connections of its own user and
        // client; a task without its owner row has nothing to give.
        if (!c.Next(&r, e) || r.SQtaskid != taskId || r.SQseq != OwnerSeq ||
            StrPtr::SCompare(r.SQdepotfile, ownerUser) || StrPtr::SCompare(r.SQclientfile, ownerClient)) {
            if (Level(2) && !e->Test())
                DebugPrintf(DT_DMC, "DmParallelSendData::GetBatch (pid %d) -- 0 fetched \n", Process::GetPid());
            return false;
        }
        int64_t total = 0;
        while (e->GetSeverity() <= E_INFO) {
            r = DmrSendQ();
            if (!c.Next(&r, e) || r.SQtaskid != taskId) break;
            queue.push_back(r);
            total += r.SQsize;
            // Both limits are tested after the row is added, so a file larger than the byte limit
            // still goes out. With a limit of 524288 and files of 300000 bytes, the batch ends
            // after the second.
            if ((int)queue.size() >= batch) break;
            if (batchSize && total >= batchSize) break;
        }
    }
    // Still under the batch's lock: no other transmit takes these rows.
    for (const DmrSendQ &r : queue) {
        if (e->GetSeverity() > E_INFO) break;
        // The owner row was not put in the queue, so it stays in the table and later calls for
        // this task still pass the owner test.
        DmSendQueue::DelRow(dm, r, e);
    }
    if (Level(2))
        DebugPrintf(DT_DMC, "DmParallelSendData::GetBatch (pid %d) -- %d fetched \n", Process::GetPid(),
                    (int)queue.size());
    // False also when the task has no files left, so a caller must look at e to tell the end from
    // a failure.
    return e->GetSeverity() <= E_INFO && !queue.empty();
}

bool DmParallelSendData::Fetch(DmParallelSendItem &item, Error *e) {
    if (Level(3)) DebugPrintf(DT_DMC, "DmParallelSendData::Fetch -- %d\n", fetchIndex);
    if (fetchIndex >= (int)queue.size()) return false;
    const DmrSendQ &r = queue[(size_t)fetchIndex++];
    // The rows are reset first, so an item used again keeps nothing from the file before.
    item.rev = DmrRev();
    item.have = DmrHave();
    item.work = DmrWorking();
    item.have.HAcfile.Set(r.SQclientfile);
    item.have.HAdfile.Set(r.SQdepotfile);
    item.have.HArev = r.SQrev;
    item.have.HAtype = r.SQdtype;
    item.rev.REdfile.Set(r.SQdepotfile);
    item.rev.RErev = r.SQdepotrev;
    item.rev.REtype = r.SQdtype;
    item.rev.REchange = r.SQchange;
    item.rev.REdate = r.SQdate;
    item.rev.REmodtime = r.SQmodtime;
    memcpy(item.rev.REdigest, r.SQdigest, sizeof item.rev.REdigest);
    item.rev.REsize = r.SQsize;
    item.rev.REafile.Set(r.SQlbrfile);
    item.rev.REarev.Set(r.SQlbrrev);
    item.rev.REatype = r.SQlbrtype;
    item.taskId = r.SQtaskid;
    item.sequence = r.SQseq;
    item.handle.Set(r.SQhandle);
    item.flags = r.SQflags;
    item.clientType = r.SQclienttype;
    memcpy(item.graphId, r.SQbsha, sizeof item.graphId);
    item.repoSlot = r.SQreposlot;
    memcpy(item.secondDigest, r.SQsdigest, sizeof item.secondDigest);
    if (Level(3)) DebugPrintf(DT_DMC, "DmParallelSendData::Fetch -- %d %d\n", item.taskId, item.sequence);
    // Only a client that sends needs its working row; otherwise item.work stays blank.
    if (!clientSend) return true;
    item.work.WOcfile.Set(r.SQclientfile);
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    // A file without a working row is no error: the item then carries just the client file name
    // there.
    if (!t->Get(&item.work, e)) {
        item.work = DmrWorking();
        item.work.WOcfile.Set(r.SQclientfile);
    }
    // The index has already moved on, so a call after a failure takes the next file and does not
    // repeat this one.
    return e->GetSeverity() <= E_INFO;
}
