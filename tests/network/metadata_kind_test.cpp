/*
 * Runs a table of texts through the two classifiers, one for each direction, and checks which
 * texts each takes as internal. The two sets overlap, but neither contains the other.
 */
#include "network/metadata_kind.h"

#include <gtest/gtest.h>

using qel::reference::is_internal_metadata;
using qel::reference::is_internal_sender_metadata;

// A bare prefix is not enough for the zub_ rows: <zub_other/> is internal both ways, but
// <zub_ptz_zoom/> only from a sender and <zub_record_start/> only from a receiver. Likewise
// <qel_tally_echo has to be told apart from <qel_tally, with which it begins.
TEST(MetadataKind, ClassifiesByPrefix) {
    struct row {
        const char* text;
        bool from_receiver;  // is_internal_metadata
        bool from_sender;    // is_internal_sender_metadata
    } rows[] = {
        {"", false, false},
        {"<qel_video quality=\"high\"/>", true, true},
        {"<qel_tally on_program=\"true\"/>", true, true},
        {"<qel_tally_echo on_program=\"true\"/>", true, false},
        {"<qel_enabled_streams video=\"true\"/>", true, true},
        {"<qel_capabilities/>", true, true},
        {"<qel_version/>", true, true},
        {"<qel_identify/>", true, true},
        {"<qel_connection/>", true, true},
        {"<qel_codec/>", true, true},
        {"<qel_product name=\"x\"/>", false, false},
        {"<qel_format/>", false, false},
        {"<qel_failover/>", false, true},
        {"<zub_ptz_zoom/>", false, true},
        {"<zub_record_start/>", true, false},
        {"<zub_other/>", true, true},
        {"<QEL_video/>", false, false},  // case matters
        {"<qel", false, false},
        {"hello", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_internal_metadata(r.text), r.from_receiver) << r.text;
        EXPECT_EQ(is_internal_sender_metadata(r.text), r.from_sender) << r.text;
    }
}
