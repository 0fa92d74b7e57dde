// The "state" word of the attribute command's work (Rh::SetAttributes,
// defined beside this header): sent with "client-InputData" and brought
// back by the "dm-Attribute" callback.
#pragma once

inline constexpr int ATTR_STATE_ENCODED = 1;       // -e
inline constexpr int ATTR_STATE_OPENED = 2;        // no -f
inline constexpr int ATTR_STATE_PROPAGATING = 4;   // -p
