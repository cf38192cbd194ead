// Loading the settings file at start-up: a file that is missing or without a Master section is
// replaced by the default file, after a copy of an existing one is kept beside it as "<path>.bak".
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

// Copies the file at path byte for byte to path + ".bak", replacing an older backup. True when
// there was no file to keep or the copy is complete. The whole file is read before the backup is
// opened, so a file that cannot be read leaves an older backup as it was.
bool back_up_settings_file(const char* path) {
  std::FILE* old_file = std::fopen(path, "rb");
  if (!old_file) return errno == ENOENT || !*path;
  std::string content;
  char chunk[4096];
  for (;;) {
    const std::size_t read = std::fread(chunk, 1, sizeof chunk, old_file);
    content.append(chunk, read);
    if (read < sizeof chunk) break;
  }
  const bool read_whole = !std::ferror(old_file);
  std::fclose(old_file);  // opened for reading only
  if (!read_whole) return false;
  const std::string backup_path = std::string(path) + ".bak";
  std::FILE* backup = std::fopen(backup_path.c_str(), "wb");
  if (!backup) return false;
  const bool written = std::fwrite(content.data(), 1, content.size(), backup) == content.size();
  // A full disk may only show when the buffered rest is flushed by fclose.
  const bool closed = std::fclose(backup) == 0;
  if (!written || !closed) return false;
  log_message("Saved the previous settings file as %s", backup_path.c_str());
  return true;
}

}  // namespace

void load_settings(const char* ini_path) {
  std::unique_ptr<TextSection> root = TextSection::load_file(ini_path);
  if (!root || !root->get_child("Master")) {
    root.reset();
    // The default file must not destroy a file that could not be kept.
    if (!back_up_settings_file(ini_path))
      fatal_error("could not save the previous settings file as %s.bak; it was left unchanged", ini_path);
    write_default_settings(ini_path);
    root = TextSection::load_file(ini_path);
    if (!root) fatal_error("failed to load configuration file, even after creating it");
  }
  settings_root = root.release();  // kept for the whole process: the override readers use it later
  read_settings();
}
