// The skelvorn executable. For now it reads its command line (help, version
// and usage errors behave as they will) and stops: the server itself is not
// started by this build yet.

#include <cstdio>
#include <string_view>
#include <vector>

#include "server/config/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto cli = server::config::parse_cli(args);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    return cli.error().status;
  }
  std::printf("%.*s %.*s: the query server is not part of this build yet.\n",
              static_cast<int>(server::config::kCommandName.size()), server::config::kCommandName.data(),
              static_cast<int>(server::config::kServerVersion.size()), server::config::kServerVersion.data());
  return server::config::kExitOk;
}
