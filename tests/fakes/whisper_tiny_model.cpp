#include "whisper_tiny_model.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml", little-endian on disk
constexpr std::int32_t kFtypeF16 = 1;         // big matrices as 16-bit floats
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kEnglishRegularTokens = 50256;  // ids below <|endoftext|>
constexpr std::int32_t kFftBins = 201;                 // 1 + 400 / 2
constexpr std::int32_t kSpaceToken = 220;              // " ", which the decoder looks up by text
constexpr std::int32_t kEndOfText = 50256;
constexpr std::int32_t kFirstTimestamp = 50363;             // <|0.00|>
constexpr std::int32_t kHalfSecond = kFirstTimestamp + 25;  // <|0.50|>
constexpr std::int32_t kWordToken = 1000;                   // its text: TinyWhisperShape::word
constexpr float kStepWeight = 10.0f;

// Row `row` (1..n-1) of the n x n Sylvester-Hadamard matrix: +-1 entries,
// mean zero, orthogonal to the other rows; a layer norm leaves it as it is.
float hadamard(int row, std::int64_t column) {
  return (std::popcount(static_cast<unsigned>(row) & static_cast<unsigned>(column)) % 2) ? -1.0f : 1.0f;
}

// IEEE half from a float of small magnitude (normal range or zero; weights
// here are well inside it), rounded to nearest.
std::uint16_t to_half(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return sign;  // flush tiny values to zero
  const std::uint32_t mantissa = bits & 0x7FFFFF;
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint32_t seed)
      : out_(path, std::ios::binary | std::ios::trunc), random_(seed) {}

  bool ok() const { return static_cast<bool>(out_); }

  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  float weight(float scale) { return scale * uniform_(random_); }

  // One tensor: dimension count, name length, type, sizes (ggml order:
  // fastest-varying first), name, data. `fill` < 0 means random weights.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, std::int32_t type, float fill = -1.0f,
              float scale = 0.05f) {
    tensor(name, std::move(ne), type, [&](std::int64_t) { return fill < 0.0f ? weight(scale) : fill; });
  }

  void tensor(const std::string& name, std::vector<std::int32_t> ne, std::int32_t type,
              const std::function<float(std::int64_t)>& value_at) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    std::int64_t count = 1;
    for (auto n : ne) {
      i32(n);
      count *= n;
    }
    bytes(name);
    for (std::int64_t i = 0; i < count; ++i) {
      const float v = value_at(i);
      if (type == kTypeF16) {
        const std::uint16_t h = to_half(v);
        out_.write(reinterpret_cast<const char*>(&h), sizeof h);
      } else {
        f32(v);
      }
    }
  }

 private:
  std::ofstream out_;
  std::mt19937 random_;
  std::uniform_real_distribution<float> uniform_{-1.0f, 1.0f};
};

// The tensors of one attention block: query/key/value/out and its layer norm.
// A silent block adds nothing to the residual stream (zero output weights).
void attention(Writer& w, const std::string& prefix, const std::string& attn, const std::string& ln, int n,
               bool silent) {
  w.tensor(prefix + ln + ".weight", {n}, kTypeF32, 1.0f);
  w.tensor(prefix + ln + ".bias", {n}, kTypeF32, 0.0f);
  w.tensor(prefix + attn + ".query.weight", {n, n}, kTypeF16);
  w.tensor(prefix + attn + ".query.bias", {n}, kTypeF32, 0.0f);
  w.tensor(prefix + attn + ".key.weight", {n, n}, kTypeF16);
  w.tensor(prefix + attn + ".value.weight", {n, n}, kTypeF16);
  w.tensor(prefix + attn + ".value.bias", {n}, kTypeF32, 0.0f);
  w.tensor(prefix + attn + ".out.weight", {n, n}, kTypeF16, silent ? 0.0f : -1.0f);
  w.tensor(prefix + attn + ".out.bias", {n}, kTypeF32, 0.0f);
}

void mlp(Writer& w, const std::string& prefix, int n, bool silent) {
  w.tensor(prefix + "mlp_ln.weight", {n}, kTypeF32, 1.0f);
  w.tensor(prefix + "mlp_ln.bias", {n}, kTypeF32, 0.0f);
  w.tensor(prefix + "mlp.0.weight", {n, 4 * n}, kTypeF16);
  w.tensor(prefix + "mlp.0.bias", {4 * n}, kTypeF32, 0.0f);
  w.tensor(prefix + "mlp.2.weight", {4 * n, n}, kTypeF16, silent ? 0.0f : -1.0f);
  w.tensor(prefix + "mlp.2.bias", {n}, kTypeF32, 0.0f);
}

}  // namespace

bool write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed,
                              const TinyWhisperShape& shape) {
  Writer w(path, seed);
  if (!w.ok()) return false;
  const int n = shape.n_state;

  w.u32(kMagic);
  for (std::int32_t v : {shape.n_vocab, shape.n_audio_ctx, n, shape.n_head, shape.n_audio_layer,
                         shape.n_text_ctx, n, shape.n_head, shape.n_text_layer, shape.n_mels, kFtypeF16})
    w.i32(v);

  // Mel filter bank: n_mels rows over the FFT bins.
  w.i32(shape.n_mels);
  w.i32(kFftBins);
  for (int i = 0; i < shape.n_mels * kFftBins; ++i) w.f32(0.01f + 0.01f * w.weight(1.0f));

  // The regular tokens; the loader names the special ones itself.
  w.i32(kEnglishRegularTokens);
  for (std::int32_t id = 0; id < kEnglishRegularTokens; ++id) {
    const std::string token = id == kSpaceToken  ? " "
                              : id == kWordToken ? shape.word
                                                 : " w" + std::to_string(id);
    w.u32(static_cast<std::uint32_t>(token.size()));
    w.bytes(token);
  }

  w.tensor("encoder.positional_embedding", {n, shape.n_audio_ctx}, kTypeF32);
  w.tensor("encoder.conv1.weight", {3, shape.n_mels, n}, kTypeF16);
  w.tensor("encoder.conv1.bias", {1, n}, kTypeF32, 0.0f);
  w.tensor("encoder.conv2.weight", {3, n, n}, kTypeF16);
  w.tensor("encoder.conv2.bias", {1, n}, kTypeF32, 0.0f);
  w.tensor("encoder.ln_post.weight", {n}, kTypeF32, 1.0f);
  w.tensor("encoder.ln_post.bias", {n}, kTypeF32, 0.0f);
  for (int layer = 0; layer < shape.n_audio_layer; ++layer) {
    const std::string prefix = "encoder.blocks." + std::to_string(layer) + ".";
    mlp(w, prefix, n, false);
    attention(w, prefix, "attn", "attn_ln", n, false);
  }

  // The decoder is wired to say one word, whatever it hears: its blocks add
  // nothing, so the last layer norm sees token embedding + position embedding.
  // Each of the chain's tokens has its own Hadamard row as embedding (which is
  // also its output row), and the position embedding of step k points, much
  // stronger, at the row of the token that step k must produce:
  //   <|startoftext|> -> <|0.00|> -> word -> <|0.50|> -> <|endoftext|>
  // Each choice wins by a wide margin, so decoding is confident and ends after
  // four tokens instead of running to the context limit through every
  // temperature fallback (seconds, even at this size).
  const std::int32_t chain[] = {kFirstTimestamp, kWordToken, kHalfSecond, kEndOfText};
  auto chain_row = [&](std::int32_t token) -> int {
    for (int k = 0; k < 4; ++k)
      if (chain[k] == token) return k + 1;
    return 0;
  };
  w.tensor("decoder.positional_embedding", {n, shape.n_text_ctx}, kTypeF32, [&](std::int64_t i) {
    const std::int64_t position = i / n;
    return position < 4 ? kStepWeight * hadamard(static_cast<int>(position) + 1, i % n) : 0.0f;
  });
  w.tensor("decoder.token_embedding.weight", {n, shape.n_vocab}, kTypeF16, [&](std::int64_t i) {
    const int row = chain_row(static_cast<std::int32_t>(i / n));
    return row ? hadamard(row, i % n) : w.weight(0.05f);
  });
  w.tensor("decoder.ln.weight", {n}, kTypeF32, 1.0f);
  w.tensor("decoder.ln.bias", {n}, kTypeF32, 0.0f);
  for (int layer = 0; layer < shape.n_text_layer; ++layer) {
    const std::string prefix = "decoder.blocks." + std::to_string(layer) + ".";
    mlp(w, prefix, n, true);
    attention(w, prefix, "attn", "attn_ln", n, true);
    attention(w, prefix, "cross_attn", "cross_attn_ln", n, true);
  }
  return w.ok();
}

}  // namespace velmora::testing
