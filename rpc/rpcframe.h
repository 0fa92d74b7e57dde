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
// It counts the variables as they arrive and refuses a message with more
// than MaxVars of them at once: each costs bookkeeping beyond its six
// bytes on the wire, and a stream of empty ones (zeros, which compress to
// almost nothing) would otherwise cost several times the payload.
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
    // The most variables one received message may hold ("func" included).
    static constexpr int64_t MaxVars = 1 << 20;

    static void EncodeHeader(uint32_t payloadLength, unsigned char out[HeaderSize]);
    // The payload length of a received header; -1 with e set when the
    // check byte is wrong or the length is out of range.
    static int64_t DecodeHeader(const unsigned char in[HeaderSize], Error *e);
    // Appends one variable in wire form.
    static void AppendVar(StrBuf &out, const StrPtr &name, const StrPtr &value);
    // Writes one variable in wire form at p (VarSize bytes); past it.
    static char *PutVar(char *p, const StrPtr &name, const StrPtr &value);
    static int VarSize(const StrPtr &name, const StrPtr &value) { return name.Length() + value.Length() + VarOverhead; }
};

// Counts the whole variables at the front of a payload as it grows.
class RpcVarCounter {
public:
    // Walks on over the variables complete in [0, length) of data.
    void Advance(const char *data, int64_t length);
    int64_t Count() const { return count; }
    void Clear() { pos = count = 0; }

private:
    int64_t pos = 0;   // start of the first variable not yet whole
    int64_t count = 0;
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

    // Splits the payload into variables (expected: how many there are, when
    // known); on a damaged payload e is set and the message holds nothing.
    void Parse(Error *e, int64_t expected = 0);
    void Clear();
    // Clear, and gives back the memory of the payload and of the views.
    void Release();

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

    // The value of "func" (the first of that name), or null.
    StrPtr *Func() { return funcAt < 0 ? nullptr : &vars[(size_t)funcAt].value; }
    // Whether the payload is still the message: nothing removed, and one
    // "func", the last variable (as every sender puts it).
    bool AsReceived() const { return !removed && funcAt >= 0 && (size_t)funcAt + 1 == vars.size(); }

private:
    void Reindex();

    StrBuf payload;
    std::vector<Var> vars;
    std::vector<int> args;
    // Built on first lookup when the message is large enough to need it.
    std::unordered_map<std::string_view, int> index;
    bool indexed = false;
    bool removed = false;
    int funcAt = -1;   // looked up by every dispatch: found once, at Parse
};
