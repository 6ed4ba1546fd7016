#include "model_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

namespace engine {
namespace {

constexpr std::uint32_t ggml_magic = 0x67676d6c;

// Little-endian reads from the start of a model file; every read past the
// end marks the reader failed and yields zeros.
class Reader {
 public:
  explicit Reader(const ModelFile& file) : file_(file), failed_(file.outcome() != ModelFile::Open::opened) {}

  bool ok() const { return !failed_; }
  std::uint64_t left() const { return failed_ ? 0 : file_.size() - at_; }

  bool bytes(void* into, std::uint64_t n) {
    if (failed_ || n > left() || file_.read_at(at_, into, n) != n) {
      failed_ = true;
      return false;
    }
    at_ += n;
    return true;
  }

  std::int32_t i32() {
    std::uint8_t b[4] = {};
    bytes(b, 4);
    return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                     std::uint32_t{b[3]} << 24);
  }

  std::string text(std::uint64_t n) {
    std::string s;
    if (n > left()) {
      failed_ = true;
      return s;
    }
    s.resize(n);
    bytes(s.data(), n);
    return s;
  }

  bool skip(std::uint64_t n) {
    if (failed_ || n > left()) {
      failed_ = true;
      return false;
    }
    at_ += n;
    return true;
  }

 private:
  const ModelFile& file_;
  std::uint64_t at_ = 0;
  bool failed_;
};

struct TensorHead {
  std::string name;
  std::int32_t type = 0;
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  int dims = 0;
};

// Reads one tensor header and skips its data; false on anything whisper.cpp
// would misread (a type without a size, extents that overflow, data beyond
// the end of the file).
bool next_tensor(Reader& in, TensorHead& t) {
  t.dims = in.i32();
  std::int32_t name_size = in.i32();
  t.type = in.i32();
  if (!in.ok() || t.dims < 1 || t.dims > 4 || name_size < 1 || name_size > 256) return false;
  if (t.type < 0 || t.type >= GGML_TYPE_COUNT) return false;
  auto type = static_cast<ggml_type>(t.type);
  if (ggml_type_size(type) == 0 || ggml_blck_size(type) <= 0) return false;
  std::int64_t elements = 1;
  t.ne = {1, 1, 1, 1};
  for (int i = 0; i < t.dims; ++i) {
    t.ne[static_cast<std::size_t>(i)] = in.i32();
    if (t.ne[static_cast<std::size_t>(i)] < 1) return false;
    elements *= t.ne[static_cast<std::size_t>(i)];
    if (elements > INT32_MAX) return false;
  }
  if (t.ne[0] % ggml_blck_size(type) != 0) return false;
  t.name = in.text(static_cast<std::uint64_t>(name_size));
  return in.ok() && in.skip(ggml_row_size(type, elements));
}

struct Expected {
  std::int32_t type;
  std::array<std::int64_t, 4> ne;
};

const std::map<std::string_view, Expected>& silero_tensors() {
  static const std::map<std::string_view, Expected> tensors = {
      {"_model.stft.forward_basis_buffer", {GGML_TYPE_F16, {256, 1, 258, 1}}},
      {"_model.encoder.0.reparam_conv.weight", {GGML_TYPE_F16, {3, 129, 128, 1}}},
      {"_model.encoder.0.reparam_conv.bias", {GGML_TYPE_F32, {128, 1, 1, 1}}},
      {"_model.encoder.1.reparam_conv.weight", {GGML_TYPE_F16, {3, 128, 64, 1}}},
      {"_model.encoder.1.reparam_conv.bias", {GGML_TYPE_F32, {64, 1, 1, 1}}},
      {"_model.encoder.2.reparam_conv.weight", {GGML_TYPE_F16, {3, 64, 64, 1}}},
      {"_model.encoder.2.reparam_conv.bias", {GGML_TYPE_F32, {64, 1, 1, 1}}},
      {"_model.encoder.3.reparam_conv.weight", {GGML_TYPE_F16, {3, 64, 128, 1}}},
      {"_model.encoder.3.reparam_conv.bias", {GGML_TYPE_F32, {128, 1, 1, 1}}},
      {"_model.decoder.rnn.weight_ih", {GGML_TYPE_F32, {128, 512, 1, 1}}},
      {"_model.decoder.rnn.weight_hh", {GGML_TYPE_F32, {128, 512, 1, 1}}},
      {"_model.decoder.rnn.bias_ih", {GGML_TYPE_F32, {512, 1, 1, 1}}},
      {"_model.decoder.rnn.bias_hh", {GGML_TYPE_F32, {512, 1, 1, 1}}},
      {"_model.decoder.decoder.2.weight", {GGML_TYPE_F16, {128, 1, 1, 1}}},
      {"_model.decoder.decoder.2.bias", {GGML_TYPE_F32, {1, 1, 1, 1}}},
  };
  return tensors;
}

// The tensor type of a model's weights by the file's weight type, as ggml
// maps them; nothing where ggml has none.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  static const std::map<std::int32_t, ggml_type> types = {
      {GGML_FTYPE_ALL_F32, GGML_TYPE_F32},           {GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16},
      {GGML_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0},      {GGML_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1},
      {GGML_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0},      {GGML_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0},
      {GGML_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1},      {GGML_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K},
      {GGML_FTYPE_MOSTLY_Q3_K, GGML_TYPE_Q3_K},      {GGML_FTYPE_MOSTLY_Q4_K, GGML_TYPE_Q4_K},
      {GGML_FTYPE_MOSTLY_Q5_K, GGML_TYPE_Q5_K},      {GGML_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K},
      {GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_IQ2_XXS}, {GGML_FTYPE_MOSTLY_IQ2_XS, GGML_TYPE_IQ2_XS},
      {GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_TYPE_IQ3_XXS}, {GGML_FTYPE_MOSTLY_IQ1_S, GGML_TYPE_IQ1_S},
      {GGML_FTYPE_MOSTLY_IQ4_NL, GGML_TYPE_IQ4_NL},  {GGML_FTYPE_MOSTLY_IQ3_S, GGML_TYPE_IQ3_S},
      {GGML_FTYPE_MOSTLY_IQ2_S, GGML_TYPE_IQ2_S},    {GGML_FTYPE_MOSTLY_IQ4_XS, GGML_TYPE_IQ4_XS},
      {GGML_FTYPE_MOSTLY_IQ1_M, GGML_TYPE_IQ1_M},    {GGML_FTYPE_MOSTLY_BF16, GGML_TYPE_BF16},
      {GGML_FTYPE_MOSTLY_MXFP4, GGML_TYPE_MXFP4},    {GGML_FTYPE_MOSTLY_NVFP4, GGML_TYPE_NVFP4},
      {GGML_FTYPE_MOSTLY_Q1_0, GGML_TYPE_Q1_0},
  };
  auto found = types.find(ftype);
  if (found == types.end()) return std::nullopt;
  return found->second;
}

struct WhisperShape {
  std::int64_t vocab, state, audio_layers, text_ctx, text_layers, mels;
  ggml_type weights;
};

// The tensors whisper.cpp creates for a model with these hyperparameters,
// with the type it gives each and their extents in ggml's order.
std::map<std::string, Expected> whisper_tensors(const WhisperShape& m) {
  using Ne = std::array<std::int64_t, 4>;
  const std::int64_t n = m.state;
  // The two convolutions stay in half precision unless the whole model is
  // single precision.
  const ggml_type conv = m.weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  std::map<std::string, Expected> t;
  auto f32 = [&](const std::string& name, Ne ne) { t[name] = {GGML_TYPE_F32, ne}; };
  auto weight = [&](const std::string& name, Ne ne) { t[name] = {m.weights, ne}; };
  auto block = [&](const std::string& prefix, bool cross) {
    std::vector<std::string> attentions = {"attn"};
    if (cross) attentions.push_back("cross_attn");
    for (const auto& a : attentions) {
      f32(prefix + a + "_ln.weight", {n, 1, 1, 1});
      f32(prefix + a + "_ln.bias", {n, 1, 1, 1});
      for (const char* part : {"query", "key", "value", "out"}) {
        weight(prefix + a + "." + part + ".weight", {n, n, 1, 1});
        if (std::string_view(part) != "key") f32(prefix + a + "." + part + ".bias", {n, 1, 1, 1});
      }
    }
    f32(prefix + "mlp_ln.weight", {n, 1, 1, 1});
    f32(prefix + "mlp_ln.bias", {n, 1, 1, 1});
    weight(prefix + "mlp.0.weight", {n, 4 * n, 1, 1});
    f32(prefix + "mlp.0.bias", {4 * n, 1, 1, 1});
    weight(prefix + "mlp.2.weight", {4 * n, n, 1, 1});
    f32(prefix + "mlp.2.bias", {n, 1, 1, 1});
  };
  f32("encoder.positional_embedding", {n, 1500, 1, 1});
  t["encoder.conv1.weight"] = {conv, {3, m.mels, n, 1}};
  f32("encoder.conv1.bias", {1, n, 1, 1});
  t["encoder.conv2.weight"] = {conv, {3, n, n, 1}};
  f32("encoder.conv2.bias", {1, n, 1, 1});
  f32("encoder.ln_post.weight", {n, 1, 1, 1});
  f32("encoder.ln_post.bias", {n, 1, 1, 1});
  for (std::int64_t i = 0; i < m.audio_layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  f32("decoder.positional_embedding", {n, m.text_ctx, 1, 1});
  weight("decoder.token_embedding.weight", {n, m.vocab, 1, 1});
  f32("decoder.ln.weight", {n, 1, 1, 1});
  f32("decoder.ln.bias", {n, 1, 1, 1});
  for (std::int64_t i = 0; i < m.text_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return t;
}

}  // namespace

ModelFile::ModelFile(const std::string& path) {
  // Looked at before the open, so that nothing but a regular file is opened;
  // the descriptor is looked at again for one that took its place meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    outcome_ = Open::no_regular_file;
    return;
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    outcome_ = Open::unreadable;
    return;
  }
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    outcome_ = Open::no_regular_file;
    return;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  outcome_ = Open::opened;
}

ModelFile::~ModelFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ModelFile::read_at(std::uint64_t offset, void* into, std::size_t size) const {
  constexpr std::size_t window_size = 64 * 1024;
  if (size >= window_size) return read_through(offset, into, size);
  if (offset < window_at_ || offset + size > window_at_ + window_.size()) {
    window_.resize(window_size);
    window_.resize(read_through(offset, window_.data(), window_size));
    window_at_ = offset;
  }
  std::size_t got = std::min<std::uint64_t>(size, window_at_ + window_.size() - offset);
  if (got > 0) std::memcpy(into, window_.data() + (offset - window_at_), got);
  return got;
}

std::size_t ModelFile::read_through(std::uint64_t offset, void* into, std::size_t size) const {
  std::size_t done = 0;
  while (outcome_ == Open::opened && done < size) {
    ssize_t n = pread(fd_, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

whisper_model_loader ModelFile::loader() {
  load_at_ = 0;
  load_ended_ = false;
  whisper_model_loader loader{};
  loader.context = this;
  // As whisper.cpp's own file loader: a read past the end still reports the
  // size asked for, and the end shows through eof.
  loader.read = [](void* context, void* into, std::size_t size) {
    auto* file = static_cast<ModelFile*>(context);
    std::size_t got = file->read_at(file->load_at_, into, size);
    if (got < size) {
      std::memset(static_cast<char*>(into) + got, 0, size - got);
      file->load_ended_ = true;
    }
    file->load_at_ += got;
    return size;
  };
  loader.eof = [](void* context) { return static_cast<ModelFile*>(context)->load_ended_; };
  loader.close = [](void*) {};
  return loader;
}

SileroFile check_silero_file(const ModelFile& file) {
  Reader in(file);
  if (static_cast<std::uint32_t>(in.i32()) != ggml_magic) return SileroFile::unusable;
  std::int32_t kind_size = in.i32();
  if (!in.ok() || kind_size < 0 || kind_size > 256) return SileroFile::unusable;
  in.text(static_cast<std::uint64_t>(kind_size));
  in.i32(), in.i32(), in.i32();  // version
  std::int32_t window = in.i32();
  in.i32();  // context
  // The graph that whisper.cpp builds assumes exactly these layers.
  const std::vector<std::int32_t> layout = {4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
  for (std::int32_t want : layout) {
    if (in.i32() != want) return SileroFile::unusable;
  }
  if (!in.ok()) return SileroFile::unusable;

  std::map<std::string_view, bool> seen;
  while (in.left() > 0) {
    TensorHead t;
    if (!next_tensor(in, t)) return SileroFile::unusable;
    auto found = silero_tensors().find(t.name);
    if (found == silero_tensors().end() || seen[found->first]) return SileroFile::unusable;
    if (found->second.type != t.type || found->second.ne != t.ne) return SileroFile::unusable;
    seen[found->first] = true;
  }
  if (!in.ok() || seen.size() != silero_tensors().size()) return SileroFile::unusable;
  return window == 512 ? SileroFile::usable : SileroFile::other_window;
}

bool check_whisper_file(const ModelFile& file) {
  Reader in(file);
  if (static_cast<std::uint32_t>(in.i32()) != ggml_magic) return false;
  std::int32_t n_vocab = in.i32(), audio_ctx = in.i32(), audio_state = in.i32(), audio_head = in.i32(),
               audio_layer = in.i32(), text_ctx = in.i32(), text_state = in.i32(), text_head = in.i32(),
               text_layer = in.i32(), mels = in.i32(), ftype = in.i32();
  if (!in.ok()) return false;
  // Special tokens sit at fixed places in whisper's three vocabularies.
  if (n_vocab < 51864 || n_vocab > 51866) return false;
  // The decoder's batch holds the text context; the prompt of start,
  // language and task tokens must fit it, or whisper_full writes past it.
  if (audio_ctx != 1500 || text_ctx < 4 || text_ctx > 4096) return false;
  if (audio_state < 1 || audio_state > 8192 || audio_state != text_state) return false;
  if (audio_head < 1 || audio_state % audio_head != 0 || text_head < 1 || text_state % text_head != 0) return false;
  if (audio_layer < 1 || audio_layer > 128 || text_layer < 1 || text_layer > 128) return false;
  if (mels != 80 && mels != 128) return false;
  // whisper.cpp makes its big weights of the type the header names; ggml
  // aborts on a type it has none for (4, the retired 5 and 6, ...) and on
  // rows that are not whole blocks of that type.
  if (ftype < 0) return false;
  std::optional<ggml_type> weights = weight_type(ftype % 1000);
  if (!weights || audio_state % ggml_blck_size(*weights) != 0) return false;

  std::int32_t filter_mels = in.i32(), filter_fft = in.i32();
  // The spectrogram takes its bands from the filters and its bins from a
  // 400-point FFT; filters of another shape make whisper.cpp write past the
  // mel buffer the model's header sizes.
  if (filter_mels != mels || filter_fft != 201) return false;
  if (!in.skip(std::uint64_t(filter_mels) * std::uint64_t(filter_fft) * 4)) return false;

  std::int32_t words = in.i32();
  if (!in.ok() || words < 0 || words > n_vocab) return false;
  for (std::int32_t i = 0; i < words; ++i) {
    std::int32_t size = in.i32();
    if (size < 0 || !in.skip(static_cast<std::uint64_t>(size))) return false;
  }
  if (!in.ok()) return false;

  // whisper.cpp allocates every tensor that the header implies before it
  // reads one, so the file must hold exactly those, with their shapes: a
  // damaged size or layer count must not make it allocate what is not there.
  // Each is read into the tensor made for it, so it must be stored in that
  // tensor's type: a weight type in the header that the weights do not have
  // fails the load after the allocation, which whisper.cpp then leaks.
  std::map<std::string, Expected> expected =
      whisper_tensors({n_vocab, audio_state, audio_layer, text_ctx, text_layer, mels, *weights});
  while (in.left() > 0) {
    TensorHead t;
    if (!next_tensor(in, t)) return false;
    auto found = expected.find(t.name);
    if (found == expected.end() || found->second.type != t.type || found->second.ne != t.ne) return false;
    expected.erase(found);
  }
  return in.ok() && expected.empty();
}

}  // namespace engine
