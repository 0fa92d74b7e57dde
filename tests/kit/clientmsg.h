// What a client makes of the server's output messages, decoded here apart
// from support/ (so a fault in the server's error code cannot hide behind
// the same fault in the reader).
//
//   ExpandFormat    placeholder expansion of a format text: "%name%" is the
//                   value (nothing when unset), "%%" one "%", "%'text'%" the
//                   text itself, "[prefix%name%suffix|alt]" prefix, value
//                   and suffix when the value is set and not empty, else alt
//                   (a group without "|" gives nothing then)
//   DecodeOutput    one received message as the client shows it: the
//                   errors and infos of "client-Message" (codeN/fmtN and the
//                   argument variables) and of the older functions
//                   "client-OutputInfo", "client-HandleError" (the text
//                   marshalled error), "client-OutputError" and
//                   "client-ErrorPause"; false for any other function
//
// Lines are kept in wire order (index 0 first); Text() shows them newest
// first, one per line, as the server's own formatting does, so every
// client level gives one text for one error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wirepeer.h"

namespace kit {

// Value of a placeholder, or nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

std::string ExpandFormat(std::string_view fmt, const Lookup &lookup);
// Lookup over a message's variables.
std::string ExpandFormat(std::string_view fmt, const WireVars &vars);

struct MessageLine {
    uint32_t code = 0;   // as sent (0 when the form carries none)
    std::string fmt;     // format as sent (empty for already formatted forms)
    std::string lfmt;    // localised format when sent
    std::string text;    // expanded

    int Severity() const { return (int)(code >> 28); }
    int ArgCount() const { return (int)((code >> 24) & 0xf); }
    int Generic() const { return (int)((code >> 16) & 0xff); }
    int Group() const { return (int)((code >> 10) & 0x3f); }
    int Unique() const { return (int)(code & 0x3ff); }
};

struct ClientMessage {
    std::string func;   // the client function it came in
    int severity = 0;   // 1 info, 2 warning, 3 failed, 4 fatal
    int generic = 0;
    std::vector<MessageLine> lines;

    std::string Text() const;
    const char *SeverityWord() const;
};

bool DecodeOutput(const WireMsg &m, ClientMessage *out, std::string *why = nullptr);

// The text marshalled error of "client-HandleError": NUL-ended decimal
// fields severity, generic, count, count x (code, offset), then the text
// block (each text NUL-ended, every "%" doubled).
bool DecodeMarshalledText(std::string_view data, ClientMessage *out, std::string *why);

}   // namespace kit
