// Tells the library's own control XML from application metadata.
#pragma once

#include <string_view>

namespace qel::reference {

// Text a sender received from a receiver: true for the receiver's control
// messages, which the sending application never sees.
bool is_internal_metadata(std::string_view text);

// Text a receiver received from a sender: true for the sender's own control
// messages.
bool is_internal_sender_metadata(std::string_view text);

}  // namespace qel::reference
