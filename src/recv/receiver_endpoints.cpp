// The library's two kinds of receiver, each seen by the receive handle through `recv_endpoint`.
#include "recv/receiver_wrapper.h"

namespace qel::reference::recv {

std::unique_ptr<recv_endpoint> open_native_receiver(const recv_open_request& request) {
    (void)request;
    return nullptr;
}

std::unique_ptr<recv_endpoint> open_plugin_receiver(const recv_open_request& request) {
    (void)request;
    return nullptr;
}

}  // namespace qel::reference::recv
