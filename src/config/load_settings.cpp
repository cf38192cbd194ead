// Loading the settings file at start-up: a file that is missing or without a Master section is
// replaced by the default file, after a copy of an existing one is kept beside it as "<path>.bak";
// where no file was found, the default is only created, so a file saved meanwhile is never lost.
// When no copy can be made (the file cannot be opened or read, or the backup cannot be written), the
// process ends and the file stays as it was. A file that does not parse, or is too large, never
// gets here: the reader ends the process.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "config/settings.h"
#include "config/text_section.h"
#include "log/messages.h"
#include "platform/startup.h"

namespace {

enum class Backup { no_file, kept, failed };

// Copies the file at path byte for byte to path + ".bak", replacing an older backup. The whole
// file is read before the backup is opened, so a file that cannot be read leaves an older backup
// as it was.
Backup back_up_settings_file(const char* path) {
  std::FILE* old_file = std::fopen(path, "rb");
  if (!old_file) return errno == ENOENT || !*path ? Backup::no_file : Backup::failed;
  std::string content;
  char chunk[4096];
  for (;;) {
    const std::size_t read = std::fread(chunk, 1, sizeof chunk, old_file);
    content.append(chunk, read);
    if (read < sizeof chunk) break;
  }
  const bool read_whole = !std::ferror(old_file);
  std::fclose(old_file);  // opened for reading only
  if (!read_whole) return Backup::failed;
  const std::string backup_path = std::string(path) + ".bak";
  std::FILE* backup = std::fopen(backup_path.c_str(), "wb");
  if (!backup) return Backup::failed;
  const bool written = std::fwrite(content.data(), 1, content.size(), backup) == content.size();
  // A full disk may only show when the buffered rest is flushed by fclose.
  const bool closed = std::fclose(backup) == 0;
  if (!written || !closed) return Backup::failed;
  log_message("Saved the previous settings file as %s", backup_path.c_str());
  return Backup::kept;
}

// How often a settings file may appear at the path between finding none and creating the default
// (another program saving it just then) before the game stops.
constexpr int appearing_files_allowed = 3;

}  // namespace

void load_settings(const char* ini_path) {
  std::unique_ptr<TextSection> root;
  for (int appeared = 0;; ++appeared) {
    root = TextSection::load_file(ini_path);
    if (root && root->get_child("Master")) break;
    root.reset();
    // The default file must not destroy a file that could not be kept.
    const Backup backup = back_up_settings_file(ini_path);
    if (backup == Backup::failed)
      fatal_error("could not save the previous settings file as %s.bak; it was left unchanged", ini_path);
    // With no file found, the default is only created, never written over a file that another
    // program has put there since: that file is read instead.
    if (write_default_settings(ini_path, backup == Backup::no_file)) {
      root = TextSection::load_file(ini_path);
      if (!root) fatal_error("failed to load configuration file, even after creating it");
      break;
    }
    if (appeared == appearing_files_allowed)
      fatal_error("the settings file %s keeps appearing and vanishing; it was left unchanged", ini_path);
    log_message("A settings file appeared at %s while the default was being made; reading it instead",
                ini_path);
  }
  settings_root = root.release();  // kept for the whole process: the override readers use it later
  read_settings();
}
