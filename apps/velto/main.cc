// velto: a console UI of the suite on the VeltoStore library (see docs/velto.md).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "apps/velto/config_command.h"
#include "apps/velto/engine_commands.h"
#include "apps/velto/exit_codes.h"
#include "apps/velto/kernel_commands.h"

// Each subcommand's callback stores its command's result in `code`, and CLI11 runs that callback
// inside parse; at most one top-level subcommand is allowed.
int main(int argc, char** argv) {
  CLI::App app{"velto: the suite's console UI; talks to the kernel service through the VeltoStore library"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "velto 1.0");

  // Stays ok when --help or --version is handled, or when no subcommand is given before the
  // default check below.
  int code = velto::kExitOk;

  // The json flag is shared by check and info, which is possible because only one subcommand is
  // parsed per run.
  bool json = false, yes = false, watch = false;
  auto* check = app.add_subcommand("check", "a full health check of the machine (the default)");
  check->add_flag("--json", json, "the results as one JSON document (progress goes to stderr)");
  check->callback([&] { code = velto::Check(json); });
  auto* clean = app.add_subcommand("clean", "scan for junk files, show them, and delete them once you agree");
  clean->add_flag("-y,--yes", yes, "do not ask");
  clean->callback([&] { code = velto::Clean(yes); });
  auto* info = app.add_subcommand("info", "system information");
  info->add_flag("--watch", watch, "refresh the load, memory and network flow every second until Ctrl-C");
  info->add_flag("--json", json, "as one JSON document (without --watch)");
  info->callback([&] { code = velto::Info(watch, json); });

  auto* service = app.add_subcommand("service", "start, stop or look at the kernel service");
  // A bare "service" with no action is a parse error.
  service->require_subcommand(1);
  service->add_subcommand("start", "start the service (it keeps running)")->callback([&] { code = velto::ServiceStart(); });
  service->add_subcommand("stop", "stop the service and wait until it has ended")->callback([&] {
    code = velto::ServiceStop();
  });
  service->add_subcommand("status", "tell whether it runs (exit 3 when not)")->callback([&] {
    code = velto::ServiceStatus();
  });

  // Post, send and monitor share these three strings, since only one of them can run.
  std::string module, command, payload;
  auto* post = app.add_subcommand("post", "post one kernel message (no answer awaited)");
  post->add_option("module", module, "target module, e.g. CleanerEngine")->required();
  post->add_option("command", command, "command, e.g. Exam_Clean_Scan")->required();
  post->add_option("payload", payload, "payload: hex bytes (\"0a1b\", \"0a 1b\") or @FILE");
  post->callback([&] { code = velto::PostRaw(module, command, payload); });
  auto* send = app.add_subcommand("send", "send one kernel message and print its answer (the last, if several)");
  send->add_option("module", module, "target module")->required();
  send->add_option("command", command, "command")->required();
  send->add_option("payload", payload, "payload: hex bytes or @FILE");
  send->callback([&] { code = velto::SendRaw(module, command, payload); });

  auto* monitor = app.add_subcommand("monitor", "print every message the service pushes to this UI, until Ctrl-C");
  monitor->add_option("module", module, "optional: a module to post a command to first");
  // The parser rejects a command given without a module; Monitor itself rejects a module without a
  // command.
  monitor->add_option("command", command, "its command")->needs(monitor->get_option("module"));
  monitor->add_option("payload", payload, "its payload: hex bytes or @FILE");
  monitor->callback([&] { code = velto::Monitor(module, command, payload); });

  auto* config = app.add_subcommand("config", "the suite's settings");
  config->require_subcommand(1);
  bool configJson = false;
  auto* list = config->add_subcommand("list", "every setting with its value");
  list->add_flag("--json", configJson, "one JSON document");
  list->callback([&] { code = velto::ConfigList(configJson); });
  // The get and set subcommands share key and value in the same way.
  std::string key, value;
  auto* get = config->add_subcommand("get", "one setting's value");
  get->add_option("key", key, "the setting's key, as config list shows it")->required();
  get->callback([&] { code = velto::ConfigGet(key); });
  auto* set = config->add_subcommand("set", "change one setting");
  set->add_option("key", key, "the setting's key")->required();
  set->add_option("value", value, "its new value")->required();
  set->callback([&] { code = velto::ConfigSet(key, value); });

  // Help and version requests also arrive as ParseError; app.exit prints them and returns 0, and
  // any real usage error maps to kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int shown = app.exit(e);
    return shown == 0 ? velto::kExitOk : velto::kExitUsage;
  }
  // With no subcommand nothing has run yet, so the default check runs here in plain (non-JSON)
  // form.
  if (app.get_subcommands().empty()) code = velto::Check(false);  // no command: the check
  return code;
}
