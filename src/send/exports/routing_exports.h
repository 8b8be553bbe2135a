// Routing senders: named sources without media of their own that tell every
// receiver connecting to them which other source to show. A routing handle is
// a send handle whose engine runs in routing mode (all streams on the control
// connection) and whose only video is one black picture sent at create; the
// destination travels as the connection metadata element "qel_routing", which
// replaces all other connection metadata whenever it changes.
#pragma once

#include <string>

#include "QELlib_structs.h"
#include "send/exports/send_context.h"

namespace qel::reference::send {

// The routing create export with what tests change about the handle. Null
// settings, a name already held or an engine that cannot be built give null.
qellib_send_context* create_routing_sender(const routing_create_settings* settings, const char* config_json,
                                           const qellib_send_context::create_options& options = {});

// The element that sends receivers to `destination`, or nowhere for null.
std::string routing_text(const source* destination);

}  // namespace qel::reference::send
