// Base64 with the standard alphabet and "=" padding, and the transform applied
// to decoded configuration values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string base64_encode(const uint8_t* bytes, size_t count);
std::string base64_encode(const std::vector<uint8_t>& bytes);

// Decodes the longest prefix made of alphabet characters and ignores the rest
// (padding, line breaks, anything else). A dangling single character decodes
// to nothing. Never fails.
std::vector<uint8_t> base64_decode(const char* text);
std::vector<uint8_t> base64_decode(const std::string& text);

// Applied to Base64-decoded values stored in encoded form. The stored form is
// obfuscation, not protection: the transform is the identity and the key is
// accepted only so callers can keep passing theirs.
std::vector<uint8_t> payload_transform(const std::vector<uint8_t>& bytes, const char* key, size_t key_length);
std::vector<uint8_t> payload_transform(const std::vector<uint8_t>& bytes);
