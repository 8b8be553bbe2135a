// The library context: one per process while any API object holds a share.
#pragma once

#include <memory>

#include "lib/init_network.h"

// Every API object (finder, send context, receive wrapper, discovery server)
// holds one of these. The first share creates the context, which loads the
// process-wide configuration once and raises the open-file limit; the context
// ends with its last share.
class qellib_init {
  public:
    class context {
      public:
        context();

      private:
        std::shared_ptr<Processing::QEL::Plugins::Lib::network::details::init_network> network_;
    };

    // The flag is accepted for callers that pass one; it changes nothing.
    explicit qellib_init(bool unused_flag = false);

    // The live context, for tests and diagnostics.
    const std::shared_ptr<context>& shared_context() const { return context_; }

  private:
    std::shared_ptr<context> context_;
};

namespace qel::lib {
// Testing aid: how many QELlib_initialize calls are outstanding, and whether
// the kept share is held.
int initialize_count();
bool holds_kept_share();
// The context that is alive now, if any.
std::shared_ptr<qellib_init::context> live_context();
}  // namespace qel::lib
