// XML escaping and the entry points through which all metadata and discovery
// XML is parsed, checked and printed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include <rapidxml/rapidxml.hpp>

std::string xml_escape(const char* text);
std::string xml_escape(const std::string& text);

// Translates the five named entities in one pass ("&amp;lt;" gives "&lt;").
// Other references, numeric ones included, are copied unchanged.
std::string xml_unescape(const char* text);
std::string xml_unescape(const std::string& text);

// Documents nested deeper than this are refused before parsing: the parser
// recurses per element, and a hostile peer could otherwise exhaust the stack.
inline constexpr int xml_max_depth = 256;

// Parses text that starts with '<' into the document (emptied first). With
// fastest, the text is left unchanged and names and values point into it
// without terminators, entities untranslated, no data nodes; otherwise names
// and values are terminated in place and entities translated. False without
// parsing for null text, a first byte other than '<', or nesting deeper than
// xml_max_depth; false on any parse error; else whether the document got a
// node. The document points into the text, which must outlive it.
bool xml_parse_if_tag(char* text, rapidxml::xml_document<char>& document, bool fastest);
bool xml_parse_string_if_tag(std::string& text, rapidxml::xml_document<char>& document, bool fastest);
// For buffers that are not NUL-terminated: the bytes up to length (or up to a
// NUL within them) are copied into the document's own memory, so only the
// document has to stay alive.
bool xml_parse_if_tag(const char* data, size_t length, rapidxml::xml_document<char>& document, bool fastest);

// Whether the text (after an optional UTF-8 byte-order mark) is a sequence of
// XML nodes separated by whitespace. An empty or blank text is well formed;
// closing tag names are not matched against the opening ones. Null is not.
bool xml_is_well_formed(const char* text);
bool xml_is_well_formed(const std::string& text);
bool xml_is_well_formed(const char* data, size_t length);

// Appends the node (a document prints all its nodes) without indentation or
// line breaks, and returns the string.
std::string& xml_print(const rapidxml::xml_node<char>& node, std::string& out);

// One element with the given attributes (a null value prints as empty),
// printed as a document, so names and addresses arrive escaped whatever they hold.
std::string xml_element_text(const char* name, std::initializer_list<std::pair<const char*, const char*>> attributes);

namespace qel::lib {
// Whether a NUL-terminated text stays within max_depth nested elements as the
// parser would read it. Text the parser would reject anyway counts as within.
bool xml_depth_within(const char* text, int max_depth);
}  // namespace qel::lib
