// Layered configuration store (placeholder until the full store lands).
#pragma once

namespace Processing::QEL::Config {

class config_store {
public:
    // The process-wide store, loaded on first call.
    static config_store& global();
};

}  // namespace Processing::QEL::Config
