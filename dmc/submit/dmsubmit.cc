#include "dmc/submit/dmsubmit.h"

#include <algorithm>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/integ/dmintegopen.h"
#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmsubmit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

using namespace DmSubmitInt;

bool UnicodeFamily(int type) {
    int k = type & 0x10d0000;
    return k == 0x80000 || k == 0x1080000 || k == 0x1040000;
}

}   // namespace

bool DmSubmitInt::Head(DbTable *hx, DbTable *dx, DbTable *tx, const StrPtr &dfile, DmrRev &out, Error *e) {
    DmrRev r;
    r.REdfile.Set(dfile);
    bool found = hx->Get(&r, e) != 0;
    if (!found && !e->Test()) {
        r = DmrRev();
        r.REdfile.Set(dfile);
        found = dx->Get(&r, e) != 0;
    }
    if (e->Test()) return false;
    if (tx) {
        std::vector<DmrRev> t = DmRowsUnder(tx, dfile, &DmrRev::REdfile, e);
        if (e->Test()) return false;
        if (!t.empty() && (!found || t.front().RErev > r.RErev)) {
            r = t.front();
            found = true;
        }
    }
    if (found) out = r;
    return found;
}

DmSubmitData::DmSubmitData(DmFileArgs *args, DmFileArgs *viewArgs, const StrPtr *cs, const StrPtr *sr, const StrPtr *ps,
                           int changeNumber, int reopenFiles, int unicodeServer, int utf16, int resolveLevel,
                           int inTaskStream, int shelf, int edge, const StrPtr *shelfClient, const StrPtr *current,
                           ViewMap *imports, Error *e)
    : reopen(reopenFiles),
      taskStream(inTaskStream),
      serverUnicode(unicodeServer),
      clientKnowsUtf16(utf16),
      clientResolveLevel(resolveLevel),
      shelfMode(shelf),
      edgeSubmit(edge),
      importMap(imports),
      integPipe(new DmIntegOpen),
      change(changeNumber) {
    if (cs) clientStream.Set(*cs);
    if (sr) streamRoot.Set(*sr);
    if (ps) {
        parentStream.Set(*ps);
        hasParentStream = 1;
    }
    if (current) currentClient.Set(*current);
    Plan(args, viewArgs, changeNumber, shelfClient, e);
}

DmSubmitData::~DmSubmitData() = default;

int DmSubmitData::ResolveIsIntegration(const DmrWorking &w, const DmrResolve &r) {
    if (DepotNameIsNumeric(r.RSffile) || !(r.RSstate & 2)) return 0;
    if (!Same(r.RSffile, w.WOdfile)) return 1;
    if (r.RShow == 22) return 1;
    if (r.RSefrev == w.WOwrev) return 0;
    return r.RShow == 2 || r.RShow == 4 || r.RShow == 13;
}

void DmSubmitData::AddStream(const StrPtr &depotPath) {
    if (!services || services->DepotType(depotPath) != 3) return;
    StrBuf s;
    if (!services->StreamFromPath(depotPath, s) || s.IsEmpty()) return;
    for (const StrBuf &have : streams)
        if (Same(have, s)) return;
    streams.push_back(s);
}

const StrPtr *DmSubmitData::GetStream(int i) const {
    return i >= 0 && i < (int)streams.size() ? &streams[(size_t)i] : nullptr;
}

void DmSubmitData::Plan(DmFileArgs *args, DmFileArgs *viewArgs, int changeNumber, const StrPtr *shelfClient, Error *e) {
    dm = args->GetDm();
    services = args->Services();
    writeMap = args->AccessMap();
    limitMap = args->LimitMap();
    DmCaller *caller = args->Caller();
    const StrPtr &callerUser = caller->user.USuser;
    const StrPtr &callerClient = caller->ClientName();
    StrBuf changeText;
    changeText.Append(changeNumber);

    {
        DbLockSet ls(dm->Env());
        DbTable *openT = ls.GetDb(shelfMode ? TBL_WORKINGX : dm->WorkingTable(), DbLockSet::READ);
        DbTable *shelfRevT = shelfMode ? ls.GetDb(TBL_REVSH, DbLockSet::READ) : nullptr;
        DbTable *clientOpenT = shelfClient ? ls.GetDb(dm->WorkingTable(), DbLockSet::READ) : nullptr;
        DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
        DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
        DbTable *tx = taskStream ? ls.GetDb(TBL_REVTX, DbLockSet::READ) : nullptr;
        DbTable *lockT = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        DbTable *resolveT = ls.GetDb(shelfMode ? TBL_RESOLVEX : dm->ResolveTable(), DbLockSet::READ);
        DbTable *revT = ls.GetDb(TBL_REV, DbLockSet::READ);
        if (!ls.Lock(e)) return;

        // The shelf's own client must not still hold the change's files.
        if (shelfClient) {
            StrBuf prefix;
            prefix << "//" << *shelfClient << "/";
            DmScanPrefix(
                clientOpenT, &DmrWorking::WOcfile, prefix,
                [&](DmrWorking &w) {
                    if (w.WOchange == changeNumber) shelfClientFiles.push_back(w);
                    return true;
                },
                e);
            if (e->Test()) return;
            if (!edgeSubmit && !shelfClientFiles.empty()) {
                e->Set(MsgDmSubmit::FilesOpenByShelfClient) << *shelfClient << changeNumber;
                return;
            }
        }

        // The opened files of the change, in depot-file order.
        std::vector<DmrWorking> opened;
        {
            StrBuf prefix;
            if (shelfMode) prefix << "//" << changeNumber << "/";
            else prefix << "//" << callerClient << "/";
            DmScanPrefix(
                openT, &DmrWorking::WOcfile, prefix,
                [&](DmrWorking &w) {
                    bool ours = shelfMode || (Same(w.WOclient, callerClient) && Same(w.WOuser, callerUser) &&
                                              w.WOchange == changeNumber);
                    bool inLimit = shelfMode || !limitMap || !limitMap->Count() || limitMap->Check(1, w.WOcfile);
                    if (ours && inLimit) opened.push_back(w);
                    else if (ours) outsideLimit.push_back(w);
                    return true;
                },
                e);
            if (e->Test()) return;
            std::stable_sort(opened.begin(), opened.end(), [](const DmrWorking &a, const DmrWorking &b) {
                return StrPtr::SCompare(a.WOdfile, b.WOdfile) < 0;
            });
        }

        MD5 md5;
        for (DmrWorking &w : opened) {
            if (e->GetSeverity() > E_INFO) break;
            DmpSubmit row;
            row.work = w;
            DmrRev shelved;
            StrBuf shelfFile;
            if (shelfMode) {
                DmrRev::SetFromWorking(shelved, w);
                DmrRev key = shelved;
                if (!shelfRevT->Get(&shelved, e)) {
                    if (!e->Test()) e->Set(MsgDmOpen::NoRev) << key.REdfile;
                    break;
                }
                shelfFile.Set(shelved.REdfile);
            }
            bool hasHead = Head(hx, dx, tx, w.WOdfile, row.rev, e);
            if (e->Test()) break;
            int action = row.work.WOaction;
            bool staleCheck = true;
            if (!hasHead) {
                row.rev = DmrRev();
                bool inStream = services && services->DepotType(w.WOdfile) == 3;
                if ((action == ActEdit || action == ActInteg) && !inStream) {
                    if (shelfMode) e->Set(MsgDmSubmit::ShelvedNoRevisions) << w.WOdfile;
                    else e->Set(MsgDmOpen::NoRev) << w.WOdfile;
                    break;
                }
                row.rev.REdfile.Set(w.WOdfile);
                row.rev.RErev = 0;
                row.rev.REaction = ActDelete;
                row.rev.REtraitlot = 0;
                row.rev.REalazy = taskStream ? 4 : 0;
                staleCheck = action == ActMoveAdd;
            }
            DmrRev base = row.rev;
            row.headNoContent = (row.rev.REalazy & 1) || row.rev.REsize <= 0;

            // Stale against the depot.
            if (staleCheck) {
                bool headDeleted = DeleteLike(row.rev.REaction);
                if (action == ActMoveAdd) {
                    DmrRev from;
                    if (!Head(hx, dx, tx, w.WOmfile, from, e)) {
                        if (e->Test()) break;
                        row.lockState = DmpSubmit::MoveHalfMissing;
                    } else {
                        int v = (row.work.WOhrev < 1 || row.work.WOhrev == from.RErev) ? 0
                                : DeleteLike(from.REaction)                            ? 2
                                                                                       : 3;
                        row.staleState = (!hasHead || headDeleted) ? v : 1;
                        base = from;
                    }
                } else {
                    bool atHead = row.work.WOwrev == row.rev.RErev;
                    if (AddLike(action)) row.staleState = headDeleted ? (atHead ? 0 : 1) : 1;
                    else if (action == ActEdit || action == ActInteg)
                        row.staleState = headDeleted ? 2 : (atHead ? 0 : 3);
                    else if (!headDeleted) row.staleState = 0;
                    else if (row.rev.REaction == ActDelete) row.staleState = atHead ? 0 : 3;
                    else row.staleState = atHead ? 0 : 2;
                }
            }

            // Refusals; a later one overrides an earlier one.
            int kind = row.work.WOtype & 0x10d0000;
            if (kind == 0x1080000 && !clientKnowsUtf16) row.lockState = DmpSubmit::Utf16Client;
            if (kind == 0x80000 && !serverUnicode) row.lockState = DmpSubmit::UnicodeServer;
            if (streamRoot.IsEmpty()) {
                if (services && services->DepotType(w.WOdfile) == 3) row.lockState = DmpSubmit::WrongClientKind;
            } else if (StrPtr::SCompareN(streamRoot, w.WOdfile)) {
                if (importMap && ViewMap::CoversPath(*importMap, 0, w.WOdfile)) {
                    if (taskStream) {
                        e->Set(MsgDmSubmit::TaskAndImport) << w.WOdfile;
                        break;
                    }
                    AddStream(w.WOdfile);
                } else {
                    row.lockState = DmpSubmit::WrongClientKind;
                }
            }
            if (!clientStream.IsEmpty() && !edgeSubmit && limitMap) {
                StrBuf cf;
                if (!limitMap->Translate(0, w.WOdfile, cf)) row.lockState = DmpSubmit::NotInStream;
            }
            if (viewArgs) {
                int mark = viewArgs->ReadOnlyMark(w.WOdfile, w.WOcfile, 1);
                if (mark) {
                    row.lockState = mark == '@' ? DmpSubmit::ChangeViewRestricted : DmpSubmit::AdditionallyMapped;
                    row.staleState = 0;
                }
            }
            if (!taskStream) row.rev.REalazy &= ~2;

            // The file's lock.
            for (const DmrLocks &l : DmRowsUnder(lockT, w.WOdfile, &DmrLocks::LOdfile, e)) {
                if (l.LOislocked == 0) continue;
                row.lock = l;
                if (row.lockState != 0) break;
                row.lockState = DmpSubmit::LockedHere;
                if (!shelfMode) {
                    if (!Same(l.LOclient, w.WOclient) || !Same(l.LOuser, w.WOuser))
                        row.lockState = DmpSubmit::LockedElsewhere;
                } else if (!Same(l.LOuser, callerUser)) {
                    row.lockState = DmpSubmit::LockedElsewhere;
                } else if (!edgeSubmit) {
                    if (!Same(l.LOclient, changeText)) row.lockState = DmpSubmit::LockedElsewhere;
                } else if (Same(l.LOclient, currentClient)) {
                    row.lockState = DmpSubmit::LockedOnEdge;
                } else if (!Same(l.LOclient, changeText)) {
                    row.lockState = DmpSubmit::LockedElsewhere;
                }
                break;
            }
            if (e->Test()) break;

            // Write permission and depot kind.
            int depotType = services ? services->DepotType(w.WOdfile) : 0;
            if ((writeMap && !writeMap->Check(0, w.WOdfile)) || (depotType != 0 && depotType != 3))
                row.lockState = DmpSubmit::NoPermission;

            // What a file behind the head must resolve.
            if (!shelfMode && row.staleState == DmpSubmit::MustResolve) {
                row.integFirst = (int)integs.size();
                integPipe->Start(&row.work, &base);
                DmrResolve r;
                while (integPipe->Fetch(&r, e)) {
                    integs.push_back(r);
                    r = DmrResolve();
                }
                if (e->Test()) break;
                row.integEnd = (int)integs.size();
                if (row.integEnd == row.integFirst) row.staleState = 0;
                if (clientResolveLevel && row.staleState == DmpSubmit::MustResolve)
                    NoteTypeChange(integs.back(), row.work, base, e);
                if (row.work.WOaction == ActMoveAdd) row.work.WOhrev = base.RErev;
                else row.work.WOwrev = base.RErev;
                action = row.work.WOaction;   // an add may have become an edit
            }

            // Resolve records.
            int contributors = 1;
            if (action == ActImport || action == ActBranch || action == ActInteg) contributors = 0;
            if (action == ActMoveAdd && (row.work.WOtampered || row.work.WOvirtual)) contributors = 0;
            int contentResolves = (action == ActAdd || action == ActEdit || action == ActDelete ||
                                   action == ActMoveAdd || action == ActMoveDelete)
                                      ? 1
                                      : 0;
            int branchOrDelete = 0, moves = 0, charsetChange = 0, copied = 0, undone = 0;
            int sourceIndex = -1;
            int notShareable = row.work.WOtype & 0x80;
            row.resolveFirst = (int)resolves.size();
            row.unsourcedFirst = (int)unsourcedResolves.size();
            bool stop = false;
            for (DmrResolve &r : DmRowsUnder(resolveT, w.WOcfile, &DmrResolve::RStfile, e)) {
                if (e->Test()) break;
                DmrRev src;
                bool found = false;
                bool shelfSource = DepotNameIsNumeric(r.RSffile);
                if (!shelfSource) {
                    src.REdfile.Set(r.RSffile);
                    src.RErev = r.RSefrev;
                    found = revT->Get(&src, e) != 0;
                    if (!found && tx && !e->Test()) {
                        src = DmrRev();
                        src.REdfile.Set(r.RSffile);
                        src.RErev = r.RSefrev;
                        found = tx->Get(&src, e) != 0;
                    }
                    if (e->Test()) break;
                }
                bool noSource = shelfSource || !found;
                if (shelfMode && r.RSefrev > 0) r.RStfile.Set(shelfFile);
                int index = -1;
                if (!noSource) {
                    index = (int)resolves.size();
                    resolves.push_back({r, src});
                } else {
                    unsourcedResolves.push_back(r);
                }
                bool integration = ResolveIsIntegration(row.work, r);
                if (integration) {
                    integrationFiles++;
                    row.hasIntegration = 1;
                    if (!noSource) {
                        if (!taskStream) {
                            if (src.REalazy & 2) {
                                row.taskPromote++;
                                taskPromotions++;
                            }
                        } else if (hasParentStream && !Same(parentStream, StrRef("none"))) {
                            StrBuf s;
                            if (!services || services->DepotType(src.REdfile) != 3 ||
                                !services->StreamFromPath(src.REdfile, s) || !Same(s, parentStream))
                                contentResolves++;
                        }
                    }
                }
                if (!(r.RSstate & 2) || shelfSource) continue;
                if (noSource && r.RShow != 14 && r.RShow != 24) {
                    e->Set(MsgDmSubmit::MissingFromRev) << r.RSffile;
                    stop = true;
                    break;
                }
                switch (r.RShow) {
                case 0:
                    contentResolves++;
                    if (integration) contributors++;
                    break;
                case 2:
                case 4: {
                    if (r.RShow == 2) branchOrDelete++;
                    sourceIndex = index;
                    int srcDepot = services ? services->DepotType(src.REdfile) : 0;
                    if ((srcDepot != 0 && srcDepot != 3 && srcDepot != 6) || StoredWhole(src.REatype)) notShareable = 1;
                    if (UnicodeFamily(row.work.WOtype) != UnicodeFamily(src.REtype)) charsetChange = 1;
                    copied = 1;
                    if (DeleteLike(src.REaction)) {
                        e->Set(MsgDmSubmit::MissingFromRev) << r.RSffile;
                        stop = true;
                    }
                    break;
                }
                case 6: contentResolves++; break;
                case 8:
                    contentResolves++;
                    branchOrDelete++;
                    break;
                case 12:
                case 13:
                    contentResolves++;
                    contributors++;
                    break;
                case 14:
                case 24:
                    if (!Same(r.RSffile, row.work.WOmfile)) {
                        e->Set(MsgDmSubmit::MovedNoResolve) << row.work.WOdfile << row.work.WOmfile;
                        stop = true;
                        break;
                    }
                    contentResolves++;
                    moves++;
                    break;
                case 22:
                    undone = 1;
                    contentResolves++;
                    break;
                default: break;
                }
                if (stop) break;
            }
            if (stop || e->Test()) break;
            row.resolveEnd = (int)resolves.size();
            row.unsourcedEnd = (int)unsourcedResolves.size();

            if (taskStream && contentResolves > 0) {
                if (!(row.rev.REalazy & 2)) row.taskPromote++;
                row.rev.REalazy |= 2;
            }
            contributors = ((copied || undone) ? 1 : 0) + contributors + ((!copied && !undone) ? moves : 0);
            row.contributors = contributors;
            if (branchOrDelete >= 2) {
                e->Set(MsgDmSubmit::MultipleBranchDelete) << row.work.WOdfile;
                break;
            }
            if (action == ActMoveAdd && moves == 0) {
                e->Set(MsgDmSubmit::MovedNoResolve) << row.work.WOdfile << row.work.WOmfile;
                break;
            }

            // Older whole-stored revisions the new one pushes out.
            row.purgeFirst = (int)purges.size();
            if (!AddLike(action) && !DeleteLike(action) && (row.work.WOtype & 0x80) && (row.rev.REtype & 0x80) &&
                StoredWhole(row.rev.REatype)) {
                int n = DmvFileType::StoredRevisions(row.work.WOtype);
                for (const DmrRev &old : DmRowsUnder(revT, row.rev.REdfile, &DmrRev::REdfile, e)) {
                    if (old.RErev > row.rev.RErev) continue;
                    if (!(old.REtype & 0x80) || !StoredWhole(old.REatype)) break;
                    n--;
                    if (n >= 1) {
                        if (AddLike(old.REaction)) break;
                        continue;
                    }
                    if (DeleteLike(old.REaction)) break;
                    purges.push_back(old);
                }
                if (e->Test()) break;
            }
            row.purgeEnd = (int)purges.size();

            // The new revision.
            DmrRev source;
            if (sourceIndex >= 0) source = resolves[(size_t)sourceIndex].rev;
            if (AddLike(action)) {
                row.rev.REdfile.Set(row.work.WOdfile);
                row.headType = row.work.WOtype;
            } else {
                row.headType = row.rev.REtype;
            }
            if (action != ActEdit && action != ActMoveDelete) {
                std::fill(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), 0);
                row.rev.REmodtime = 0;
            }
            if (action != ActMoveDelete) row.rev.REsize = -1;
            row.rev.RErev++;
            row.rev.REchange = 0;
            row.rev.REdate = 0;
            row.rev.REaction = (uint8_t)action;
            row.rev.REtype = row.work.WOtype;
            if (shelfMode) row.work.WOuser.Set(callerUser);

            if (DeleteLike(action)) row.transfer = DmpSubmit::NoContent;
            else if (contributors < 2 && sourceIndex >= 0 && !charsetChange)
                row.transfer = notShareable ? DmpSubmit::ServerCopy : DmpSubmit::LazyCopy;
            else row.transfer = DmpSubmit::FromClient;
            if (shelfMode && row.transfer == DmpSubmit::FromClient) row.transfer = DmpSubmit::FromShelf;

            // Where the content is kept.
            if (row.work.WOchange != 0) {
                if (row.transfer == DmpSubmit::LazyCopy) {
                    row.rev.REalazy |= 1;
                    row.rev.REafile.Set(source.REafile);
                    row.rev.REarev.Set(source.REarev);
                    row.rev.REatype = source.REatype;
                } else if (action == ActMoveDelete) {
                    row.rev.REalazy &= ~1;
                } else {
                    row.rev.REalazy &= ~1;
                    row.rev.REafile.Set(row.rev.REdfile);
                    MakeLbrRev(row.rev.REarev, row.work.WOchange);
                    row.rev.REatype = row.work.WOtype;
                    if ((row.rev.REatype & 0xf) == 0 && Tunables::Get(TN_LBR_AUTOCOMPRESS)) row.rev.REatype |= 3;
                    if (shelfMode) {
                        row.shelfArchiveType = shelved.REatype;
                        row.rev.REarev.Set(shelved.REarev);
                    }
                }
            }

            row.reopenFile = reopen && !row.work.WOvirtual &&
                             (action == ActAdd || action == ActBranch || action == ActInteg || action == ActImport ||
                              action == ActMoveAdd || action == ActEdit);

            if (row.transfer == DmpSubmit::ServerCopy || row.transfer == DmpSubmit::LazyCopy) {
                row.rev.REmodtime = source.REmodtime;
                if (row.transfer == DmpSubmit::LazyCopy && (source.REtype & 0x30) == (row.work.WOtype & 0x30)) {
                    std::copy(std::begin(source.REdigest), std::end(source.REdigest), row.rev.REdigest);
                    row.rev.REsize = source.REsize;
                    if (!row.work.WOtampered) {
                        std::copy(std::begin(source.REdigest), std::end(source.REdigest), row.work.WOdigest);
                        row.work.WOtampered = 1;
                    }
                } else {
                    std::fill(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), 0);
                    row.rev.REsize = -1;
                }
            } else if (row.transfer == DmpSubmit::FromClient && contributors == 0 && action == ActInteg &&
                       !row.work.WOtampered) {
                std::copy(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), row.work.WOdigest);
                row.work.WOtampered = 1;
            }

            if (row.transfer == DmpSubmit::FromClient || row.transfer == DmpSubmit::FromShelf) {
                if (AddLike(action)) {
                    estimates.filesAdded++;
                } else {
                    estimates.filesUpdated++;
                    if (row.rev.REsize != -1) estimates.bytesUpdated += row.rev.REsize;
                }
            }
            if (action == ActMoveAdd || action == ActMoveDelete) moveCount++;

            if (Tunables::Get(DT_DMC) >= 3)
                DebugPrintf(DT_DMC, "Submit %s: %d/%d/%d\n", row.work.WOcfile.Text(), row.lockState, row.staleState,
                            row.transfer);
            md5.Update(row.rev.REdfile);
            md5.Update(row.rev.REafile);
            rows.push_back(std::move(row));
        }
        if (e->GetSeverity() <= E_INFO) {
            StrBuf n;
            n.Append((int)rows.size());
            md5.Update(n);
            digest.Clear();
            md5.Final(digest);
        }
    }
    if (e->GetSeverity() <= E_INFO && !shelfMode) integPipe->FollowMoves(args, integs, e);
}
