#include "config/command_line.h"

#include <string_view>

#include "config/build_settings.h"
#include "platform/version.h"

namespace {

enum class Value { None, Required, Optional };

struct OptionSpec {
  const char* name;
  Value value;
  const char* argument;  // shown in --help
  const char* help;      // nullptr: accepted but not listed
};

constexpr OptionSpec kOptions[] = {
    {"--lan", Value::None, "", "LAN only: no support server; wait for LAN connections"},
    {"--lan-connect", Value::Optional, "[ADDRESS]", "LAN only, opening the LAN viewer (to ADDRESS when given)"},
    {"--lan-port", Value::Required, "N", "LAN listener port (default 47800; 0 turns it off)"},
    {"--server", Value::Required, "URL", "support server for this run (https://host[:port])"},
    {"--server-address", Value::Required, "HOST", "support server host, saved when valid"},
    {"--server-port", Value::Required, "N", "support server port, saved when valid"},
    {"--clinic-id", Value::Required, "ID", "the clinic this computer belongs to, saved"},
    {"--clinic-name", Value::Required, "NAME", "the clinic's name, saved"},
    {"--user-name", Value::Required, "NAME", "the user's name reported to the server"},
    {"--no-single-instance", Value::None, "", "allow a second agent on the same display"},
    {"--force-relay", Value::None, "", "use the encrypted relay at once, without a direct path"},
    {"--help", Value::None, "", "print this help and exit"},
    {"-h", Value::None, "", nullptr},
    {"--version", Value::None, "", "print the version and exit"},
};

const OptionSpec* Find(std::string_view word) {
  for (const auto& o : kOptions)
    if (word == o.name) return &o;
  return nullptr;
}

bool LooksLikeOption(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

CommandLineCheck CheckCommandLine(const std::vector<std::string>& args) {
  using Action = CommandLineCheck::Action;
  // Help and version answer even beside a mistake, as users expect.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return {Action::Help, {}};
    if (args[i] == "--version") return {Action::Version, {}};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const OptionSpec* spec = Find(word);
    if (!spec) {
      if (LooksLikeOption(word)) return {Action::Refuse, "unknown option " + word};
      return {Action::Refuse, "unexpected argument \"" + word + "\""};
    }
    if (spec->value == Value::Required) {
      if (i + 1 >= args.size()) return {Action::Refuse, "option " + word + " needs a value (" + spec->argument + ")"};
      ++i;
    } else if (spec->value == Value::Optional && i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
      ++i;
    }
  }
  return {Action::Run, {}};
}

std::string CommandLineHelp() {
  std::string text =
      "Usage: RavoRemoteAgent [OPTION]...\n"
      "Tandriel, the remote-support agent: registers with the support server, shows\n"
      "a connection code, asks the user's consent before a technician connects, and\n"
      "works on the local network without the server.\n\nOptions:\n";
  for (const auto& o : kOptions) {
    if (!o.help) continue;
    std::string left = std::string("  ") + o.name + (*o.argument ? std::string(" ") + o.argument : "");
    if (left.size() < 26)
      left.resize(26, ' ');
    else
      left += "\n" + std::string(26, ' ');
    text += left + o.help + "\n";
  }
  text += std::string("\nWithout --server or a saved server the agent tries the built-in default\n") +
          (*kDefaultServerHost ? std::string("https://") + kDefaultServerHost + ":3219" : std::string("(none)")) +
          "; when that name cannot be found it waits for LAN connections.\n"
          "Settings: ~/.config/RavoRemote/agent.ini and agent.ini beside the program\n"
          "(section [Agent]). Log: RavoRemoteAgent.log in $XDG_RUNTIME_DIR (or a private\n"
          "folder of the user's). Exit status: 0, 1 when the window cannot open, 2 for a\n"
          "wrong command line.\n";
  return text;
}

std::string VersionText() { return std::string("Tandriel (RavoRemoteAgent) ") + kProgramVersion + "\n"; }
