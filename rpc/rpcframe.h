// The wire form of one RPC message, and the parsed form of a received one.
//
// Frame (format note):
//   header   5 bytes
//            [0]     XOR of bytes 1-4 (a check on the length)
//            [1..4]  payload length, 32-bit little-endian
//   payload  a run of variables, each
//              name bytes, NUL,
//              value length, 32-bit little-endian,
//              value bytes, NUL
//            An empty name is a positional argument. The variable "func",
//            the function's name, comes last.
//
// Payload lengths from 11 (the smallest "func" with a one-byte name) to
// 0x1ffffffe are accepted; anything else is refused before a byte of the
// payload is read. A receiver grows its buffer with the bytes that actually
// arrive, so a header announcing a large payload costs nothing up front.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct RpcFrame {
    static constexpr int HeaderSize = 5;
    static constexpr uint32_t MinPayload = 11;
    static constexpr uint32_t MaxPayload = 0x1ffffffe;
    // Bytes of one variable besides its name and value.
    static constexpr int VarOverhead = 6;

    static void EncodeHeader(uint32_t payloadLength, unsigned char out[HeaderSize]);
    // The payload length of a received header; -1 with e set when the
    // check byte is wrong or the length is out of range.
    static int64_t DecodeHeader(const unsigned char in[HeaderSize], Error *e);
    // Appends one variable in wire form.
    static void AppendVar(StrBuf &out, const StrPtr &name, const StrPtr &value);
    static int VarSize(const StrPtr &name, const StrPtr &value) {
        return name.Length() + value.Length() + VarOverhead;
    }
};

// A received message: the payload and a view of each variable in it, in
// wire order. Names and values point into the payload and are followed by
// their NUL. Valid until the next Parse or Clear.
class RpcRecvMessage {
public:
    struct Var {
        StrRef name;
        StrRef value;
    };

    // The payload buffer the receiver fills before Parse.
    StrBuf &Payload() { return payload; }

    // Splits the payload into variables; on a damaged payload e is set and
    // the message holds nothing.
    void Parse(Error *e);
    void Clear();

    // The first named variable of that name (positional arguments are not
    // found by name), or null.
    StrPtr *Get(const StrPtr &name);
    // Removes the first named variable of that name.
    void Remove(const StrPtr &name);

    int Count() const { return (int)vars.size(); }
    const Var &At(int i) const { return vars[(size_t)i]; }

    // Positional arguments in order.
    int ArgCount() const { return (int)args.size(); }
    StrPtr *Arg(int i) { return i >= 0 && i < (int)args.size() ? &vars[(size_t)args[(size_t)i]].value : nullptr; }

    // The value of "func", or null.
    StrPtr *Func() { return Get(StrRef("func", 4)); }

private:
    void Reindex();

    StrBuf payload;
    std::vector<Var> vars;
    std::vector<int> args;
    // Built on first lookup when the message is large enough to need it.
    std::unordered_map<std::string_view, int> index;
    bool indexed = false;
};
