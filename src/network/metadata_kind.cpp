/*
 * Classifies metadata text by comparing its opening characters, case-sensitively, with fixed
 * prefixes; neither test parses XML or keeps state.
 */
#include "network/metadata_kind.h"

namespace qel::reference {

bool is_internal_metadata(std::string_view text) {
    static constexpr std::string_view control[] = {
        "<qel_video",    "<qel_tally", "<qel_enabled_streams", "<qel_capabilities", "<qel_version",
        "<qel_identify", "<qel_conn",  "<qel_codec",
    };
    // Prefixes match longer element names too: "<qel_conn" also covers "<qel_connection". Empty
    // text matches nothing and counts as application metadata.
    for (auto prefix : control) {
        if (text.starts_with(prefix)) return true;
    }
    // Camera control travels to the application; the other vendor elements do not.
    return text.starts_with("<zub_") && !text.starts_with("<zub_ptz");
}

bool is_internal_sender_metadata(std::string_view text) {
    if (text.starts_with("<qel_")) {
        return !text.starts_with("<qel_tally_echo") && !text.starts_with("<qel_product") &&
               !text.starts_with("<qel_format");
    }
    return text.starts_with("<zub_") && !text.starts_with("<zub_record");
}

}  // namespace qel::reference
