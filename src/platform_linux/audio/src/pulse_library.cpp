// libpulse, opened when dictation first asks for a microphone rather than at
// exec: with it come libsndfile and its codecs, none of which the window's
// first frame needs. Without the library pa_threaded_mainloop_new returns
// null and the host reports that it found no microphone.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "velmora/common/lazy_library.hpp"

namespace {

// Built on the first call of any wrapper below rather than at load. The list and the wrappers
// match one to one, 37 names each, and every wrapper passes its own name to call.
velmora::LazyLibrary& pulse() {
  // Never destroyed (see LazyLibrary).
  static velmora::LazyLibrary& library =
      *new velmora::LazyLibrary("libpulse.so.0", {"pa_threaded_mainloop_new",
                                                  "pa_threaded_mainloop_free",
                                                  "pa_threaded_mainloop_start",
                                                  "pa_threaded_mainloop_stop",
                                                  "pa_threaded_mainloop_lock",
                                                  "pa_threaded_mainloop_unlock",
                                                  "pa_threaded_mainloop_wait",
                                                  "pa_threaded_mainloop_signal",
                                                  "pa_threaded_mainloop_get_api",
                                                  "pa_context_new",
                                                  "pa_context_unref",
                                                  "pa_context_connect",
                                                  "pa_context_disconnect",
                                                  "pa_context_get_state",
                                                  "pa_context_set_state_callback",
                                                  "pa_context_errno",
                                                  "pa_context_rttime_new",
                                                  "pa_context_get_server_info",
                                                  "pa_context_get_source_info_by_name",
                                                  "pa_operation_get_state",
                                                  "pa_operation_cancel",
                                                  "pa_operation_unref",
                                                  "pa_stream_new",
                                                  "pa_stream_unref",
                                                  "pa_stream_connect_record",
                                                  "pa_stream_disconnect",
                                                  "pa_stream_get_state",
                                                  "pa_stream_set_state_callback",
                                                  "pa_stream_set_read_callback",
                                                  "pa_stream_peek",
                                                  "pa_stream_drop",
                                                  "pa_stream_cork",
                                                  "pa_sample_spec_valid",
                                                  "pa_sample_size",
                                                  "pa_usec_to_bytes",
                                                  "pa_rtclock_now",
                                                  "pa_strerror"});
  return library;
}

}  // namespace

// Hidden, so that only this executable's own calls bind to them (see LazyLibrary).
#pragma GCC visibility push(hidden)
extern "C" {

// When this returns null, it is the only wrapper the host reaches: PulseConnection::open stops at
// the null loop, and its destructor skips every other call because loop_, context_ and running_
// are still unset.
pa_threaded_mainloop* pa_threaded_mainloop_new() {
  // Each wrapper passes its own function as the template argument and its own name as the symbol,
  // with the arguments unchanged.
  return pulse().call<pa_threaded_mainloop_new>("pa_threaded_mainloop_new");
}

// Reached only from the connection's destructor, after the thread has been stopped.
void pa_threaded_mainloop_free(pa_threaded_mainloop* m) {
  pulse().call<pa_threaded_mainloop_free>("pa_threaded_mainloop_free", m);
}

// A negative result makes open() fail before running_ is set.
int pa_threaded_mainloop_start(pa_threaded_mainloop* m) {
  return pulse().call<pa_threaded_mainloop_start>("pa_threaded_mainloop_start", m);
}

// Joins the event thread; the host calls it only after releasing the loop lock.
void pa_threaded_mainloop_stop(pa_threaded_mainloop* m) {
  pulse().call<pa_threaded_mainloop_stop>("pa_threaded_mainloop_stop", m);
}

// The host calls it only through LoopLock, paired with unlock.
void pa_threaded_mainloop_lock(pa_threaded_mainloop* m) {
  pulse().call<pa_threaded_mainloop_lock>("pa_threaded_mainloop_lock", m);
}

void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m) {
  pulse().call<pa_threaded_mainloop_unlock>("pa_threaded_mainloop_unlock", m);
}

// Releases the lock while blocked and retakes it before returning; the host calls it only inside a
// loop that re-checks its condition.
void pa_threaded_mainloop_wait(pa_threaded_mainloop* m) {
  pulse().call<pa_threaded_mainloop_wait>("pa_threaded_mainloop_wait", m);
}

// Every call in the host passes 0, so the event thread never blocks waiting for a waiter to
// accept.
void pa_threaded_mainloop_signal(pa_threaded_mainloop* m, int wait_for_accept) {
  pulse().call<pa_threaded_mainloop_signal>("pa_threaded_mainloop_signal", m, wait_for_accept);
}

// The host uses this API for the context and to free its wait timers.
pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) {
  return pulse().call<pa_threaded_mainloop_get_api>("pa_threaded_mainloop_get_api", m);
}

// The returned context is released through pa_context_unref in the connection's destructor.
pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
  return pulse().call<pa_context_new>("pa_context_new", mainloop, name);
}

void pa_context_unref(pa_context* c) { pulse().call<pa_context_unref>("pa_context_unref", c); }

// The host passes a null server and PA_CONTEXT_NOAUTOSPAWN, so the default server is used and none
// is started.
int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  return pulse().call<pa_context_connect>("pa_context_connect", c, server, flags, api);
}

void pa_context_disconnect(pa_context* c) { pulse().call<pa_context_disconnect>("pa_context_disconnect", c); }

// Polled by the wait conditions on each wake, with the loop lock held.
pa_context_state_t pa_context_get_state(const pa_context* c) {
  return pulse().call<pa_context_get_state>("pa_context_get_state", c);
}

// The host switches between the connection's wake and the stream's on_context_state, and clears
// the callback before disconnecting.
void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* userdata) {
  pulse().call<pa_context_set_state_callback>("pa_context_set_state_callback", c, cb, userdata);
}

// Feeds pa_strerror for every failure text that names the server's error.
int pa_context_errno(const pa_context* c) { return pulse().call<pa_context_errno>("pa_context_errno", c); }

// usec is an absolute deadline on the pa_rtclock_now clock. A null result makes the host's wait
// return at once instead of blocking.
pa_time_event* pa_context_rttime_new(const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb,
                                     void* userdata) {
  return pulse().call<pa_context_rttime_new>("pa_context_rttime_new", c, usec, cb, userdata);
}

// The returned operation is handed to finish(), which releases it.
pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  return pulse().call<pa_context_get_server_info>("pa_context_get_server_info", c, cb, userdata);
}

// The returned operation is handed to finish(), which releases it.
pa_operation* pa_context_get_source_info_by_name(pa_context* c, const char* name, pa_source_info_cb_t cb,
                                                 void* userdata) {
  return pulse().call<pa_context_get_source_info_by_name>("pa_context_get_source_info_by_name", c, name, cb,
                                                          userdata);
}

// finish() uses this both as its wait condition and to read the outcome.
pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  return pulse().call<pa_operation_get_state>("pa_operation_get_state", o);
}

// finish() calls this on a still-running operation before releasing it, so its callback never
// fires afterwards.
void pa_operation_cancel(pa_operation* o) { pulse().call<pa_operation_cancel>("pa_operation_cancel", o); }

void pa_operation_unref(pa_operation* o) { pulse().call<pa_operation_unref>("pa_operation_unref", o); }

// The host passes the source's channel map only when the channel counts match; otherwise it passes
// null.
pa_stream* pa_stream_new(pa_context* c, const char* name, const pa_sample_spec* ss,
                         const pa_channel_map* map) {
  return pulse().call<pa_stream_new>("pa_stream_new", c, name, ss, map);
}

void pa_stream_unref(pa_stream* s) { pulse().call<pa_stream_unref>("pa_stream_unref", s); }

// Called with START_CORKED and ADJUST_LATENCY, so the stream stays silent until pa_stream_cork
// uncorks it.
int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                             pa_stream_flags_t flags) {
  return pulse().call<pa_stream_connect_record>("pa_stream_connect_record", s, dev, attr, flags);
}

// Called in the stream's destructor, under the loop lock and before unref.
int pa_stream_disconnect(pa_stream* s) {
  return pulse().call<pa_stream_disconnect>("pa_stream_disconnect", s);
}

pa_stream_state_t pa_stream_get_state(const pa_stream* s) {
  return pulse().call<pa_stream_get_state>("pa_stream_get_state", s);
}

void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata) {
  pulse().call<pa_stream_set_state_callback>("pa_stream_set_state_callback", s, cb, userdata);
}

// Set before the record connection and cleared in the destructor, so reads never reach a destroyed
// stream.
void pa_stream_set_read_callback(pa_stream* s, pa_stream_request_cb_t cb, void* userdata) {
  pulse().call<pa_stream_set_read_callback>("pa_stream_set_read_callback", s, cb, userdata);
}

// Zero bytes means nothing is buffered, and a null pointer with a nonzero size means a hole. Each
// nonzero peek is matched by one drop.
int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  return pulse().call<pa_stream_peek>("pa_stream_peek", s, data, nbytes);
}

int pa_stream_drop(pa_stream* s) { return pulse().call<pa_stream_drop>("pa_stream_drop", s); }

// The host calls it only with 0, to start a stream that was opened corked.
pa_operation* pa_stream_cork(pa_stream* s, int b, pa_stream_success_cb_t cb, void* userdata) {
  return pulse().call<pa_stream_cork>("pa_stream_cork", s, b, cb, userdata);
}

// Checked together with the unnarrowed channel count against PA_CHANNELS_MAX.
int pa_sample_spec_valid(const pa_sample_spec* spec) {
  return pulse().call<pa_sample_spec_valid>("pa_sample_spec_valid", spec);
}

// The result becomes the divisor in deliver: the bytes in one sample of one channel.
size_t pa_sample_size(const pa_sample_spec* spec) {
  return pulse().call<pa_sample_size>("pa_sample_size", spec);
}

// Converts the 20 ms fragment to bytes for fragsize.
size_t pa_usec_to_bytes(pa_usec_t t, const pa_sample_spec* spec) {
  return pulse().call<pa_usec_to_bytes>("pa_usec_to_bytes", t, spec);
}

// The base for every wait deadline.
pa_usec_t pa_rtclock_now() { return pulse().call<pa_rtclock_now>("pa_rtclock_now"); }

// The fallback text means the host's last_error, which builds a std::string from this pointer, is
// never given null.
const char* pa_strerror(int error) {
  const char* text = pulse().call<pa_strerror>("pa_strerror", error);
  return text ? text : "libpulse is not available";
}

}  // extern "C"
#pragma GCC visibility pop
