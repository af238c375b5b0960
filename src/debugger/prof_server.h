#pragma once
// The profiling page served beside a running script (`--prof ADDR`).
#include <string>
#include <string_view>

namespace zarn {

inline constexpr std::string_view kProfilerName = "zarn-prof";

// Starts the server on addr ("host:port" or ":port") in a thread of its own after a short
// delay and returns 0 at once; a failure to listen ends that thread without a message.
int StartProfServer(const std::string& addr);

// The HTML index (every path outside /prof/) and the text page of one profile kind
// (empty for an unknown kind).
std::string ProfIndexPage();
std::string ProfPage(std::string_view kind);

}  // namespace zarn
