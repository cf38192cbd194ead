// TextSection: a tree of named entries in the settings file's nested text format, with its reader
// and writer. A node keeps its value as text; numbers are the readers' business. Syntax errors end
// the process through fatal_error. No locking: trees are built and read on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TextSection {
 public:
  // A whole file is one block at this level, so entries may nest 30 deep below the top level.
  static constexpr int max_level = 31;
  // The largest file load_file reads: settings files are a few KB, and even a file this large made
  // of two-byte entries (two million of them) makes a tree of about 220 MB, which a 32-bit game can
  // usually still hold.
  static constexpr std::size_t max_file_bytes = std::size_t{4} << 20;

  TextSection() = default;  // a root: no parent, empty raw value
  TextSection(const TextSection&) = delete;
  TextSection& operator=(const TextSection&) = delete;

  // The file's bytes with CR LF read as LF (a Ctrl-Z byte is an ordinary byte) and a UTF-8
  // byte-order mark at its start skipped, with a log line; a "}" that closes nothing at the top
  // level ends the reading with a log line. None when the file cannot be opened or read: the
  // reason goes to standard output. A file larger than max_file_bytes, or one whose tree does not
  // fit in memory, ends the process.
  static std::unique_ptr<TextSection> load_file(const char* path);
  // What load_file makes of a file holding exactly these bytes; path only feeds the messages.
  static std::unique_ptr<TextSection> parse_file_content(std::string_view bytes, const char* path);
  // The same parse of text held in memory, as if it were a file's content.
  static std::unique_ptr<TextSection> parse_text(std::string_view content);
  // The text save_file writes for a tree: write_to's, with a UTF-8 byte-order mark put in front
  // when the text itself begins with those bytes, since the reader skips one at the start.
  static std::string file_text(const TextSection* root);
  // Truncates and writes file_text in text mode; every failure ends the process.
  static bool save_file(const TextSection* root, const char* path);
  // The same into a file that must not exist yet: false, with nothing written, when one does.
  static bool save_new_file(const TextSection* root, const char* path);
  static void write_to(const TextSection* node, std::string& out, bool is_root, std::string_view unit,
                       std::string_view indent);

  // The first child of that name, or none; none also when node is none, so lookups chain.
  static const TextSection* get_child(const TextSection* node, std::string_view name);
  const TextSection* get_child(std::string_view name) const;
  TextSection* get_child(std::string_view name);

  // The first child of that name, or a new child with raw value " " appended.
  TextSection* get_or_add_child(std::string_view name);
  // Always a new child with raw value " "; the index keeps pointing at an earlier one of that name.
  TextSection* add_child(std::string_view name);

  const TextSection* first_child() const;
  TextSection* first_child();
  const TextSection* next_sibling() const;
  TextSection* next_sibling();
  std::size_t child_count() const { return children_.size(); }

  const std::string& get_name() const;  // "(root)" for a node without parent
  const std::string& get_value() const { return value_; }
  const std::string& get_raw_value() const { return raw_value_; }
  void set_raw_value(std::string_view text);
  void set_value(std::int32_t number);  // raw value " %d"

 private:
  using Index = std::map<std::string, TextSection*, std::less<>>;

  TextSection(TextSection* parent, const std::string* name, std::size_t position);
  TextSection* append_child(std::string_view name, std::string_view raw_value);

  // end, when given, receives the length the root's value took: one short of the length unless a
  // stray "}" closed the root before the one put after the content.
  // Parses a buffer holding "{", the file's bytes and two free bytes at its end.
  static std::unique_ptr<TextSection> parse_read_buffer(std::vector<char>& buffer, std::size_t length,
                                                        const char* path);
  static std::unique_ptr<TextSection> parse_buffer(const char* buffer, std::size_t length, std::size_t* end);
  static std::size_t _parse_value(TextSection* node, const char* text, std::size_t length, int level);
  static std::size_t _parse_block(TextSection* node, const char* text, std::size_t length, int level);
  static std::size_t _parse_line(TextSection* parent, const char* text, std::size_t length, int level);

  std::string raw_value_;
  std::string value_;  // raw_value_ without leading and trailing spaces and tabs
  std::vector<std::unique_ptr<TextSection>> children_;
  Index index_;  // first child of each name; keys compare byte-wise
  TextSection* parent_ = nullptr;
  // Place in the parent: the key of the parent's index entry for this name (shared by later
  // children of the same name) and the position in the parent's children.
  const std::string* name_ = nullptr;
  std::size_t position_ = 0;
};
