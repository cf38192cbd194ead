// The text section tree, its recursive-descent parser and its writer. Plain C and C++ library
// only (no Windows headers), so the parser can also be built natively. The parser never returns a
// partial tree: every syntax error ends the process.
#include "config/text_section.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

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

// The bytes of an excerpt as they may stand in a log line: tab and line feed as they are, every
// other control byte as \xNN, so that none can end the text (NUL) or garble the line.
struct VisibleBytes {
  char text[parse_failure_excerpt * 4 + 1];
  VisibleBytes(const char* bytes, std::size_t length) {
    char* out = text;
    for (std::size_t i = 0; i < length && i < parse_failure_excerpt; ++i) {
      const unsigned char byte = static_cast<unsigned char>(bytes[i]);
      if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
        out += std::snprintf(out, 5, "\\x%02X", byte);
      } else {
        *out++ = static_cast<char>(byte);
      }
    }
    *out = '\0';
  }
};

// What a text-mode read gives for these files without its end-of-file byte: every CR LF becomes
// LF; a CR not followed by LF stays. Returns the new length.
std::size_t translate_line_ends(char* text, std::size_t length) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < length; ++in) {
    if (text[in] == '\r' && in + 1 < length && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  return out;
}

constexpr char utf8_byte_order_mark[] = "\xEF\xBB\xBF";

// A file opened for writing in text mode that this call created: none when the file exists
// already (errno EEXIST) or cannot be made. The runtime's POSIX names: without O_BINARY, its open
// gives a text-mode descriptor, as fopen(path, "w") would.
std::FILE* create_new_file(const char* path) {
  const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (descriptor < 0) return nullptr;
  std::FILE* file = fdopen(descriptor, "w");
  if (!file) close(descriptor);  // nothing was written through it
  return file;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }  // opened for reading only
};

enum class ReadResult { complete, failed, too_large };

// Reads the rest of the file into buffer after its first length bytes, keeping the last two bytes
// of the buffer free, and stops as soon as the file is known to be larger than limit. The buffer
// starts at any capacity and doubles while reads fill it; it doubles past limit once at most.
ReadResult read_whole_file(std::FILE* file, std::vector<char>& buffer, std::size_t& length,
                           std::size_t limit) {
  const std::size_t start = length;
  for (;;) {
    const std::size_t room = buffer.size() - length - 2;
    const std::size_t read = std::fread(buffer.data() + length, 1, room, file);
    if (std::ferror(file)) return ReadResult::failed;
    length += read;
    if (length - start > limit) return ReadResult::too_large;
    if (read < room) return ReadResult::complete;
    buffer.resize(buffer.size() * 2);
  }
}

// A Ctrl-Z byte is read as it is; glued to a name it makes a name that nothing looks up, so the
// first one is logged with its line for the player to find.
void log_first_ctrl_z(const char* content, std::size_t length, const char* path) {
  const char* end = content + length;
  const char* found = std::find(content, end, '\x1A');
  if (found == end) return;
  const auto line = 1 + std::count(content, found, '\n');
  log_message(
      "TextSection::load_file: line %d of \"%s\" holds a Ctrl-Z byte (0x1A); it is read as an ordinary "
      "character",
      static_cast<int>(line), path);
}

// Turns the file's bytes into the text the grammar reads: CR LF as LF, without a leading UTF-8
// byte-order mark (logged). Returns the new length.
std::size_t prepare_content(char* content, std::size_t length, const char* path) {
  length = translate_line_ends(content, length);
  const std::size_t mark_length = sizeof utf8_byte_order_mark - 1;
  if (std::string_view(content, length).substr(0, mark_length) == utf8_byte_order_mark) {
    log_message("TextSection::load_file: skipped the UTF-8 byte-order mark at the start of \"%s\"", path);
    std::copy(content + mark_length, content + length, content);
    length -= mark_length;
  }
  log_first_ctrl_z(content, length, path);
  return length;
}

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
  // Binary mode: in text mode this runtime ends the content at a Ctrl-Z byte (0x1A), which the
  // grammar reads as an ordinary byte; prepare_content does the one translation text mode does.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    std::printf("TextSection::load_file: error opening file \"%s\"\n", path);
    return nullptr;
  }
  try {
    // The buffer opens with the "{" that makes the whole file one block, and keeps its last two
    // bytes free for the closing "}" and line feed.
    std::vector<char> buffer(4096);
    buffer[0] = '{';
    std::size_t length = 1;
    const ReadResult read = read_whole_file(file.get(), buffer, length, max_file_bytes);
    file.reset();
    if (read == ReadResult::failed) {
      std::printf("TextSection::load_file: error reading file \"%s\"\n", path);
      return nullptr;
    }
    if (read == ReadResult::too_large)
      fatal_error(
          "TextSection::load_file: file \"%s\" is larger than %d MiB, too large for a settings file; it "
          "was left unchanged",
          path, static_cast<int>(max_file_bytes >> 20));
    return parse_read_buffer(buffer, length, path);
  } catch (const std::bad_alloc&) {
    // The partial tree and the buffer are gone by now, which leaves room to report.
    fatal_error("TextSection::load_file: file \"%s\" is too large to hold in memory; it was left unchanged",
                path);
  }
}

std::unique_ptr<TextSection> TextSection::parse_read_buffer(std::vector<char>& buffer, std::size_t length,
                                                            const char* path) {
  length = 1 + prepare_content(buffer.data() + 1, length - 1, path);
  buffer[length++] = '}';
  buffer[length++] = '\n';
  std::size_t end = 0;
  auto root = parse_buffer(buffer.data(), length, &end);
  // The root's block ends at the "}" put after the content, unless a "}" in the file closed it.
  if (end != length - 1) {
    const auto line = 1 + std::count(buffer.data(), buffer.data() + end, '\n');
    log_message(
        "TextSection::load_file: the \"}\" on line %d of \"%s\" closes no section; the rest of the file "
        "is not read",
        static_cast<int>(line), path);
  }
  return root;
}

std::unique_ptr<TextSection> TextSection::parse_file_content(std::string_view bytes, const char* path) {
  if (bytes.size() > max_file_bytes)
    fatal_error(
        "TextSection::load_file: file \"%s\" is larger than %d MiB, too large for a settings file; it "
        "was left unchanged",
        path, static_cast<int>(max_file_bytes >> 20));
  std::vector<char> buffer(bytes.size() + 3);
  buffer[0] = '{';
  std::copy(bytes.begin(), bytes.end(), buffer.begin() + 1);
  return parse_read_buffer(buffer, bytes.size() + 1, path);
}

std::unique_ptr<TextSection> TextSection::parse_text(std::string_view content) {
  std::string buffer;
  buffer.reserve(content.size() + 3);
  buffer.append(1, '{').append(content).append("}\n");
  return parse_buffer(buffer.data(), buffer.size(), nullptr);
}

std::unique_ptr<TextSection> TextSection::parse_buffer(const char* buffer, std::size_t length,
                                                       std::size_t* end) {
  auto root = std::make_unique<TextSection>();
  const std::size_t consumed = _parse_value(root.get(), buffer, length, max_level);
  if (end) *end = consumed;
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
  fatal_error("TextSection: parse failed\n(%s)\n", VisibleBytes(text, length).text);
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

std::string TextSection::file_text(const TextSection* root) {
  std::string text;
  write_to(root, text, true, "\t", "");
  if (text.rfind(utf8_byte_order_mark, 0) == 0) text.insert(0, utf8_byte_order_mark);
  return text;
}

namespace {

bool write_file_text(std::FILE* file, const TextSection* root, const char* path) {
  const std::string text = TextSection::file_text(root);
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
  // A full disk may only show when the buffered rest is flushed by fclose.
  const bool closed = std::fclose(file) == 0;
  if (written < text.size() || !closed)
    fatal_error("TextSection::save_file: error writing file \"%s\"\n", path);
  return true;
}

}  // namespace

bool TextSection::save_file(const TextSection* root, const char* path) {
  std::FILE* file = std::fopen(path, "w");
  if (!file) fatal_error("TextSection::save_file: error opening file \"%s\"\n", path);
  return write_file_text(file, root, path);
}

bool TextSection::save_new_file(const TextSection* root, const char* path) {
  std::FILE* file = create_new_file(path);
  if (!file && errno == EEXIST) return false;
  if (!file) fatal_error("TextSection::save_file: error opening file \"%s\"\n", path);
  return write_file_text(file, root, path);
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
