// The text section tree, its recursive-descent parser and its writer. Plain C and C++ library
// only (no Windows headers), so the parser can also be built natively. The parser never returns a
// partial tree: every syntax error ends the process.
#include "config/text_section.h"

#include <algorithm>
#include <cstdio>

#include "log/messages.h"

namespace {

// Bytes 0x80..0xFF belong to none of these sets.
bool is_blank(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}
bool is_name_end(char c) {
  return c == '\n' || c == '\r' || c == '=' || c == '}';
}
bool is_value_end(char c) {
  return c == '\n' || c == '\r' || c == '{' || c == '}';
}
bool is_trim(char c) {
  return c == ' ' || c == '\t';
}

const std::string& root_name() {
  static const std::string name = "(root)";
  return name;
}

// How much of a text is shown when its block is not closed.
constexpr std::size_t parse_failure_excerpt = 63;

}  // namespace

TextSection::TextSection(TextSection* parent, const std::string* name, std::size_t position)
    : parent_(parent), name_(name), position_(position) {}

TextSection* TextSection::append_child(std::string_view name, std::string_view raw_value) {
  auto entry = index_.find(name);
  const bool first_of_name = entry == index_.end();
  if (first_of_name) entry = index_.emplace(std::string(name), nullptr).first;
  // std::map keys never move, so the child may keep a pointer to its name.
  std::unique_ptr<TextSection> child(new TextSection(this, &entry->first, children_.size()));
  if (first_of_name) entry->second = child.get();
  child->set_raw_value(raw_value);
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::unique_ptr<TextSection> TextSection::load_file(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (!file) {
    std::printf("TextSection::load_file: error opening file \"%s\"\n", path);
    return nullptr;
  }
  // The buffer opens with the "{" that makes the whole file one block, and keeps its last two
  // bytes free for the closing "}" and line feed.
  constexpr std::size_t first_capacity = 4096;
  constexpr std::size_t capacity_limit = std::size_t{1} << 30;
  std::vector<char> buffer(first_capacity);
  buffer[0] = '{';
  std::size_t length = 1;
  for (;;) {
    const std::size_t read = std::fread(buffer.data() + length, 1, buffer.size() - length - 2, file);
    if (std::ferror(file)) {
      std::fclose(file);  // nothing was written, so closing cannot lose anything
      std::printf("TextSection::load_file: error reading file \"%s\"\n", path);
      return nullptr;
    }
    length += read;
    if (read < buffer.size() - length - 2) break;
    // A file that fills half a gigabyte is cut there.
    if (buffer.size() * 2 >= capacity_limit) break;
    buffer.resize(buffer.size() * 2);
  }
  std::fclose(file);  // opened for reading only
  buffer[length++] = '}';
  buffer[length++] = '\n';
  return parse_buffer(buffer.data(), length);
}

std::unique_ptr<TextSection> TextSection::parse_text(std::string_view content) {
  std::string buffer;
  buffer.reserve(content.size() + 3);
  buffer.append(1, '{').append(content).append("}\n");
  return parse_buffer(buffer.data(), buffer.size());
}

std::unique_ptr<TextSection> TextSection::parse_buffer(const char* buffer, std::size_t length) {
  auto root = std::make_unique<TextSection>();
  _parse_value(root.get(), buffer, length, max_level);
  return root;
}

std::size_t TextSection::_parse_value(TextSection* node, const char* text, std::size_t length, int level) {
  std::size_t n = 0;
  while (n < length && !is_value_end(text[n])) ++n;
  node->set_raw_value(std::string_view(text, n));
  if (n == length || text[n] != '{') return n;  // the line end or "}" belongs to the block
  if (level == 0) fatal_error("TextSection::_parse_value: max_level exceeded");
  n += 1 + _parse_block(node, text + n + 1, length - n - 1, level - 1);
  if (n < length && text[n] == '}') return n + 1;
  const std::string excerpt(text, std::min(length, parse_failure_excerpt));
  fatal_error("TextSection: parse failed\n(%s)\n", excerpt.c_str());
}

std::size_t TextSection::_parse_block(TextSection* node, const char* text, std::size_t length, int level) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < length && is_blank(text[pos])) ++pos;
    if (pos == length || text[pos] == '}') return pos;
    // A line at a non-blank that is not "}" consumes at least one character (or ends the process).
    pos += _parse_line(node, text + pos, length - pos, level);
  }
}

std::size_t TextSection::_parse_line(TextSection* parent, const char* text, std::size_t length, int level) {
  std::size_t k = 0;
  while (k < length && !is_name_end(text[k])) ++k;
  std::size_t name_length = k;
  while (name_length > 0 && is_trim(text[name_length - 1])) --name_length;
  if (name_length == 0) fatal_error("TextSection::_parse_line: not a valid line");
  TextSection* child = parent->append_child(std::string_view(text, name_length), {});
  if (k < length && text[k] == '=') return k + 1 + _parse_value(child, text + k + 1, length - k - 1, level);
  return k;
}

void TextSection::write_to(const TextSection* node, std::string& out, bool is_root, std::string_view unit,
                           std::string_view indent) {
  if (node->children_.empty()) {
    out += node->raw_value_;
    return;
  }
  std::string inner(indent);
  if (!is_root) {
    inner += unit;
    out += node->raw_value_;
    out += "{\n";
  }
  for (const auto& child : node->children_) {
    out += inner;
    out += child->get_name();
    out += " =";
    write_to(child.get(), out, false, unit, inner);
    out += '\n';
  }
  if (!is_root) {
    out += indent;
    out += '}';
  }
}

bool TextSection::save_file(const TextSection* root, const char* path) {
  std::FILE* file = std::fopen(path, "w");
  if (!file) fatal_error("TextSection::save_file: error opening file \"%s\"\n", path);
  std::string text;
  write_to(root, text, true, "\t", "");
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
  // A full disk may only show when the buffered rest is flushed by fclose.
  const bool closed = std::fclose(file) == 0;
  if (written < text.size() || !closed)
    fatal_error("TextSection::save_file: error writing file \"%s\"\n", path);
  return true;
}

const TextSection* TextSection::get_child(const TextSection* node, std::string_view name) {
  return node ? node->get_child(name) : nullptr;
}
const TextSection* TextSection::get_child(std::string_view name) const {
  const auto entry = index_.find(name);
  return entry == index_.end() ? nullptr : entry->second;
}
TextSection* TextSection::get_child(std::string_view name) {
  const auto entry = index_.find(name);
  return entry == index_.end() ? nullptr : entry->second;
}

TextSection* TextSection::get_or_add_child(std::string_view name) {
  if (TextSection* child = get_child(name)) return child;
  return add_child(name);
}

TextSection* TextSection::add_child(std::string_view name) {
  return append_child(name, " ");
}

const TextSection* TextSection::first_child() const {
  return children_.empty() ? nullptr : children_.front().get();
}
TextSection* TextSection::first_child() {
  return children_.empty() ? nullptr : children_.front().get();
}

const TextSection* TextSection::next_sibling() const {
  if (!parent_ || position_ + 1 >= parent_->children_.size()) return nullptr;
  return parent_->children_[position_ + 1].get();
}
TextSection* TextSection::next_sibling() {
  if (!parent_ || position_ + 1 >= parent_->children_.size()) return nullptr;
  return parent_->children_[position_ + 1].get();
}

const std::string& TextSection::get_name() const {
  return name_ ? *name_ : root_name();
}

void TextSection::set_raw_value(std::string_view text) {
  raw_value_.assign(text);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trim(text[begin])) ++begin;
  while (end > begin && is_trim(text[end - 1])) --end;
  value_.assign(text.substr(begin, end - begin));
}

void TextSection::set_value(std::int32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, " %d", static_cast<int>(number));
  set_raw_value(text);
}
