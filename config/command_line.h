#pragma once
// The agent's command line as a whole: which words it knows, what --help
// prints, and the refusal of anything else. LoadConfig applies the options;
// this only decides whether the program runs at all.
#include <string>
#include <vector>

struct CommandLineCheck {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  // For Refuse: one line saying what was wrong.
  std::string error;
};

// args[0] is the program. --help (or -h) and --version win over everything
// else; an unknown word, a stray argument or an option without its value is
// refused.
CommandLineCheck CheckCommandLine(const std::vector<std::string>& args);

// What --help prints: usage, every option, where settings and the log live.
std::string CommandLineHelp();
// What --version prints.
std::string VersionText();
