#include "velmora/shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "velmora/common/encoding.hpp"

namespace velmora::shell {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != digest.size())
    return fail("could not hash the update package");
  return digest;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_key_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::array<std::uint8_t, 8> number{};
  std::reverse_copy(id.begin(), id.end(), number.begin());
  return to_hex(number, HexCase::upper);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  auto size = base64_decoded_size(text, Base64::standard);
  if (!size) return fail("invalid base64 text");
  std::string out(*size, '\0');
  if (!base64_decode_to(text, reinterpret_cast<std::uint8_t*>(out.data()), Base64::standard))
    return fail("invalid base64 text");
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) key_line = trim_line(lines[0]);
  else if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) key_line = trim_line(lines[1]);
  else return fail("invalid update public key");
  auto raw = decode_base64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("invalid update public key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                       std::span<const std::uint8_t> message) {
  auto lines = split_lines(signature_text);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(trusted_prefix))
    return fail("invalid update signature");
  auto sig = decode_base64(trim_line(lines[1]));
  auto global = decode_base64(trim_line(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("invalid update signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported update signature algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(sig->begin() + 2, 8, key_id.begin());
  if (key_id != key.key_id)
    return fail("the update was signed with another key (key id " + hex_key_id(key_id) + ", expected " +
                hex_key_id(key.key_id) + ")");
  auto signature = bytes_of(*sig).subspan(10, 64);

  bool ok;
  if (algorithm == "ED") {
    auto digest = blake2b512(message);
    if (!digest) return std::move(digest).take_error();
    ok = ed25519_verify(key.key, signature, *digest);
  } else {
    ok = ed25519_verify(key.key, signature, message);
  }
  if (!ok) return fail("the update signature does not match the package");

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_comment += lines[2].substr(trusted_prefix.size());
  if (!ed25519_verify(key.key, bytes_of(*global), bytes_of(signed_comment)))
    return fail("the update signature's trusted comment does not verify");
  return success();
}

}  // namespace velmora::shell
