// The skelvorn program: the Skelvorn server (startup/server_main.h).

#include <string_view>
#include <vector>

#include "server/config/environment.h"
#include "server/startup/server_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  return server::startup::server_main(args, server::config::Environment::process());
}
