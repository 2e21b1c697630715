// PulseAudio client: the default source as the dictation microphone.
//
// Every connection runs its own pa_threaded_mainloop, so each open stream has
// exactly one capture thread. Waits on the server are bounded with a timer
// event on that loop; libpulse has no time-out of its own for them.
#include "velmora/platform_linux/audio.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform_linux {
namespace {

using platform::AudioInputConfig;
using platform::SampleFormat;

// Added to pa_rtclock_now() at the start of each wait, so the bound holds per wait rather than per
// request: finding the default microphone waits up to three times (connect, server info, source
// info), which can take about 15 s in all before it gives up.
constexpr pa_usec_t kWaitLimitUsec = 5 * PA_USEC_PER_SEC;
// Blocks of about 20 ms keep the level meter close to the voice; the server's
// default for a record stream is far coarser.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

// Holds the loop's lock for one scope. Other threads may touch libpulse objects tied to a threaded
// loop only under this lock, and the event thread holds it while it runs callbacks. Copying is
// deleted so that one lock is never released twice.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// True once the context is READY or has failed or terminated; the states in between (connecting,
// authorizing, setting the name) keep a wait going.
bool context_settled(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// One client connection with its own event thread. Its callbacks only wake
// the waiting thread; what they report is read back under the loop lock.
class PulseConnection {
 public:
  // Builds the loop, the context, the event thread and the connection in that order, and registers
  // the state callback before the thread starts so that no change is missed. Any early return
  // destroys the half-built connection, whose destructor undoes only the steps already taken. The
  // lock is declared after the connection, so on every return it is released before that
  // destructor takes it again.
  static Result<std::unique_ptr<PulseConnection>> open() {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) return fail("could not create the PulseAudio event loop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Velmora");
    if (!connection->context_) return fail("could not create the PulseAudio client");
    // The callback's data is the loop itself, so waking a waiter needs nothing from this object.
    pa_context_set_state_callback(connection->context_, &PulseConnection::wake, connection->loop_);
    if (pa_threaded_mainloop_start(connection->loop_) < 0)
      return fail("could not start the PulseAudio event thread");
    // Set only after the thread has started, so the destructor never stops a loop that was never
    // started.
    connection->running_ = true;
    LoopLock lock(connection->loop_);
    // Never spawn a sound server: without one there is no microphone.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(connection->last_error());
    pa_context* context = connection->context_;
    // Captures the context pointer by value; the lambda runs on each wake until the context
    // settles or the bound passes.
    if (!connection->wait([context] { return context_settled(pa_context_get_state(context)); }))
      return fail("the sound server did not answer in time");
    // A context that settled without reaching READY has failed or terminated; its error code says
    // why.
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return fail(connection->last_error());
    return connection;
  }

  // Unhooks the state callback, then disconnects and releases the context under the lock while the
  // event thread still runs. The lock is dropped before the thread is stopped, because stopping
  // joins a thread that itself takes the lock.
  ~PulseConnection() {
    if (context_) {
      {
        LoopLock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
    }
    if (running_) pa_threaded_mainloop_stop(loop_);  // joins the event thread
    // Freed last, after the context that used its API is gone and after the thread has stopped.
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // False once the context has failed or terminated; every state up to READY counts as good.
  bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  // Turns the context's last error code into libpulse's own text; it is called only once context_
  // exists.
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Wakes every thread blocked in pa_threaded_mainloop_wait. With 0 as the second argument, the
  // event thread does not wait for the woken thread to accept.
  static void wake(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // With the loop locked: waits until `done` holds or the bound passes.
  template <class Done>
  bool wait(Done done) {
    // The alarm lives on this stack frame. The timer is freed under the lock before the function
    // returns, so its callback can never write to a frame that is gone.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop_};
    // The deadline is absolute: a clock reading of 1,000,000 µs gives a timer due at 6,000,000 µs.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + kWaitLimitUsec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    // Without a timer no bound can be kept, so the condition is checked once and returned without
    // any waiting.
    if (!event) return done();
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Re-checks the condition instead of returning !rang, so a condition that came true on the
    // same wake as the alarm still counts as success.
    return done();
  }

  // With the loop locked: waits for `operation` (taking it over); fails on a
  // lost connection or when the server does not answer in time.
  Status finish(pa_operation* operation) {
    // A null operation means the request was never sent. Every other path unrefs the operation,
    // which is what taking it over means.
    if (!operation) return fail(last_error());
    // Also stops on a lost context, which would never finish the operation; the result comes from
    // the operation's state below, not from the wait.
    wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !context_good(); });
    const pa_operation_state_t state = pa_operation_get_state(operation);
    // Cancelling keeps a late reply from running the callback, whose data is a struct on the
    // caller's stack that is gone once the caller returns.
    if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (state == PA_OPERATION_DONE) return success();
    // An operation still running with a good context can only mean the wait ran out. A cancelled
    // operation or a lost context falls through to the context's error text.
    if (state == PA_OPERATION_RUNNING && context_good())
      return fail("the sound server did not answer in time");
    return fail(last_error());
  }

 private:
  // Private, so open() is the only way to get an instance and every instance has a context that
  // reached READY.
  PulseConnection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// Maps the source's native format to a sample type that a stream can request. Byte order is
// dropped because pulse_format_of always asks for native order. The 24-bit layouts become I32, so
// an S24LE source is recorded as S32NE, with PulseAudio doing the conversion.
Result<SampleFormat> sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    // A-law and μ-law carry 16-bit audio; PulseAudio expands them for us.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I32;
    // Covers PA_SAMPLE_INVALID and every format not listed above.
    default:
      return fail("the source reports no known sample format");
  }
}

// What we ask PulseAudio to deliver for a format, in this machine's byte order.
Result<pa_sample_format_t> pulse_format_of(SampleFormat format) {
  // A single byte has no byte order, so U8 is the one format requested without the native-order
  // suffix.
  switch (format) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    // Any other SampleFormat value fails, with the format named in the text by sample_format_name.
    default:
      return fail("PulseAudio cannot record " + std::string(platform::sample_format_name(format)) +
                  " samples");
  }
}

class PulseInputStream final : public platform::AudioInputStream {
 public:
  // Each stream gets its own connection, so its capture thread serves it alone. Callbacks are
  // registered before the record connection and the stream starts corked, so no audio arrives
  // before play(). Only after the stream is READY does the context's state callback switch from
  // wake to on_context_state.
  static Result<std::unique_ptr<PulseInputStream>> open(const std::string& source, const pa_sample_spec& spec,
                                                        const pa_channel_map* map,
                                                        platform::AudioDataCallback on_data,
                                                        platform::AudioErrorCallback on_error) {
    auto connection = PulseConnection::open();
    VELMORA_TRY(connection);
    // pa_sample_size gives the bytes of one sample of one channel, for example 2 for S16NE;
    // deliver divides by this value.
    std::unique_ptr<PulseInputStream> self(new PulseInputStream(std::move(*connection), pa_sample_size(&spec),
                                                                std::move(on_data), std::move(on_error)));
    PulseConnection& c = *self->connection_;
    // Declared after self, so any early return unlocks before the stream's destructor locks the
    // loop again.
    LoopLock lock(c.loop());
    self->stream_ = pa_stream_new(c.context(), "Dictation", &spec, map);
    if (!self->stream_) return fail(c.last_error());
    // The callbacks get the raw object pointer. It stays valid because the object itself never
    // moves; only the unique_ptr that owns it does.
    pa_stream_set_state_callback(self->stream_, &PulseInputStream::on_stream_state, self.get());
    pa_stream_set_read_callback(self->stream_, &PulseInputStream::on_read, self.get());
    pa_buffer_attr attr;
    // A value of -1 leaves that field to the server; only fragsize is set below.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz with one channel of S16, 20 ms is 960 frames of 2 bytes each, so fragsize is
    // 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(self->stream_, source.c_str(), &attr, flags) < 0)
      return fail(c.last_error());
    pa_stream* stream = self->stream_;
    // Also stops on a lost context, because the stream would then never become READY.
    if (!c.wait([&] {
          const pa_stream_state_t state = pa_stream_get_state(stream);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !c.context_good();
        }))
      return fail("the sound server did not open the stream in time");
    // The stream failed or terminated, and the context's error code gives the reason.
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(c.last_error());
    // From here a lost server is reported to the owner, once.
    pa_context_set_state_callback(c.context(), &PulseInputStream::on_context_state, self.get());
    // Set last, so a failure during open() comes back only as its result and never also through
    // on_error.
    self->live_ = true;
    return self;
  }

  // Under the lock, live_ goes false so no further error is reported, and the context gets wake
  // back in place of on_context_state. The stream's callbacks are removed before it is
  // disconnected, so no callback reaches this object while it is torn down.
  ~PulseInputStream() override {
    {
      LoopLock lock(connection_->loop());
      live_ = false;
      pa_context_set_state_callback(connection_->context(), &PulseConnection::wake, connection_->loop());
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    connection_.reset();  // stops and joins the capture thread
  }

  // Uncorks the stream (0 means run) and waits for the server's reply. On a time-out, finish
  // cancels the operation, so the callback cannot write to the outcome on this stack after return.
  Status play() override {
    PulseConnection& c = *connection_;
    LoopLock lock(c.loop());
    struct Outcome {
      pa_threaded_mainloop* loop;
      bool ok = false;
    } outcome{c.loop()};
    pa_operation* operation = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int ok, void* data) {
          auto* o = static_cast<Outcome*>(data);
          o->ok = ok != 0;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &outcome);
    VELMORA_TRY(c.finish(operation));
    // The operation finished, but the server refused to uncork the stream.
    if (!outcome.ok) return fail(c.last_error());
    return success();
  }

 private:
  PulseInputStream(std::unique_ptr<PulseConnection> connection, std::size_t sample_bytes,
                   platform::AudioDataCallback on_data, platform::AudioErrorCallback on_error)
      : connection_(std::move(connection)),
        sample_bytes_(sample_bytes),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // The callbacks below run on the capture thread with the loop locked.

  void report(const std::string& cause) {
    // At most one error is reported per stream, and none while open() runs or once destruction has
    // begun.
    if (!live_ || reported_) return;
    reported_ = true;
    // on_error_ may be empty; the error is then only marked as reported.
    if (on_error_) on_error_(cause);
  }

  // Signals first so that a wait in open() sees every state change; only a failed or terminated
  // stream is reported.
  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
      self->report("the recording stream ended: " + self->connection_->last_error());
  }

  // Installed once the stream is READY, in place of wake, so it must also wake waiters such as the
  // one in play().
  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
      self->report("the connection to the sound server was lost: " + self->connection_->last_error());
  }

  // Drains every buffered fragment in one call. The length argument is ignored because each peek
  // reports its own size.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    for (;;) {
      const void* block = nullptr;
      std::size_t bytes = 0;
      // A peek error ends this round without a drop, since nothing was taken.
      if (pa_stream_peek(stream, &block, &bytes) < 0) {
        self->report("could not read from the recording stream: " + self->connection_->last_error());
        return;
      }
      if (bytes == 0) return;                  // nothing more buffered
      if (block) self->deliver(block, bytes);  // no data: a hole in the stream, skipped
      // Holes are dropped too; without the drop, the same fragment would be peeked again.
      pa_stream_drop(stream);
    }
  }

  // The count is in samples across all channels, not in frames: 1920 bytes of S16 stereo give 960
  // samples, which is 480 frames. A trailing partial sample is cut off.
  void deliver(const void* block, std::size_t bytes) {
    const std::size_t count = bytes / sample_bytes_;
    // A block smaller than one sample, or a missing callback, means the block is dropped unseen.
    if (count == 0 || !on_data_) return;
    // Blocks are normally aligned; copy the rare one that is not, so the
    // callback may read it as its sample type.
    if (reinterpret_cast<std::uintptr_t>(block) % sample_bytes_ != 0) {
      // Rounds the byte count up to whole max_align_t elements: with a 16-byte max_align_t, 1922
      // bytes need (1922 + 15) / 16 = 121 elements, or 1936 bytes. Resizing keeps the vector's
      // capacity, so a block no larger than an earlier one needs no new allocation.
      scratch_.resize((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
      std::memcpy(scratch_.data(), block, bytes);
      block = scratch_.data();
    }
    try {
      on_data_(block, count);
    } catch (const std::exception& error) {  // nothing may unwind into libpulse
      // A reported exception stops nothing; later blocks still go to on_data_.
      report(error.what());
    }
  }

  // Owns the event thread that runs every callback below; the destructor resets it explicitly,
  // after the stream is gone.
  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_bytes_;
  platform::AudioDataCallback on_data_;
  platform::AudioErrorCallback on_error_;
  // live_ and reported_ are read and written only with the loop lock held, by the callbacks, by
  // open() and by the destructor.
  bool live_ = false;
  bool reported_ = false;
  // Elements of max_align_t keep the copy aligned for any sample type.
  std::vector<std::max_align_t> scratch_;
};

// Holds a snapshot of one source: its name, native spec and channel map as seen when the device
// was found. Each stream opens that named source through a fresh connection.
class PulseInputDevice final : public platform::AudioInputDevice {
 public:
  PulseInputDevice(std::string source, pa_sample_spec spec, pa_channel_map map)
      : source_(std::move(source)), spec_(spec), map_(map) {}

  // Reports the source's own channels, rate and format; fails for a native format that
  // sample_format_of does not know.
  Result<AudioInputConfig> default_input_config() override {
    auto format = sample_format_of(spec_.format);
    VELMORA_TRY(format);
    return AudioInputConfig{spec_.channels, spec_.rate, *format};
  }

  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const AudioInputConfig& config, platform::AudioDataCallback on_data,
      platform::AudioErrorCallback on_error) override {
    auto format = pulse_format_of(config.format);
    VELMORA_TRY(format);
    // The channel count is narrowed to eight bits here, but the check below uses the unnarrowed
    // count, so a count that wraps, such as 300 to 44, is still refused.
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("PulseAudio cannot record " + std::to_string(config.channels) + " channels at " +
                  std::to_string(config.sample_rate) + " Hz");
    // The source's own channel layout when the count matches: no remixing.
    const pa_channel_map* map = config.channels == spec_.channels ? &map_ : nullptr;
    auto stream = PulseInputStream::open(source_, spec, map, std::move(on_data), std::move(on_error));
    VELMORA_TRY(stream);
    return std::unique_ptr<platform::AudioInputStream>(std::move(*stream));
  }

 private:
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
};

// Keeps no state: each query opens its own connection, holds its lock throughout and closes it on
// return. Every failure, from a missing library to a monitor source, yields null without a reason.
class PulseAudioHost final : public platform::AudioHost {
 public:
  std::unique_ptr<platform::AudioInputDevice> default_input_device() override {
    auto connection = PulseConnection::open();
    if (!connection) return nullptr;
    PulseConnection& c = **connection;
    LoopLock lock(c.loop());

    struct ServerReply {
      pa_threaded_mainloop* loop;
      std::string default_source;
    } server{c.loop()};
    auto server_op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* r = static_cast<ServerReply*>(data);
          // The name may be null when the server has no default source; the reply then stays
          // empty.
          if (info && info->default_source_name) r->default_source = info->default_source_name;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &server);
    // Either failure ends the query with null, and the connection is closed on return.
    if (!c.finish(server_op) || server.default_source.empty()) return nullptr;

    struct SourceReply {
      pa_threaded_mainloop* loop;
      std::optional<pa_sample_spec> spec;
      pa_channel_map map{};
      bool monitor = false;
    } source{c.loop()};
    auto source_op = pa_context_get_source_info_by_name(
        c.context(), server.default_source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* r = static_cast<SourceReply*>(data);
          // The callback runs once per matching source and a last time with eol set (negative on
          // error). Only a call that carries info fills the reply, and every call wakes the
          // waiter.
          if (eol == 0 && info) {
            r->spec = info->sample_spec;
            r->map = info->channel_map;
            // Real sources report PA_INVALID_INDEX here.
            r->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          }
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &source);
    // A sink's monitor records what the speakers play: no microphone.
    if (!c.finish(source_op) || !source.spec || source.monitor) return nullptr;
    // The name, spec and map are copied into the device, so it outlives this connection.
    return std::make_unique<PulseInputDevice>(server.default_source, *source.spec, source.map);
  }
};

}  // namespace

// The host holds no state, so sharing it among owners needs nothing more.
std::shared_ptr<platform::AudioHost> make_pulse_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace velmora::platform_linux
