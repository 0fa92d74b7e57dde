// "ping": a train of messages to the client, each answered with "dm-Ping";
// the last carries the start time back so that its answer can say how
// long the exchange took.
#include <unistd.h>
#include <string>

#include "server/admin/msgdiag.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strbuf.h"
#include "support/timer.h"

namespace {

// Measures round trips to the client by sending trains of messages, timed by count or by duration,
// and lets the client's answers produce the output. The sending side puts the start time, sizes
// and mode into the last message of a train; the answering side computes the result from what
// comes back, so the two share no state on the server. Each train is drained of its answers before
// the next one starts its timer.
int64_t Value(const Options &opts, int flag, int64_t fallback) {
    const StrPtr *v = opts[flag];
    return v ? v->Atoi64() : fallback;
}

}   // namespace

void userPing(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("c#i#r#s#t#p#f", Options::ANY, MsgDiag::PingUsage, e);
    if (e->Test()) return;
    // The two checks read in opposite ways: CheckService returns true to refuse, CheckPerm returns
    // false.
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckPerm(PB_ADMIN, e)) return;

    const int64_t iterations = Value(a.opts, 'i', 1);
    const int64_t messages = Value(a.opts, 'c', 10);
    const int64_t serverSize = Value(a.opts, 's', 0);
    const int64_t clientSize = Value(a.opts, 'r', 0);
    const int64_t seconds = Value(a.opts, 't', 0);
    const int64_t pause = Value(a.opts, 'p', 1);
    const bool noWait = a.opts['f'] != nullptr;
    // The sizes must be checked before the payload is built, since a negative serverSize would
    // turn into a huge unsigned length there. A value of 0 or less for seconds selects counting by
    // messages.
    if (iterations < 1 || messages < 1 || serverSize < 0 || serverSize > 10000000 || clientSize < 0 ||
        clientSize > 100000 || seconds > 120 || pause < 0 || pause > 6000) {
        e->Set(MsgDiag::PingInvalid);
        return;
    }
    const bool oldClient = rh->clientLevel < ClientLevels::PingRemoteBuffers;
    if (oldClient && clientSize > 0) {
        e->Set(MsgDiag::PingRemoteBuffers);
        return;
    }
    const char *func = oldClient ? "client-Ack" : "client-Ping";
    const StrBuf payload(std::string(serverSize, 'a').c_str());
    const StrNum fileSize(clientSize);

    // The inner break leaves only the current train; this flag also skips that train's closing
    // message and ends the outer loop.
    bool stopped = false;
    for (int64_t it = 0; it < iterations && !stopped; it++) {
        Timer timer;
        timer.Start();
        int64_t sent = 0;
        // In count mode the loop stops one short because the closing message is the last of the
        // train: with 10 messages, 9 are sent here and 1 below. With a count of 1 the loop sends
        // nothing.
        auto more = [&] { return seconds > 0 ? timer.Time() < seconds * 1000 : sent < messages - 1; };
        while (more()) {
            rh->SetVar("confirm", "dm-Ping");
            rh->SetVar("data", payload);
            if (clientSize > 0) rh->SetVar("fileSize", fileSize);
            rh->InvokeFlowControlled(func);
            sent++;
            if (rh->IsTerminated()) {
                stopped = true;
                break;
            }
            // With "-f" the answers are not awaited between messages, only after the closing one.
            if (!noWait) rh->WaitFlowAcks();
        }
        if (stopped) break;
        rh->SetVar("confirm", "dm-Ping");
        if (clientSize > 0) rh->SetVar("fileSize", fileSize);
        rh->SetVar("value", StrNum(serverSize));
        rh->SetVar("time", StrNum(timer.StartMicros()));
        // A count run reports the requested number, which includes the closing message; a timed
        // run reports how many the loop managed to send.
        rh->SetVar("blockCount", StrNum(seconds > 0 ? sent : messages));
        rh->SetVar("token", StrNum(seconds));
        rh->SetVar("tag", rh->taggedOutput ? "1" : "0");
        rh->InvokeFlowControlled(func);
        rh->WaitFlowAcks();
        rh->WaitWhilePaused(e);
        if (e->Test()) return;
        if (rh->IsTerminated()) break;
        // The pause falls only between trains: 3 iterations with a pause of 2 sleep twice, 4
        // seconds in all.
        if (it + 1 < iterations && pause > 0) sleep((unsigned)pause);
    }
    rh->WaitFlowAcks();
    rh->Release(e);
}

// The client's answer to one message. Only the answer to the last message
// of a measurement carries "time"; the others (and the keep-alive answers
// of other commands) are dropped.
void dmPing(Rh *rh, Error *) {
    StrPtr *time = rh->GetVar("time");
    if (!time) return;
    // A missing variable reads as 0. "fileSize", for one, is only sent when a client size was
    // asked for, so 0 here means there is no size to show.
    auto num = [&](const char *name) -> int64_t {
        StrPtr *v = rh->GetVar(name);
        return v ? v->Atoi64() : 0;
    };
    const int64_t value = num("value");
    const int64_t blockCount = num("blockCount");
    const int64_t token = num("token");
    const int64_t tag = num("tag");
    const int64_t clientSize = num("fileSize");
    // Both times are in microseconds and the division gives whole milliseconds: a difference of
    // 2500000 becomes 2500.
    const int64_t elapsed = (Timer::NowMicros() - time->Atoi64()) / 1000;
    StrBuf text;
    AppendSeconds(text, elapsed);
    text.Append("s");
    if (tag >= 1) {
        rh->SetVar("pingMode", token >= 1 ? "time" : "count");
        rh->SetVar("pingTimes", text);
        rh->SetVar("pingCount", StrNum(blockCount));
        if (value >= 1) rh->SetVar("serverMsgSize", StrNum(value));
        if (clientSize != 0) rh->SetVar("clientMsgSize", StrNum(clientSize));
        rh->Invoke("client-FstatInfo");
    } else {
        Error m;
        // The argument order differs between the messages: the timed ones take the block count
        // first and the elapsed text last, the counted ones start with the elapsed text.
        if (token >= 1) {
            if (value >= 1) m.Set(MsgDiag::PingTimeSize) << StrNum(blockCount) << StrNum(value) << text;
            else m.Set(MsgDiag::PingTime) << StrNum(blockCount) << text;
        } else {
            if (value >= 1) m.Set(MsgDiag::PingCountSize) << text << StrNum(blockCount) << StrNum(value);
            else m.Set(MsgDiag::PingCount) << text << StrNum(blockCount);
        }
        rh->ReportError(&m);
    }
    rh->WaitFlowAcks();
}
