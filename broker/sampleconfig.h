// The sample configuration "q9broker -C" prints: a valid file that, as
// shipped, lets every command pass to the target.
#pragma once

const char *BrokerSampleConfig();
