/* qel-recv: receives one source for a while and reports what arrived.
 *
 *   qel-recv (-n name [-g groups] | -a address) [-t seconds] [--frames N]
 *            [--ppm file | --uyvy] [--program] [--reply text] [--status | --no-status]
 *
 * Run "qel-recv --help" for every option and its default; docs/qel-recv.md
 * describes every line it prints.
 *
 * Output: the source it receives ("source<TAB>name<TAB>address"), every
 * metadata text and every change of what the sender says it supports as it
 * comes, then one summary line: video frames and frames per second, audio and
 * metadata frames, frames the receiver dropped from its own queues, the latency
 * from the sender's timestamp to the capture over all frames and without the
 * start-up ("steady"), the frame numbers qel-send puts in its frames (first,
 * last, missing between them, how often they started again), the time to the
 * first video frame, the longest time without one, and how often the receiver
 * connected again, e.g. (tabs between the fields)
 *   video 300 (59.98 frames/s) audio 300 metadata 5 dropped 0/0/0 latency ms p50 3.1 p99 7.9 max 9.0
 *   steady ms p50 3.0 p99 6.2 frames first 12 last 311 missing 0 restarts 0 first 0.42 gap 0.05
 *   reconnections 0
 *
 * While it runs, standard error says as it happens what the receiver passed
 * over or lost, a receiver left without a sender or without video, and video
 * back. It ends within half a second of -t or a signal.
 *
 * Exit status: 0 when video arrived (also when stopped by SIGINT or SIGTERM,
 * which end the capture early), 1 when none did, with one line on standard
 * error saying why, 2 for a wrong argument.
 *
 * Its parts: recv_arguments.c (the command line), recv_capture.c (what the
 * frames tell, the status line, the summary and the picture), recv_lines.c
 * (the lines from the library's log while it runs), recv_look.c (its own look
 * at the address or the name's listings), recv_verdict.c (why no video came)
 * and recv_address.c (the address and where the sender is). */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "QELlib.h"
#include "line_text.h"
#include "log_follow.h"
#include "recv_address.h"
#include "recv_arguments.h"
#include "recv_capture.h"
#include "recv_lines.h"
#include "recv_look.h"
#include "recv_verdict.h"
#include "run_control.h"
#include "tool_lines.h"

int main(int argc, char** argv) {
    struct recv_options options;
    const int parsed = parse_arguments(argc, argv, &options);
    if (parsed >= 0) return parsed;
    const char* name = options.name;
    const char* address = options.address;
    const char* groups = options.groups;
    const char* ppm = options.ppm;
    const char* reply = options.reply;
    const double seconds = options.seconds;
    const long frames_wanted = options.frames_wanted;
    /* On a terminal the status line is rewritten in place; into a file or a pipe each is a line. */
    const int status_on_terminal = isatty(STDERR_FILENO);
    /* No SA_RESTART: a signal ends the capture wait at once. Set before the
     * host name is looked up, which -t and Ctrl-C bound too. */
    stop_on_signals();
    const double start = now_seconds();
    const double end = seconds > 0 ? start + seconds : INFINITY; /* -t 0: until a signal */

    /* Addresses of other schemes are plug-ins' to judge. The receiver takes a
     * host by its number only: a name is looked up here. */
    char numeric[64];
    const char* connect_to = address;
    enum lookup_outcome lookup = looked_up;
    int lookup_error = 0;
    if (address && (strncmp(address, "qel://", 6) == 0 || strstr(address, "://") == NULL)) {
        char host[256], port[8];
        split_address(address, host, sizeof host, port, sizeof port);
        struct in_addr parsed_host;
        if (strstr(address, "://") == NULL && inet_pton(AF_INET, host, &parsed_host) != 1) {
            lookup = resolve_host(host, port, end, numeric, sizeof numeric, &lookup_error);
            if (lookup == looked_up) connect_to = numeric;
        }
    }

    /* BGRX pictures (BGRA with alpha): easy to write as PPM; with --uyvy, the library's default
     * (UYVY, BGRA with alpha), which needs no conversion of a picture without alpha. Bandwidth
     * 100: the full-quality stream (0 would ask for the low-quality proxy). */
    recv_create_settings_v3 settings = {{name, connect_to}, options.uyvy ? 1 : 0, 100, true, "qel-recv"};
    struct events events;
    events_start(&events, start, name, address);
    /* The lines of the transport that carries the video are at info level. */
    log_follow_prepare_at(&events.log, "qel-recv", "info");
    QELlib_recv_instance_t receiver = lookup == looked_up ? QELlib_recv_create_v4(&settings, NULL) : NULL;
    if (!receiver && lookup == looked_up) {
        say_event(DOC_RECV_OTHER, RECV_NO_RECEIVER);
        log_follow_end(&events.log);
        return 1;
    }
    if (receiver) events_open_log(&events);
    /* A finder of our own, to say which sources were there when the one asked
     * for was not: it looks as the receiver's search does, though with several
     * sending processes on one machine it may be answered by another one. Given
     * an address, it names the source there: it asks that machine's discovery
     * server too. */
    char sender_host[256] = "", sender_port[8];
    /* The sender's own address, "host:port", as the finder lists it (a qel:// URL's too). */
    char sender_at[300] = "";
    if (address && lookup == looked_up &&
        (strstr(connect_to, "://") == NULL || strncmp(connect_to, "qel://", 6) == 0) &&
        split_address(connect_to, sender_host, sizeof sender_host, sender_port, sizeof sender_port))
        snprintf(sender_at, sizeof sender_at, "%s:%s", sender_host, sender_port);
    const find_create_settings_v2 find_settings = {true, groups, sender_host[0] ? sender_host : NULL};
    QELlib_find_instance_t finder = name || sender_host[0] ? QELlib_find_create_v2(&find_settings) : NULL;
    /* Whether mDNS can work here, asked while the capture runs: a bus that does not answer
     * would hold up the end. */
    static struct mdns_check mdns_check;
    if (name) mdns_check_start(&mdns_check);
    if (options.program && receiver) {
        const tally on_program = {true, false};
        QELlib_recv_set_tally(receiver, &on_program);
    }

    struct capture capture;
    capture_start(&capture);
    int ever_connected = 0;
    /* The library reports a status change at the first capture of a receiver it opened, before any
     * sender said a word, and again each time a sender's capabilities (or recording) text arrives;
     * the sender sends its capabilities, if it has any, on every connection. */
    long status_changes = 0;

    /* The example's own look at the address or the name's listings, made while the capture
     * runs once the receiver has gone a while without a sender, and ended with the capture. A
     * short capture looks sooner. The look at a name's listings connects receivers of the
     * library's to them: it waits longer, for a receiver still finding its source. */
    static struct look look;
    pthread_mutex_init(&look.lock, NULL);
    const double look_wait = name ? 2.5 : 1.0;
    const double look_after = seconds > 0 && seconds * 0.6 < look_wait ? seconds * 0.6 : look_wait;
    /* The look ends with the capture; its receivers' end may take a moment more, which the
     * example's own end waits for only this long. */
    const double look_grace = 0.15;

    double next_status = now_seconds() + 1.0;
    for (double now = now_seconds();
         receiver && now < end && !stop_requested && (frames_wanted == 0 || capture.video_frames < frames_wanted);
         now = now_seconds()) {
        QELlib_video_frame_v2_t video;
        audio_frame_v3 audio;
        metadata_frame metadata;
        const uint32_t wait_ms = end - now < 0.1 ? (uint32_t)((end - now) * 1000.0) + 1 : 100;
        const recv_frame_type type = QELlib_recv_capture_v3(receiver, &video, &audio, &metadata, wait_ms);
        /* Polled between captures; the log tells of a connection lost and made again
         * within one capture call. */
        const int connected_now = QELlib_recv_get_no_connections(receiver) > 0;
        if (connected_now) ever_connected = 1;
        events_read(&events);
        struct listing looked[max_listings];
        const int probed = look_peek(&look, looked);
        events_connection(&events, connected_now, now, address && !ever_connected && probed ? looked : NULL, finder);
        events_source(&events, finder, sender_at[0] ? sender_at : connect_to, now);
        if (!look.started && !ever_connected && now - start >= look_after) {
            struct listing to_look[max_listings];
            const int count = listings_to_look(finder, name, connect_to, to_look);
            if (count > 0) look_start(&look, name, to_look, count, end);
        }
        switch (type) {
            case recv_frame_type_video:
                events_frame(&events, now);
                capture_video(&capture, &video, now, wall_clock_100ns());
                if (capture.video_frames == 1 && reply) {
                    const metadata_frame text = {0, 0, (char*)reply};
                    QELlib_recv_send_metadata(receiver, &text);
                }
                if (ppm)
                    capture_keep(&capture, receiver, &video);
                else
                    QELlib_recv_free_video_v2(receiver, &video);
                break;
            case recv_frame_type_audio:
                capture_audio(&capture, &audio, now);
                QELlib_recv_free_audio_v3(receiver, &audio);
                break;
            case recv_frame_type_metadata:
                ++capture.metadata_frames;
                clear_status();
                printf("metadata\t%s\n", metadata.data ? metadata.data : "");
                fflush(stdout); /* read as it comes when the output is a pipe */
                QELlib_recv_free_metadata(receiver, &metadata);
                break;
            case recv_frame_type_status_change: {
                const int ptz = QELlib_recv_ptz_is_supported(receiver);
                const int recording = QELlib_recv_recording_is_supported(receiver);
                const int kvm = QELlib_recv_kvm_is_supported(receiver);
                /* The first is the library's own, unless a text that came before it set something: a
                 * sender's text is merged into it then. One that set nothing is not told from no text
                 * at all, so only the changes after it stand for what a sender said. */
                if (status_changes++ == 0 && !ptz && !recording && !kvm) break;
                clear_status();
                printf("status\tptz=%d recording=%d kvm=%d\n", ptz, recording, kvm);
                fflush(stdout);
                break;
            }
            default:
                break;
        }
        const double after = now_seconds();
        if (options.show_status && after >= next_status) {
            recv_performance dropped_now;
            QELlib_recv_get_performance(receiver, NULL, &dropped_now);
            capture_status_line(&capture, &dropped_now, after - (next_status - 1.0), status_on_terminal,
                                events_transport(&events));
            next_status = after + 1.0;
        }
    }
    /* The last status line stays, on a line of its own. */
    if (status_width) fputc('\n', stderr);
    const double finished = now_seconds();
    /* A capture that ended before the look began (a crowded machine's slow first capture, an
     * early signal) still gets a moment: a refusal or an unreachable host shows at once. */
    double look_end = finished, look_wait_until = finished + look_grace;
    if (!look.started && receiver && capture.video_frames == 0 && !ever_connected) {
        struct listing to_look[max_listings];
        const int count = listings_to_look(finder, name, connect_to, to_look);
        look_end = finished + 2 * look_grace;
        look_wait_until = look_end + look_grace / 2;
        if (count > 0) look_start(&look, name, to_look, count, look_end);
    }
    /* What the look found by now, or a moment after: the end waits no longer for it. */
    struct listing looked[max_listings];
    look_finish(&look, look_end, look_wait_until, looked);
    events_read(&events);
    events_finish(&events);

    recv_performance total = {0, 0, 0}, dropped = {0, 0, 0};
    if (receiver) QELlib_recv_get_performance(receiver, &total, &dropped);
    capture_summary(&capture, start, finished, &dropped, events_reconnections(&events), events_transports(&events));

    int status = 0;
    if (ppm) {
        capture_release(&capture, receiver);
        status = capture_write_picture(&capture, ppm);
    }

    if (capture.video_frames == 0) {
        status = 1;
        const struct verdict verdict = {
            name,
            address,
            connect_to,
            groups,
            finder,
            lookup,
            lookup_error,
            stop_requested,
            receiver && (ever_connected || QELlib_recv_get_no_connections(receiver) > 0),
            look.started,
            look.count,
            looked,
            events.timed_out,
            events.refused,
            events.refused_at,
            &mdns_check,
            finished + look_grace,
            finished - start,
            /* A connection no poll saw came at the end. */
            events.first_connected > 0 ? events.first_connected - start : finished - start,
            capture.audio_frames > 0 ? capture.first_audio - start : 0,
            capture.audio_frames,
        };
        say_why_no_video(&verdict);
    }
    fflush(stderr);
    /* Everything is said: what remains is the library's own end. */
    if (receiver) QELlib_recv_destroy(receiver);
    capture_free(&capture);
    if (finder) QELlib_find_destroy(finder);
    if (look.started) pthread_join(look.thread, NULL);
    mdns_check_end(&mdns_check);
    log_follow_end(&events.log);
    return status;
}
