// Process-wide network initialisation token held by the library context.
#pragma once

#include <memory>

namespace Processing::QEL::Plugins::Lib::network::details {

// Has no state on Linux; the library context keeps a share of it for its
// whole life so that platforms that need socket set-up get it once.
class init_network {
  public:
    // The live token while anyone holds it, else a new one.
    static std::shared_ptr<init_network> instance();
};

}  // namespace Processing::QEL::Plugins::Lib::network::details
