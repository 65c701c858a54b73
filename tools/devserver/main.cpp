// zanto-devserver: a stand-in management server for the demo and the
// end-to-end tests, and the command-line client of its admin interface.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "admin_client.h"
#include "serve.h"

namespace {

constexpr std::string_view usageText =
    "usage: zanto-devserver COMMAND [OPTIONS]\n"
    "  serve [--listen HOST:PORT] [--admin 127.0.0.1:PORT] --token T [--token T2 ...]\n"
    "        [--cert FILE --key FILE] [--state FILE] [--interval N] [--history N]\n"
    "        [--exit-after SECONDS] [--verbose|--log]\n"
    "  queue --admin URL --agent ID|--all --kind K [--shell S] [--body B] [--id N]\n"
    "  agents|enrollments|rules|stats|clear --admin URL\n"
    "  checkins|results --admin URL [--agent ID]\n"
    "  set --admin URL [--endpoint enroll|checkin|result] [--agent ID] [--count N]\n"
    "      [--interval N] [--inventory-due|--no-inventory-due] [--status CODE]\n"
    "      [--body TEXT|--invalid-json] [--delay-ms N]\n"
    "  wait --admin URL [--results N] [--checkins N] [--agents N] [--timeout S]\n";

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The HTTP library is Debian's shared build, which is not instrumented:
// ThreadSanitizer sees the copies it makes but not the atomics inside it that
// order them (a count handing a buffer from one worker thread to another),
// and now and then reported the hand-over as a race, which stopped the
// server in the middle of a test. Its reports from inside that library are
// not ThreadSanitizer's to judge.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 1 ? 2 : argc), argv + argc);
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "serve") return zanto::devserver::serve(arguments);
  if (zanto::devserver::isClientCommand(command))
    return zanto::devserver::runClientCommand(command, arguments);
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << usageText;
    return 0;
  }
  std::cerr << usageText;
  return 2;
}
