// What start-up makes of a settings file, from the native build: "kept", "replaced" (no Master
// section) or "fatal" with the parser's message. With --judge it compares that with what the real
// plug-in did with the same file in a game folder of the double:
//   settings_outcome FILE...
//   settings_outcome --judge FILE GAME_FOLDER EXIT_CODE DEFAULT_INI
// and prints "agree" or "DIFFER" with both outcomes; the exit status is 1 on a difference.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/text_section.h"
#include "native_messages.h"

namespace {

struct Outcome {
  std::string kind;     // kept, replaced, fatal
  std::string message;  // for fatal: the message as fatal_error formats it
};

std::string read_bytes(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

Outcome native_outcome(const std::string& bytes) {
  try {
    const auto root = TextSection::parse_file_content(bytes, "Vorlane.ini");
    take_native_log();
    return {root->get_child("Master") ? "kept" : "replaced", {}};
  } catch (const FatalStop& stop) {
    return {"fatal", stop.message};
  }
}

// Control bytes shown as \xNN, so that an outcome stays on one line.
std::string visible(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string last_line(const std::string& log) {
  std::string text = log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t start = text.find_last_of('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// A fatal stop that belongs to reading the settings file, not to a later install step.
bool is_settings_stop(const std::string& line) {
  return line.rfind("TextSection", 0) == 0 || line.rfind("failed to load configuration file", 0) == 0 ||
         line.rfind("could not save the previous settings file", 0) == 0 || line.rfind(")", 0) == 0;
}

int judge(const std::string& file, const std::string& folder, int exit_code, const std::string& default_ini) {
  const std::string original = read_bytes(file);
  const Outcome expected = native_outcome(original);
  bool has_backup = false;
  const std::string ini = read_bytes(folder + "/Data/fose/plugins/Vorlane.ini");
  const std::string backup = read_bytes(folder + "/Data/fose/plugins/Vorlane.ini.bak", &has_backup);
  const std::string log = read_bytes(folder + "/Vorlane.log");
  const bool unchanged = ini == original && !has_backup;
  std::string seen;
  bool agree = false;
  if (expected.kind == "fatal") {
    agree = exit_code == 1 && unchanged && ends_with(log, with_crlf(expected.message) + "\r\n");
    seen = "exit " + std::to_string(exit_code) + (unchanged ? ", file unchanged" : ", file changed") +
           ", log ends: " + visible(last_line(log));
  } else if (expected.kind == "replaced") {
    agree = exit_code == 0 && has_backup && backup == original && ini == read_bytes(default_ini);
    seen = "exit " + std::to_string(exit_code) + (has_backup ? ", backed up" : ", no backup") +
           (ini == read_bytes(default_ini) ? ", default file" : ", not the default file");
  } else {
    // A later install step may stop the game on the settings read (a lock mode 4, say): still kept.
    agree = unchanged && (exit_code == 0 || (exit_code == 1 && !is_settings_stop(last_line(log))));
    seen = "exit " + std::to_string(exit_code) + (unchanged ? ", file unchanged" : ", file changed") +
           (exit_code ? ", log ends: " + visible(last_line(log)) : "");
  }
  std::printf("%s %s: native %s%s%s; plug-in: %s\n", agree ? "agree" : "DIFFER", file.c_str(),
              expected.kind.c_str(), expected.message.empty() ? "" : " ", visible(expected.message).c_str(),
              seen.c_str());
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--judge") {
    if (argc != 6) {
      std::fprintf(stderr, "usage: settings_outcome --judge FILE GAME_FOLDER EXIT_CODE DEFAULT_INI\n");
      return 2;
    }
    return judge(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  }
  for (int i = 1; i < argc; ++i) {
    const Outcome outcome = native_outcome(read_bytes(argv[i]));
    std::printf("%s %s%s%s\n", argv[i], outcome.kind.c_str(), outcome.message.empty() ? "" : " ",
                visible(outcome.message).c_str());
  }
  return 0;
}
