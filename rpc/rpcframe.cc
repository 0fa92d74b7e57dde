/*
 * Encodes and decodes the frame header and the variables in a payload, each stored as name, NUL,
 * four-byte little-endian length, value, NUL. RpcVarCounter counts complete variables while a
 * payload is still arriving; RpcRecvMessage parses the whole payload and then answers lookups by
 * name. Its args, funcAt and index hold positions in vars, so whatever changes vars must bring
 * them up to date.
 */
#include "rpc/rpcframe.h"

#include <cstring>

#include "rpc/msgrpc.h"

namespace {

// Messages with more named variables than this get a hash index; smaller
// ones are searched in order, which is faster at that size.
constexpr size_t IndexThreshold = 16;

void PutLe32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t GetLe32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}   // namespace

// The first byte is the XOR of the four length bytes, so the length is written first. A length of
// 300 gives 2C 01 00 00 and a check byte of 2D.
void RpcFrame::EncodeHeader(uint32_t len, unsigned char out[HeaderSize]) {
    PutLe32(out + 1, len);
    out[0] = (unsigned char)(out[1] ^ out[2] ^ out[3] ^ out[4]);
}

int64_t RpcFrame::DecodeHeader(const unsigned char in[HeaderSize], Error *e) {
    if ((unsigned char)(in[1] ^ in[2] ^ in[3] ^ in[4]) != in[0]) {
        e->Set(MsgRpc::BadFrameHeader);
        return -1;
    }
    uint32_t len = GetLe32(in + 1);
    if (len < MinPayload || len > MaxPayload) {
        e->Set(MsgRpc::BadFrameLength) << (int64_t)len;
        return -1;
    }
    return len;
}

void RpcFrame::AppendVar(StrBuf &out, const StrPtr &name, const StrPtr &value) {
    // VarSize must match what PutVar writes: both lengths plus 6 bytes. For "func" with value
    // "crypto" that is 4 + 6 + 6 = 16.
    PutVar(out.Alloc(VarSize(name, value)), name, value);
}

char *RpcFrame::PutVar(char *p, const StrPtr &name, const StrPtr &value) {
    memcpy(p, name.Text(), (size_t)name.Length());
    p += name.Length();
    *p++ = 0;
    PutLe32((unsigned char *)p, (uint32_t)value.Length());
    p += 4;
    memcpy(p, value.Text(), (size_t)value.Length());
    p += value.Length();
    *p++ = 0;
    return p;
}

// length is the total received so far, not the newly added part. Only the offset pos is kept
// between calls, so the buffer may move; an incomplete variable leaves pos at its start and is
// tried again next time.
void RpcVarCounter::Advance(const char *data, int64_t length) {
    while (pos < length) {
        const char *p = data + pos;
        const char *nul = (const char *)memchr(p, 0, (size_t)(length - pos));
        if (!nul || data + length - (nul + 1) < 4) return;
        uint64_t len = GetLe32((const unsigned char *)nul + 1);
        int64_t next = (nul + 5 - data) + (int64_t)len + 1;
        if (next > length) return;
        pos = next;
        ++count;
    }
}

void RpcRecvMessage::Release() {
    Clear();
    payload.Reset();
    // Swapping with an empty temporary gives the memory back, whereas Clear keeps the capacity for
    // the next message.
    std::vector<Var>().swap(vars);
    std::vector<int>().swap(args);
    std::unordered_map<std::string_view, int>().swap(index);
}

void RpcRecvMessage::Clear() {
    vars.clear();
    args.clear();
    index.clear();
    indexed = false;
    removed = false;
    funcAt = -1;
}

void RpcRecvMessage::Parse(Error *e, int64_t expected) {
    Clear();
    if (expected > 0) vars.reserve((size_t)expected);
    const char *p = payload.Text();
    const char *end = p + payload.Length();
    while (p < end) {
        const char *nul = (const char *)memchr(p, 0, (size_t)(end - p));
        if (!nul || end - (nul + 1) < 4) break;
        const char *q = nul + 1;
        // Held in 64 bits so that len + 1 below cannot wrap to 0 for a length of 0xFFFFFFFF and
        // pass the bounds check.
        uint64_t len = GetLe32((const unsigned char *)q);
        q += 4;
        // The value and its NUL must fit in what is left.
        if (len + 1 > (uint64_t)(end - q) || q[len]) break;
        Var v;
        v.name.Set(p, (int)(nul - p));
        v.value.Set(q, (int)len);
        if (v.name.IsEmpty()) args.push_back((int)vars.size());
        else if (funcAt < 0 && v.name.Length() == 4 && !memcmp(p, "func", 4)) funcAt = (int)vars.size();
        vars.push_back(v);
        p = q + len + 1;
    }
    // Each break above leaves p short of end, so a malformed payload yields an error and no
    // variables, not the ones read so far.
    if (p != end) {
        Clear();
        e->Set(MsgRpc::BadFramePayload);
    }
}

void RpcRecvMessage::Reindex() {
    index.clear();
    // Keep the first of equal names: lookups find the first.
    for (size_t i = 0; i < vars.size(); ++i)
        if (!vars[i].name.IsEmpty()) index.emplace(vars[i].name.View(), (int)i);
    indexed = true;
}

StrPtr *RpcRecvMessage::Get(const StrPtr &name) {
    if (name.IsEmpty()) return nullptr;
    if (vars.size() > IndexThreshold) {
        // Built on the first lookup that needs it, so a message that is only passed through does
        // not pay for it.
        if (!indexed) Reindex();
        auto it = index.find(name.View());
        return it == index.end() ? nullptr : &vars[(size_t)it->second].value;
    }
    for (auto &v : vars)
        if (v.name == name) return &v.value;
    return nullptr;
}

// Takes out the first match only; a later variable of the same name then becomes the one Get
// finds.
void RpcRecvMessage::Remove(const StrPtr &name) {
    if (name.IsEmpty()) return;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].name != name) continue;
        vars.erase(vars.begin() + (long)i);
        removed = true;
        // Positions after the erased entry have moved down by one, so args and funcAt are worked
        // out afresh.
        args.clear();
        funcAt = -1;
        for (size_t j = 0; j < vars.size(); ++j) {
            if (vars[j].name.IsEmpty()) args.push_back((int)j);
            else if (funcAt < 0 && vars[j].name == "func") funcAt = (int)j;
        }
        if (indexed) Reindex();
        return;
    }
}
