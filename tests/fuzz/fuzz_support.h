// What the fuzzers share: the settings file a tree is saved as, tree equality, and a stop that
// names the broken property (libFuzzer keeps the input that led to it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/text_section.h"
#include "native_messages.h"

[[noreturn]] inline void property_broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The bytes save_file puts on disk for the tree: the file text with every line feed as CR LF.
inline std::string saved_bytes(const TextSection* root) {
  std::string bytes;
  for (const char c : TextSection::file_text(root)) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

inline bool same_tree(const TextSection* a, const TextSection* b) {
  if (a->get_name() != b->get_name() || a->get_raw_value() != b->get_raw_value() ||
      a->child_count() != b->child_count())
    return false;
  for (const TextSection *x = a->first_child(), *y = b->first_child(); x;
       x = x->next_sibling(), y = y->next_sibling())
    if (!same_tree(x, y)) return false;
  return true;
}

// The three ways the parser ends a process.
inline bool is_parser_stop(const std::string& message) {
  return message == "TextSection::_parse_line: not a valid line" ||
         message == "TextSection::_parse_value: max_level exceeded" ||
         message.rfind("TextSection: parse failed\n(", 0) == 0;
}

// Parses a file's bytes; none when the parser stopped with one of its own messages.
inline std::unique_ptr<TextSection> parse_or_stop(std::string_view bytes) {
  try {
    return TextSection::parse_file_content(bytes, "Vorlane.ini");
  } catch (const FatalStop& stop) {
    if (!is_parser_stop(stop.message))
      property_broken("the parser stopped with a message of no parser", stop.message);
    return nullptr;
  }
}

// The file written from the tree of a file must read back as the same tree, and never stop.
inline std::unique_ptr<TextSection> reparse_saved(const TextSection* root) {
  const std::string bytes = saved_bytes(root);
  try {
    auto again = TextSection::parse_file_content(bytes, "Vorlane.ini");
    if (!same_tree(root, again.get())) property_broken("a saved tree reads back differently", bytes);
    if (saved_bytes(again.get()) != bytes)
      property_broken("a saved tree saves differently the second time", bytes);
    return again;
  } catch (const FatalStop& stop) {
    property_broken("a saved tree does not parse", stop.message + "\n" + bytes);
  }
}
