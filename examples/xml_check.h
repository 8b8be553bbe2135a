/* Whether a metadata text is one the library will send: it refuses what its XML
 * parser does not read whole, and says so only by a false from the send call,
 * long after a tool could still refuse the text it was given. */
#ifndef QEL_EXAMPLES_XML_CHECK_H
#define QEL_EXAMPLES_XML_CHECK_H

/* 1 when the text (after up to two UTF-8 byte-order marks) is a sequence of
 * XML nodes separated by whitespace, nested at most 256 elements deep, as the
 * library's parser reads it: an empty or blank text is one; a closing tag's name
 * is not matched against the opening one, and entities are not looked at. 0
 * otherwise, and for null. */
int xml_well_formed(const char* text);

#endif
