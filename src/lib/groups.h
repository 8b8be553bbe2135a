// Source groups: the names by which senders and finders restrict who sees whom.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether some name of a equals some name of b, ignoring ASCII case.
bool groups_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The names of a list text (commas and blanks separate, double quotes group);
// a text without names gives the default name alone, unless it is empty.
std::vector<std::string> split_groups_range(const char* text, std::size_t length, std::string_view default_name);
std::vector<std::string> split_groups(std::string_view text, std::string_view default_name);
